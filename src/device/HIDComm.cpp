// HIDComm, the HID transport: finds the camera by vendor, product and serial, opens it through
// the exported hidapi and exchanges one output report and its answer at a time. The transports
// of a process that open one camera share a link to it, whose mutex serialises their exchanges
// (from application threads and frame threads alike) and which keeps count of the answers still
// to come for commands written before.
#include "kelvix/HIDComm.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/HidApi.h"
#include "platform/HidBackend.h"

namespace {

// The serial-number string read as a decimal number: its leading digits, 0 without any.
std::uint32_t serialValue(const wchar_t* s) {
    std::uint32_t v = 0;
    for (; s && *s >= L'0' && *s <= L'9'; ++s) {
        v = v * 10 + static_cast<std::uint32_t>(*s - L'0');
    }
    return v;
}

bool serialMatches(const hid_device_info* d, std::uint32_t serial) {
    return d->serial_number && (serial == 0 || serialValue(d->serial_number) == serial);
}

bool matchesWildcard(const hid_device_info* d, std::uint32_t vendorId, std::uint32_t productId,
                     std::uint32_t serial) {
    return (vendorId == 0 || d->vendor_id == vendorId) &&
           (productId == 0 || d->product_id == productId) && serialMatches(d, serial);
}

void copyName(wchar_t (&dst)[256], const wchar_t* src) {
    std::wcsncpy(dst, src ? src : L"", 255);
    dst[255] = L'\0';
}

// Identity fields shared by lookup and open (not the match counter).
void describe(DEVICE_DESCRIPTION* desc, const hid_device_info* d) {
    desc->vendorId = d->vendor_id;
    desc->productId = d->product_id;
    desc->releaseNumber = d->release_number;
    copyName(desc->manufacturer, d->manufacturer_string);
    copyName(desc->product, d->product_string);
    desc->serialNumber = serialValue(d->serial_number);
}

// Milliseconds from `now` to `until` on the wrapping tick, 0 once it is reached.
int msUntil(std::uint32_t now, std::uint32_t until) {
    return platform::reached(now, until) ? 0 : static_cast<int>(until - now);
}

std::uint32_t later(std::uint32_t a, std::uint32_t b) {
    return platform::reached(a, b) ? a : b;
}

constexpr int kMaxQueuedReports = 64;  // what a hidraw node queues per reader

// Beyond the slowest answer seen, how long an answer may trail the one before it.
constexpr std::uint32_t kAnswerGapMs = 2;

}  // namespace

// The camera's handle and what is known about the answers on it. The camera answers in order.
// A query's answer always comes (unless lost); whether a setter's does is the camera's way,
// learnt from the first setter answer seen or missed.
struct HIDComm::Link {
    enum class SetterAnswers { Unknown, Yes, No };

    platform::HidBackend* backend = nullptr;
    std::string path;
    hid_device_* device = nullptr;
    int users = 0;         // transports that have it open; guarded by the registry's mutex
    bool closing = false;  // its last user takes leave; opens of it wait (same mutex)

    std::mutex exchangeMutex;  // one exchange at a time; guards the fields below
    int owed = 0;              // answers that will come for commands written before
    std::uint32_t owedUntil = 0;
    int unsure = 0;  // setters written while the camera's way is unknown
    std::uint32_t unsureUntil = 0;
    SetterAnswers setterAnswers = SetterAnswers::Unknown;
    std::uint32_t slowestAnswerMs = 0;  // of answers that nothing was queued before

