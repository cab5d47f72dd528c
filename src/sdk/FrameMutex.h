// The imager lock (FrameMutex): recursive, and granted in the order it was asked for, so that
// a thread that calls into an imager waits for the frame in progress, not for every frame
// that the capture thread or the worker asks for after it. A wait that would close a cycle of
// threads waiting for each other's imager locks can be refused instead of hanging.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

namespace zol {

// A recursive mutex that hands itself on first come, first served. A plain mutex lets the
// thread that has just released it take it again at once: the worker that runs frame after
// frame, or the capture thread, keeps it while an application's thread waits for several frames.
//
// Every imager lock of the process keeps its state under one process-wide record, which also
// knows which lock each waiting thread waits for: a locker can tell whether the thread that
// holds the lock waits, itself or through others, for a lock the locker holds.
class FrameMutex {
  public:
    FrameMutex() = default;
    FrameMutex(const FrameMutex&) = delete;
    FrameMutex& operator=(const FrameMutex&) = delete;

    // Waits for the lock however long it takes: for a thread that holds no other imager lock.
    void lock();
    // Takes the lock, waiting for it as lock() does, unless that wait would close a cycle.
    // Then it returns false at once and `held` names the lock of the calling thread that the
    // holder waits for.
    bool lockUnlessCycle(std::string& held);
    void unlock();

    // How refusals name this lock (its imager).
    void setName(std::string name);
    std::string name() const;

  private:
    bool acquire(std::string* held);

    // Under the process-wide record's mutex.
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;  // the ticket that holds the lock, or takes it next
    std::thread::id holder_;     // holds the lock, or has been handed it; none while it is free
    unsigned depth_ = 0;
    std::string name_;
};

}  // namespace zol
