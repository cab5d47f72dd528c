// First come, first served: each locker draws a ticket and waits for its turn. The waits of all
// imager locks are recorded in one place, so that a wait that would close a cycle is seen.
#include "sdk/FrameMutex.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zol {

namespace {

struct Waiter {
    std::thread::id thread;
    const FrameMutex* mutex;
    std::uint64_t ticket;
};

// Every lock's state and the threads that wait, with the lock and ticket each waits for. Never
// destroyed: imagers may still be released by other static objects at exit.
struct WaitRecord {
    std::mutex mutex;
    std::vector<Waiter> waiters;
};

WaitRecord& record() {
    static WaitRecord* r = new WaitRecord;
    return *r;
}

}  // namespace

void FrameMutex::lock() {
    acquire(nullptr);
}

bool FrameMutex::lockUnlessCycle(std::string& held) {
    return acquire(&held);
}

bool FrameMutex::acquire(std::string* held) {
    const std::thread::id self = std::this_thread::get_id();
    WaitRecord& r = record();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (depth_ > 0 && holder_ == self) {
        ++depth_;
        return true;
    }
    if (serving_ != nextTicket_ && held != nullptr) {
        // Follow the holders: the one of this lock, the one of the lock it waits for, and so
        // on. Reaching this thread closes a cycle. Each step passes a waiter: the walk ends.
        const FrameMutex* m = this;
        for (std::size_t step = 0; step <= r.waiters.size(); ++step) {
            const std::thread::id h = m->holder_;
            if (h == self) {
                *held = m->name_;
                return false;
            }
            const auto w = std::find_if(r.waiters.begin(), r.waiters.end(),
                                        [h](const Waiter& x) { return x.thread == h; });
            if (h == std::thread::id() || w == r.waiters.end()) {
                break;
            }
            m = w->mutex;
        }
    }
    const std::uint64_t ticket = nextTicket_++;
    if (serving_ != ticket) {
        r.waiters.push_back({self, this, ticket});
        turn_.wait(lock, [&] { return serving_ == ticket; });
        r.waiters.erase(std::find_if(r.waiters.begin(), r.waiters.end(),
                                     [self](const Waiter& x) { return x.thread == self; }));
    }
    holder_ = self;
    depth_ = 1;
    return true;
}

void FrameMutex::unlock() {
    WaitRecord& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (--depth_ > 0) {
        return;
    }
    ++serving_;
    holder_ = std::thread::id();
    if (serving_ != nextTicket_) {
        // The next in line holds it from now on, for the walks of other lockers too.
        holder_ = std::find_if(r.waiters.begin(), r.waiters.end(), [this](const Waiter& w) {
                      return w.mutex == this && w.ticket == serving_;
                  })->thread;
        turn_.notify_all();
    }
}

void FrameMutex::setName(std::string name) {
    std::lock_guard<std::mutex> lock(record().mutex);
    name_ = std::move(name);
}

std::string FrameMutex::name() const {
    std::lock_guard<std::mutex> lock(record().mutex);
    return name_;
}

}  // namespace zol