    void owe(int n, std::uint32_t until) {
        if (n > 0) {
            owedUntil = owed > 0 ? later(owedUntil, until) : until;
            owed = std::min(owed + n, kMaxQueuedReports);
        }
    }
    void noteSetter(std::uint32_t now) {
        const std::uint32_t until = now + kReadTimeoutMs + kLateAnswerWindowMs;
        if (setterAnswers == SetterAnswers::Yes) {
            owe(1, until);
        } else if (setterAnswers == SetterAnswers::Unknown) {
            unsure = std::min(unsure + 1, kMaxQueuedReports);
            unsureUntil = until;
        }
    }
    // An answer came before the command that waits was written.
    void tookEarlierAnswer() {
        if (owed > 0) {
            --owed;
        } else if (unsure > 0) {  // a setter's: the others' answers come too
            setterAnswers = SetterAnswers::Yes;
            owe(unsure - 1, unsureUntil);
            unsure = 0;
        }
    }
    // Takes the answers of earlier commands before one is written: the milliseconds spent
    // waiting for owed ones, or -1 when they took all of `budget`.
    int drop(int budget, std::uint16_t length);
    int readAnswer(std::uint8_t* buffer, std::uint16_t length, std::uint32_t written,
                   std::uint32_t deadline);

    struct Registry {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::shared_ptr<Link>> links;
    };
    // Never destroyed: transports may close during the process's exit.
    static Registry& registry() {
        static Registry* r = new Registry;
        return *r;
    }
    static std::shared_ptr<Link> join(const char* path);
    // Leaves the link and closes it with its last user, unless `stay` and this is the last
    // user: it then stays, marked closing, and the result is false.
    static bool leave(const std::shared_ptr<Link>& link, bool stay);
};

std::shared_ptr<HIDComm::Link> HIDComm::Link::join(const char* path) {
    Registry& r = registry();
    platform::HidBackend* backend = &platform::hidBackend();
    std::unique_lock<std::mutex> lock(r.mutex);
    for (;;) {
        auto it = std::find_if(r.links.begin(), r.links.end(), [&](const std::shared_ptr<Link>& l) {
            return l->backend == backend && l->path == path;
        });
        if (it == r.links.end()) {
            break;
        }
        if (!(*it)->closing) {
            ++(*it)->users;
            return *it;
        }
        r.changed.wait(lock);
    }
    hid_device_* device = platform::hid::openPath(path, 1);
    if (!device) {
        return nullptr;
    }
    auto link = std::make_shared<Link>();
    link->backend = backend;
    link->path = path;
    link->device = device;
    link->users = 1;
    r.links.push_back(link);
    return link;
}

bool HIDComm::Link::leave(const std::shared_ptr<Link>& link, bool stay) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (stay && link->users == 1) {
        link->closing = true;
        return false;
    }
    if (--link->users > 0) {
        return true;
    }
    r.links.erase(std::remove(r.links.begin(), r.links.end(), link), r.links.end());
    platform::hid::close(link->device);
    link->device = nullptr;
    r.changed.notify_all();
    return true;
}

DEVICE_DESCRIPTION& DEVICE_DESCRIPTION::operator=(const DEVICE_DESCRIPTION& other) = default;

HIDComm::HIDComm() {
    platform::retainHidLibrary();
}

HIDComm::~HIDComm() {
    close_device();
    platform::releaseHidLibrary();
}

std::int32_t HIDComm::get_device_info(DEVICE_DESCRIPTION* desc) {
    found_ = false;
    connected_ = false;
    allCommandsWithAnswer_ = false;
    if (!desc) {
        return 1;
    }
    hid_device_info* list = platform::hid::enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
        if (matchesWildcard(d, static_cast<std::uint32_t>(desc->vendorId),
                            static_cast<std::uint32_t>(desc->productId), desc->serialNumber)) {
            ++desc->matchCount;
            describe(desc, d);
            hardwareRevision_ = d->release_number;
            found_ = true;
            break;
        }
    }
    platform::hid::freeEnumeration(list);
    return found_ ? 0 : 1;
}

bool HIDComm::open_device(DEVICE_DESCRIPTION* desc) {
    close_device();  // a handle left over from an earlier open must not leak
    allCommandsWithAnswer_ = false;
    if (!desc) {
        return false;
    }
    const auto vendorId = static_cast<std::uint32_t>(desc->vendorId);
    const auto productId = static_cast<std::uint32_t>(desc->productId);
    const std::uint32_t serial = desc->serialNumber;
    std::shared_ptr<Link> link;
    hid_device_info* list = platform::hid::enumerate(0, 0);
    for (hid_device_info* d = list; d && !link; d = d->next) {
        if (d->vendor_id != vendorId || d->product_id != productId || !serialMatches(d, serial)) {
            continue;
        }
        describe(desc, d);
        hardwareRevision_ = d->release_number;
        link = Link::join(d->path);
        receiveLength_ = kReceiveLength;
        sendLength_ = kSendLength;
    }
    platform::hid::freeEnumeration(list);
    std::lock_guard<std::mutex> lock(exchangeMutex_);
    link_ = std::move(link);
    connected_ = link_ != nullptr;
    return connected_;
}

std::uint32_t HIDComm::close_device() {
    std::lock_guard<std::mutex> lock(exchangeMutex_);
    detach();
    return 0;
}

bool HIDComm::close_device(const std::function<void()>& lastUse) {
    {
        std::lock_guard<std::mutex> lock(exchangeMutex_);
        if (!link_ || !lastUse || Link::leave(link_, true)) {
            link_.reset();
            connected_ = false;
            return false;
        }
    }
    lastUse();
    close_device();
    return true;
}

void HIDComm::detach() {
    if (link_) {
        Link::leave(link_, false);
        link_.reset();
    }
    connected_ = false;
}

bool HIDComm::is_device_used(std::uint16_t vendorId, std::uint16_t productId,
                             std::uint32_t serial) {
    bool used = false;
    hid_device_info* list = platform::hid::enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
        if (matchesWildcard(d, vendorId, productId, serial)) {
            used = d->in_use != 0;
        }
    }
    platform::hid::freeEnumeration(list);
    return used;
}

std::uint16_t HIDComm::get_hw_revision(std::uint16_t vendorId, std::uint16_t productId,
                                       std::uint32_t serial) {
    std::uint16_t revision = 0;
    hid_device_info* list = platform::hid::enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
        if (matchesWildcard(d, vendorId, productId, serial)) {
            revision = d->release_number;
        }
    }
    platform::hid::freeEnumeration(list);
    return revision;
}

std::int32_t HIDComm::Command(std::uint8_t* payload, std::uint16_t length, bool expectAnswer,
                              std::uint8_t** answer) {
    std::int32_t result = exchange(payload, length, expectAnswer, nullptr);
    if (expectAnswer && answer) {
        *answer = receiveBuffer_;
    }
    return result;
}

std::int32_t HIDComm::exchange(const std::uint8_t* payload, std::size_t length, bool expectAnswer,
                               std::uint8_t* answerCopy) {
    std::lock_guard<std::mutex> own(exchangeMutex_);
    if (!connected_ || !link_ || !payload || sendLength_ == 0 || length > sendLength_ - 1u) {
        return -1;
    }
    Link& link = *link_;
    std::lock_guard<std::mutex> lock(link.exchangeMutex);
    std::uint8_t report[256] = {};
    std::memcpy(report + 1, payload, length);
    platform::Clock& clock = platform::clock();
    if (!expectAnswer && !allCommandsWithAnswer_) {
        if (write_to_device(report) < 0) {
            return -1;
        }
        link.noteSetter(clock.tickMs());
        return 0;
    }
    // Settling earlier answers and awaiting this one share one time-out. It counts from the
    // write, less the waits for earlier answers: before the write no answer can come, so time
    // the thread was held up there (descheduled) is no camera's silence.
    const int settled = link.drop(kReadTimeoutMs, receiveLength_);
    if (settled < 0 || write_to_device(report) < 0) {
        return -1;
    }
    const std::uint32_t written = clock.tickMs();
    if (link.readAnswer(receiveBuffer_, receiveLength_, written,
                        written + static_cast<std::uint32_t>(kReadTimeoutMs - settled)) <= 0) {
        return -1;
    }
    if (!expectAnswer) {  // a setter's answer came: the camera answers setters
        link.setterAnswers = Link::SetterAnswers::Yes;
    }
    if (answerCopy) {
        std::memcpy(answerCopy, receiveBuffer_, receiveLength_);
    }
    return 0;
}

int HIDComm::Link::drop(int budget, std::uint16_t length) {
    platform::Clock& clock = platform::clock();
    std::uint8_t stale[256];
    int spent = 0;
    for (int i = 0; i < kMaxQueuedReports; ++i) {
        const std::uint32_t now = clock.tickMs();
        // Owed answers come before this command's: awaited while they may still come.
        const bool awaited = owed > 0 && !platform::reached(now, owedUntil);
        int n = platform::hid::readTimeout(device, stale, length, 0);
        if (n == 0 && awaited) {
            const std::uint32_t from = clock.tickMs();
            n = platform::hid::readTimeout(device, stale, length,
                                           std::min(budget - spent, msUntil(from, owedUntil)));
            const std::uint32_t after = clock.tickMs();
            spent += static_cast<int>(
                std::min<std::uint32_t>(after - from, static_cast<std::uint32_t>(budget - spent)));
            if (n == 0 && !platform::reached(after, owedUntil) && spent == budget) {
                return -1;  // this command's time went on an earlier one's answer
            }
        }
        if (n > 0) {
            tookEarlierAnswer();
            continue;
        }
        owed = 0;  // nothing queued, and the owed answers are lost
        break;
    }
    return spent < budget ? spent : -1;
}

// The answer to the command written at `written`, in `buffer`: its length, 0 when none came
// by `deadline`, negative on a read error. While setters' answers may be due, the first answer
// may be one of theirs: when another follows within the gap answers leave between them, the
// camera answers setters and this command's answer is the one after theirs.
int HIDComm::Link::readAnswer(std::uint8_t* buffer, std::uint16_t length, std::uint32_t written,
                              std::uint32_t deadline) {
    platform::Clock& clock = platform::clock();
    const int setters = unsure;
    unsure = 0;
    int n = platform::hid::readTimeout(device, buffer, length, msUntil(clock.tickMs(), deadline));
    int ahead = setters;  // answers still to come before this command's
    if (n > 0 && setters > 0) {
        std::uint8_t next[256];
        const std::uint32_t now = clock.tickMs();
        const std::uint32_t gap =
            std::min<std::uint32_t>(slowestAnswerMs + kAnswerGapMs, msUntil(now, deadline));
        const int m = platform::hid::readTimeout(device, next, length, static_cast<int>(gap));
        if (m <= 0) {
            setterAnswers = SetterAnswers::No;
            return n;
        }
        setterAnswers = SetterAnswers::Yes;
        std::memcpy(buffer, next, length);
        n = m;
        ahead = setters - 1;
    } else if (n > 0) {
        slowestAnswerMs = std::max(slowestAnswerMs, clock.tickMs() - written);
        return n;
    }
    while (n > 0 && ahead > 0) {
        n = platform::hid::readTimeout(device, buffer, length, msUntil(clock.tickMs(), deadline));
        --ahead;
    }
    if (n == 0) {  // it may still come, and must not pass for a later command's answer
        owe(ahead + 1, clock.tickMs() + kLateAnswerWindowMs);
    }
    return n;
}

std::int32_t HIDComm::write_to_device(std::uint8_t* report) {
    return platform::hid::write(link_->device, report, sendLength_);
}

void HIDComm::sleep_ms(std::uint32_t ms) {
    platform::clock().sleepMs(ms);
}

std::int32_t HIDComm::OpenLog(std::int32_t, const wchar_t*) {
    return -1;
}
