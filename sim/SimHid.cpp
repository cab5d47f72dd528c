// The command decoder (simHidAnswer) with its serial-flash model, the open handles, and the PIF
// EEPROM images. A write composes the answer at once and queues it for every open handle, as the
// kernel queues input reports, to arrive at once or late; reads collect them in order unless an
// injected fault keeps the camera silent.
#include "SimHid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>

#include "SimPhysics.h"
#include "device/HidEncoding.h"
#include "platform/Clock.h"

namespace sim {

using hidenc::be16;
using hidenc::putBe16;
using hidenc::putBe32;
using hidenc::putLe16;
using hidenc::xorOf;

namespace {

// Saturates a double into 0..65535 before the narrowing cast, so negative or oversized values
// become 0 or 65535 instead of wrapping; the fractional part is dropped by the cast.
std::uint16_t clampU16(double v) {
    return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
}

// Flag and housing sensors: 1/128 degC from revision 20 on, a 12-bit 1/16 degC value before.
void putSensor(std::uint8_t* p, float t, std::uint16_t revision) {
    // From revision 20 the value is signed and big-endian: t = 25.5 gives 3264 (0x0CC0), and t =
    // -1.0 becomes int16 -128, written as 0xFF80.
    if (revision >= 20) {
        putBe16(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(t * 128.0f))));
    } else {
        // Older format: t = 25.5 gives 408 = 0x198, masked to 12 bits; the high eight bits go to
        // p[0] (0x19) and the low nibble into the top of p[1] (0x80). Negative values keep their
        // two's-complement low 12 bits.
        int v = static_cast<int>(std::lround(t * 16.0f)) & 0xFFF;
        p[0] = static_cast<std::uint8_t>(v >> 4);
        p[1] = static_cast<std::uint8_t>((v & 0xF) << 4);
    }
}

// Chip sensor raw value for a temperature, inverse of the host's conversions.
void putChip(std::uint8_t* p, float t, std::uint16_t r) {
    // Before revision 20 the count is little-endian, scaled by 4096/3000, rounded up and clamped:
    // t = 25 gives m of about 10468 and a count of about 14293.
    if (r < 20) {
        double m = (3011.9 - t * 10.0) / (0.1552 * 1.7);
        putLe16(p, clampU16(std::ceil(m * 4096.0 / 3000.0)));
    } else {
        // From revision 20 the count comes from chipCounts and is written big-endian.
        putBe16(p, chipCounts(t, r));
    }
}

// One finished serial-flash transaction.
void runFlashTransaction(SimHidState& h) {
    // Bytes gathered from 0x53 reports: t[0] is the command, t[1..3] a big-endian 24-bit address,
    // and any later bytes are data.
    const std::vector<std::uint8_t>& t = h.spiTransaction;
    if (t.empty()) {
        return;
    }
    // Only called after a size check of at least four bytes, because it reads t[1..3]; the modulo
    // wraps any address into the flash image.
    auto address = [&]() {
        return (std::uint32_t(t[1]) << 16 | std::uint32_t(t[2]) << 8 | t[3]) %
               SimHidState::kFlashSize;
    };
    // Commands other than these four are ignored and are not counted as protocol errors.
    switch (t[0]) {
        case 0x06:
            h.writeEnabled = true;
            break;
        case 0x04:
            h.writeEnabled = false;
            break;
        case 0x20:
            // An erase needs the write-enable latch from an earlier 0x06 transaction and no
            // pending busy polls; otherwise only protocolErrors changes and the flash is
            // untouched.
            if (t.size() < 4 || !h.writeEnabled || h.busyPolls > 0) {
                ++h.protocolErrors;
                break;
            }
            // Masking with ~0xFFF erases the whole 4096-byte sector around the address, e.g.
            // 0x012345 clears 0x012000..0x012FFF to 0xFF.
            std::fill_n(h.flash.begin() + (address() & ~0xFFFu), 4096, 0xFF);
            ++h.sectorErases;
            // The latch is cleared so each erase or program needs its own 0x06 first, and
            // busyPolls makes the next erasePolls status polls (0x55) report busy.
            h.writeEnabled = false;
            h.busyPolls = h.erasePolls;
            break;
        case 0x02: {
            // Besides the erase rules, a program with more than 256 data bytes is rejected as a
            // protocol error.
            if (t.size() < 4 || !h.writeEnabled || h.busyPolls > 0 || t.size() > 4 + 256) {
                ++h.protocolErrors;
                break;
            }
            const std::uint32_t a = address();
            for (std::size_t k = 4; k < t.size(); ++k) {
                // A page program wraps within its 256-byte page and can only clear bits.
                const std::uint32_t at = (a & ~0xFFu) | ((a + (k - 4)) & 0xFFu);
                // AND means a program without an earlier erase only turns 1 bits into 0, never
                // back.
                h.flash[at] &= t[k];
            }
            ++h.pagePrograms;
            h.writeEnabled = false;
            h.busyPolls = h.programPolls;
            break;
        }
        default:
            break;
    }
}

}  // namespace

// Tells queries from setters by the command bytes p[1] and p[2]; write() queues query answers at
// once, while setter answers are delayed by setterAnswerMs or dropped. Under 0x34, 0x83 is a query
// unless its subcommand is 0xFF, and 0x90 only for subcommand 0x00. p[0] is not examined.
bool simHidIsQuery(const std::uint8_t* report) {
    const std::uint8_t* p = report;
    switch (p[1]) {
        case 0x34:
            switch (p[2]) {
                case 0x50:
                case 0x59:
                case 0x60:
                case 0x61:
                case 0x64:
                case 0x67:
                case 0x72:
                case 0x80:
                case 0x81:
                case 0x87:
                    return true;
                case 0x83:
                    return p[3] != 0xFF;
                case 0x90:
                    return p[3] == 0x00;
                default:
                    return false;
            }
        case 0x4D:
            return p[2] == 0x14;
        case 0x35:
            return p[2] == 0x10;
        case 0x54:
        case 0x55:
        case 0x5A:
        case 0x7E:
            return true;
        default:
            return false;
    }
}

// Zero-fills the 64-byte answer first, so any field a command does not set reads as zero, then
// applies setters to the camera state and fills query fields; write() calls it with the camera
// mutex held. It returns true on every path, including unknown commands.
bool simHidAnswer(SimCamera& cam, const std::uint8_t* report, std::uint8_t* a) {
    SimHidState& h = cam.hid;
    const std::uint8_t* p = report;  // p[k] is payload byte k
    const std::uint16_t r = cam.hwRevision();
    std::memset(a, 0, 64);
    // Every report, queries included, replaces the stored entry for its two command bytes with
    // payload bytes 1..40, so the report must be at least 41 bytes long; write() pads it to that
    // length.
    h.lastSetter[be16(p + 1)] = std::vector<std::uint8_t>(p + 1, p + 41);
    switch (p[1]) {
        case 0x34:
            switch (p[2]) {
                case 0x55:
                    cam.flagState = p[3] ? 1 : 0;
                    break;
                case 0x65:
                    ++h.flagCycles;
                    break;
                case 0x58: {
                    // 12-bit register values, shifted up by four bits.
                    const int v = (p[4] << 4) | (p[5] >> 4);
                    // Each register has two accepted codes: 0x10 or 0x90 sets skim, 0x12 or 0x92
                    // sets fid; other codes change nothing.
                    if (p[3] == 0x10 || p[3] == 0x90) {
                        h.skim = v;
                    } else if (p[3] == 0x12 || p[3] == 0x92) {
                        h.fid = v;
                    }
                    break;
                }
                case 0x40:
                    h.powerOn = p[3] != 0;
                    break;
                case 0x64:
                    a[11] = static_cast<std::uint8_t>(cam.flagState);
                    break;
                case 0x61:
                    putSensor(a + 4, cam.tempFlag, r);
                    break;
                case 0x59:
                    // Starts from the stored status image and overwrites only the sensor fields
                    // and bit 0x20 of a[19], which follows highFrequencyCapable while the other
                    // bits of that byte come from the image.
                    std::memcpy(a, h.status.data(), 64);
                    // The optics sensor at a[0] is only filled from revision 20; older revisions
                    // keep the image's bytes there.
                    if (r >= 20) {
                        putSensor(a, cam.tempOptics, r);
                    }
                    putSensor(a + 7, cam.tempBox, r);
                    a[19] = static_cast<std::uint8_t>((a[19] & ~0x20) |
                                                      (h.highFrequencyCapable ? 0x20 : 0));
                    break;
                case 0x60:
                    // Each analog input is shifted left by two before the 16-bit big-endian write,
                    // e.g. pifAI[0] = 100 puts 400 at a[9..10].
                    putBe16(a + 9, static_cast<std::uint32_t>(h.pifAI[0]) << 2);
                    putBe16(a + 13, static_cast<std::uint32_t>(h.pifAI[1]) << 2);
                    break;
                case 0x67:
                    putLe16(a + 15, cam.fwRevision());
                    break;
                case 0x72:
                    std::memcpy(a, h.pifEeprom.data(), 64);
                    break;
                // Subcommand 0x00 reports the summary, 0x01 one device picked by p[4] (an
                // out-of-range index leaves a zeroed answer), and 0xFF sets pifType, which
                // simHidIsQuery treats as a setter.
                case 0x83:
                    if (p[3] == 0x00) {
                        a[0] = h.pifType;
                        a[1] = static_cast<std::uint8_t>(h.pifDevices.size());
                        a[2] = h.pifInfoFlag;
                        a[3] = h.pifLastByte;
                    } else if (p[3] == 0x01 && p[4] < h.pifDevices.size()) {
                        const SimHidState::PifDevice& d = h.pifDevices[p[4]];
                        a[0] = d.ai;
                        a[1] = d.di;
                        a[2] = d.ao;
                        a[3] = d.dout;
                        a[4] = d.extra;
                    } else if (p[3] == 0xFF) {
                        h.pifType = p[4];
                    }
                    break;
                case 0x90:
                    if (p[3] == 0x01) {
                        // Each 32-bit value arrives as two big-endian halves; any subcommand other
                        // than 0x01 reads the three values back in the same order.
                        h.tcpAddress = std::uint32_t(be16(p + 4)) << 16 | be16(p + 6);
                        h.tcpMask = std::uint32_t(be16(p + 8)) << 16 | be16(p + 10);
                        h.tcpGateway = std::uint32_t(be16(p + 12)) << 16 | be16(p + 14);
                    } else {
                        putBe32(a, h.tcpAddress);
                        putBe32(a + 4, h.tcpMask);
                        putBe32(a + 8, h.tcpGateway);
                    }
                    break;
                case 0x50:
                    if (p[3] == 0x51) {  // firmware block read
                        // The length is capped at 64 and the start is a 16-bit offset; bytes past
                        // the end of the firmware image stay zero in the answer.
                        const std::uint32_t n = std::min<std::uint32_t>(be16(p + 4), 64);
                        const std::uint32_t pos = be16(p + 6);
                        for (std::uint32_t k = 0; k < n && pos + k < h.firmware.size(); ++k) {
                            a[k] = h.firmware[pos + k];
                        }
                    }
                    break;
                case 0x51:
                    if (p[3] == 0x51) {  // firmware block write
                        // Writes are capped at 32 bytes taken from p[8], so p[8..39] stays within
                        // the 41-byte report that write() builds.
                        const std::uint32_t n = std::min<std::uint32_t>(be16(p + 4), 32);
                        const std::uint32_t pos = be16(p + 6);
                        for (std::uint32_t k = 0; k < n && pos + k < h.firmware.size(); ++k) {
                            h.firmware[pos + k] = p[8 + k];
                        }
                    }
                    break;
                default:
                    break;
            }
            break;
        case 0x4D:
            if (p[2] == 0x14) {
                putChip(a + 2, cam.tempChip, r);
            }
            break;
        case 0x35:
            if (p[2] == 0x10) {
                putLe16(a + 7, h.focusPosition);
                putLe16(a + 10, h.focusFirst);
                putLe16(a + 12, h.focusSecond);
            } else if (p[2] == 0x11) {
                h.focusPosition = hidenc::le16(p + 3);
            }
            break;
        case 0x50:
            // Only sets flashMode; nothing in this file clears it again.
            h.flashMode = true;
            break;
        case 0x53: {
            // Each 0x53 report appends up to 37 bytes (count in p[2]) from p[4]; p[3] == 1 marks
            // the last chunk, which runs the transaction and empties the buffer. A 260-byte page
            // program therefore takes eight reports, seven full chunks and one of a single byte.
            const std::uint32_t n = std::min<std::uint32_t>(p[2], 37);
            h.spiTransaction.insert(h.spiTransaction.end(), p + 4, p + 4 + n);
            if (p[3] == 1) {
                runFlashTransaction(h);
                h.spiTransaction.clear();
            }
            break;
        }
        case 0x54:  // flash read-back, 64 bytes
            if (p[2] == 0x40) {
                // The 24-bit address is not wrapped here, unlike in runFlashTransaction; bytes
                // past kFlashSize stay zero.
                const std::uint32_t at =
                    (std::uint32_t(p[4]) << 16 | std::uint32_t(p[5]) << 8 | p[6]);
                for (std::uint32_t k = 0; k < 64 && at + k < SimHidState::kFlashSize; ++k) {
                    a[k] = h.flash[at + k];
                }
            }
            break;
        case 0x55:
            // a[4] = 1 reports busy. Each poll uses up one busyPolls, while stuckBusy keeps
            // reporting busy without using any: with erasePolls = 3, three polls after an erase
            // report busy and the fourth reports ready.
            if (h.stuckBusy || h.busyPolls > 0) {
                a[4] = 1;
                if (h.busyPolls > 0) {
                    --h.busyPolls;
                }
            }
            break;
        case 0x5A:
            // The answer carries 0x44 in a[1] and the bitwise complement of the request bytes, one
            // byte here and 36 bytes from p[5] for 0x7E.
            a[1] = 0x44;
            a[2] = static_cast<std::uint8_t>(~p[3]);
            break;
        case 0x7E:
            a[1] = 0x44;
            for (int k = 0; k < 36; ++k) {
                a[2 + k] = static_cast<std::uint8_t>(~p[5 + k]);
            }
            break;
        default:
            break;
    }
    return true;
}

// Each handle owns one inbox, and the camera's inboxes list holds pointers to all of them; answers
// carry the tick at which a read may take them.
struct SimHidInbox {
    struct Answer {
        std::uint32_t at;  // tick at which it arrives
        std::uint8_t bytes[64];
    };
    // Capacity per inbox; write() drops the oldest answer when a queue holds this many.
    static constexpr std::size_t kQueuedReports = 64;

    std::deque<Answer> queue;  // guarded by the camera's mutex
};

namespace {

class SimHidHandle : public platform::HidHandle {
  public:
    // The inbox is registered under the camera's mutex so writes from any handle reach it; the
    // destructor removes it again, so the list keeps no pointer to a destroyed inbox.
    SimHidHandle(std::shared_ptr<SimCamera> camera, platform::HidDeviceEntry info)
        : camera_(std::move(camera)), info_(std::move(info)) {
        if (camera_) {
            std::lock_guard<std::mutex> lock(camera_->mutex());
            camera_->hid.inboxes.push_back(&inbox_);
        }
    }
    ~SimHidHandle() override {
        if (camera_) {
            std::lock_guard<std::mutex> lock(camera_->mutex());
            std::vector<SimHidInbox*>& all = camera_->hid.inboxes;
            all.erase(std::remove(all.begin(), all.end(), &inbox_), all.end());
        }
    }

    int write(const unsigned char* data, std::size_t length) override {
        // A handle without a camera accepts every write and discards it.
        if (!camera_) {
            return static_cast<int>(length);
        }
        std::lock_guard<std::mutex> lock(camera_->mutex());
        SimHidState& h = camera_->hid;
        // Unplugged, null or empty writes return -1 and are not added to reports.
        if (h.unplugged || !data || length == 0) {
            return -1;
        }
        // Padding or truncating to 41 bytes lets simHidAnswer read p[1..40] even after a short
        // write; the report is logged before the mute check, so muted reports are recorded too.
        std::vector<std::uint8_t> report(41, 0);
        std::memcpy(report.data(), data, std::min<std::size_t>(length, 41));
        h.reports.push_back(report);
        // A muted report gets no answer and changes no state, because simHidAnswer is never called
        // for it.
        if (h.muteWhen && h.muteWhen(report.data())) {
            return static_cast<int>(length);
        }
        // Answers are stamped with the current tick, so a query can be read back at once.
        Answer a{platform::clock().tickMs(), {}};
        if (!simHidAnswer(*camera_, report.data(), a.bytes)) {
            return static_cast<int>(length);
        }
        // Setter state has already changed here; a negative setterAnswerMs only suppresses the
        // answer.
        if (!simHidIsQuery(report.data())) {
            if (h.setterAnswerMs < 0) {
                return static_cast<int>(length);
            }
            a.at += static_cast<std::uint32_t>(h.setterAnswerMs);
        }
        if (h.patchAnswer) {
            h.patchAnswer(report.data(), a.bytes);
        }
        // Each of the next lateAnswers answered reports arrives lateByMs later, whichever handle
        // wrote it.
        if (h.lateAnswers > 0) {
            --h.lateAnswers;
            a.at += h.lateByMs;
        }
        // The same answer goes to every open handle, the writer's own included; the 65th queued
        // answer evicts the first.
        for (SimHidInbox* inbox : h.inboxes) {
            if (inbox->queue.size() == SimHidInbox::kQueuedReports) {
                inbox->queue.pop_front();
            }
            inbox->queue.push_back(a);
        }
        return static_cast<int>(length);
    }

    // Reads return 0 for silence, -1 when unplugged, or the number of bytes copied. With ms < 0 an
    // answer that is queued but not yet due is always waited for, yet an empty queue still returns
    // 0 at once.
    int readTimeout(unsigned char* data, std::size_t length, int ms) override {
        if (!camera_) {
            return 0;
        }
        platform::Clock& clock = platform::clock();
        std::unique_lock<std::mutex> lock(camera_->mutex());
        SimHidState& h = camera_->hid;
        if (h.unplugged) {
            return -1;
        }
        // The sleep happens once with the camera mutex held and heldUpMs is reset to zero, so only
        // this read is delayed; the clock moves on meanwhile, so queued answers may become due.
        if (h.heldUpMs > 0) {  // descheduled: the camera's time goes on
            clock.sleepMs(std::exchange(h.heldUpMs, 0));
        }
        std::deque<Answer>& queue = inbox_.queue;
        // The lock is dropped before any sleep so that other handles can write meanwhile.
        if (queue.empty()) {
            const bool waits = h.silenceWaits && ms > 0;
            lock.unlock();
            if (waits) {
                clock.sleepMs(static_cast<std::uint32_t>(ms));
            }
            return 0;  // unless told to wait, silence comes at once
        }
        const std::uint32_t now = clock.tickMs();
        // If the front answer is not due within ms the read sleeps ms and returns 0, leaving it
        // queued; otherwise it sleeps until due and locks again. The queue can change while
        // unlocked, since a write into a full inbox pops its front, hence the empty check.
        if (!platform::reached(now, queue.front().at)) {
            const std::uint32_t wait = queue.front().at - now;
            lock.unlock();
            if (ms >= 0 && wait > static_cast<std::uint32_t>(ms)) {
                clock.sleepMs(static_cast<std::uint32_t>(ms));
                return 0;
            }
            clock.sleepMs(wait);
            lock.lock();
            if (queue.empty()) {
                return 0;
            }
        }
        // The answer is dequeued before the silence checks, so a silenced read still uses it up.
        const Answer a = queue.front();
        queue.pop_front();
        // Silence hits reads that wait for an answer; a read that does not wait only collects
        // an answer already queued.
        if (ms == 0) {
            return copyAnswer(a, data, length);
        }
        // silentReads swallows that many waiting reads.
        if (h.silentReads > 0) {
            --h.silentReads;
            return 0;
        }
        // A negative answersBeforeSilence means no limit; a positive value counts down the answers
        // delivered, e.g. 2 lets two through and then every waiting read returns 0.
        if (h.answersBeforeSilence == 0) {
            return 0;
        }
        if (h.answersBeforeSilence > 0) {
            --h.answersBeforeSilence;
        }
        return copyAnswer(a, data, length);
    }

    int read(unsigned char* data, std::size_t length) override {
        // Passes -1, which waits for a queued answer however late it is due.
        return readTimeout(data, length, -1);
    }
    // setNonblocking is accepted as a no-op, while feature reports, input reports and indexed
    // strings always fail with -1.
    int setNonblocking(int) override { return 0; }
    int sendFeatureReport(const unsigned char*, std::size_t) override { return -1; }
    int getFeatureReport(unsigned char*, std::size_t) override { return -1; }
    int getInputReport(unsigned char*, std::size_t) override { return -1; }
    int getIndexedString(int, wchar_t*, std::size_t) override { return -1; }
    const wchar_t* error() override { return L"simulated HID device error"; }
    const platform::HidDeviceEntry& info() const override { return info_; }

  private:
    using Answer = SimHidInbox::Answer;

    static int copyAnswer(const Answer& a, unsigned char* data, std::size_t length) {
        // Copies at most 64 bytes, fewer when the caller's buffer is shorter, and returns the
        // count copied.
        const std::size_t n = std::min<std::size_t>(length, 64);
        std::memcpy(data, a.bytes, n);
        return static_cast<int>(n);
    }

    std::shared_ptr<SimCamera> camera_;
    platform::HidDeviceEntry info_;
    SimHidInbox inbox_;
};

}  // namespace

SimHidBackend::SimHidBackend() = default;
SimHidBackend::~SimHidBackend() = default;

// Paths are numbered by slot position, so the third device added becomes "sim:hidraw2"; a camera
// slot stores only the path, and entryOf fills the rest.
void SimHidBackend::addCamera(const std::shared_ptr<SimCamera>& camera) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot slot;
    slot.camera = camera;
    slot.entry.path = "sim:hidraw" + std::to_string(slots_.size());
    slots_.push_back(slot);
}

void SimHidBackend::addOtherDevice(const platform::HidDeviceEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot slot;
    slot.entry = entry;
    // A device that comes with its own path keeps it; only an empty path gets a generated one.
    if (slot.entry.path.empty()) {
        slot.entry.path = "sim:hidraw" + std::to_string(slots_.size());
    }
    slots_.push_back(slot);
}

// Returns an empty string for a camera that was never added.
std::string SimHidBackend::pathOf(const SimCamera& camera) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& s : slots_) {
        if (s.camera.get() == &camera) {
            return s.entry.path;
        }
    }
    return {};
}

// Camera entries are rebuilt from the current state on each call, so changes made after addCamera
// show up. An empty serialString falls back to the camera's numeric serial as a wide string, the
// release number is hwRevision() and the bus type is fixed at 1.
platform::HidDeviceEntry SimHidBackend::entryOf(const Slot& slot) const {
    if (!slot.camera) {
        return slot.entry;
    }
    SimCamera& cam = *slot.camera;
    std::lock_guard<std::mutex> lock(cam.mutex());
    platform::HidDeviceEntry e;
    e.path = slot.entry.path;
    e.vendorId = cam.hid.vendorId;
    e.productId = cam.hid.productId;
    e.hasSerial = cam.hid.hasSerial;
    e.serial = cam.hid.serialString.empty() ? std::to_wstring(cam.serial()) : cam.hid.serialString;
    e.releaseNumber = cam.hwRevision();
    e.manufacturer = cam.hid.manufacturer;
    e.product = cam.hid.product;
    e.interfaceNumber = cam.hid.interfaceNumber;
    e.inUse = cam.hid.inUse;
    e.busType = 1;
    return e;
}

std::vector<platform::HidDeviceEntry> SimHidBackend::enumerate(std::uint16_t vendorId,
                                                               std::uint16_t productId) {
    // The backend mutex is held for the whole scan and the camera mutex is taken per camera;
    // unplugged cameras are left out, and a zero vendorId or productId matches any value.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<platform::HidDeviceEntry> out;
    for (const Slot& s : slots_) {
        if (s.camera) {
            std::lock_guard<std::mutex> camLock(s.camera->mutex());
            if (s.camera->hid.unplugged) {
                continue;
            }
        }
        platform::HidDeviceEntry e = entryOf(s);
        if ((vendorId == 0 || e.vendorId == vendorId) &&
            (productId == 0 || e.productId == productId)) {
            out.push_back(std::move(e));
        }
    }
    return out;
}

// Opens the first slot whose path matches; unknown paths, failOpen and unplugged cameras give
// nullptr. opens_ counts only successful opens, and a non-camera slot yields a handle whose writes
// are discarded and whose reads return 0. The bool argument is ignored.
std::unique_ptr<platform::HidHandle> SimHidBackend::openPath(const std::string& path, bool) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& s : slots_) {
        if (s.entry.path != path) {
            continue;
        }
        if (s.camera) {
            std::lock_guard<std::mutex> camLock(s.camera->mutex());
            if (s.camera->hid.failOpen || s.camera->hid.unplugged) {
                return nullptr;
            }
        }
        ++opens_;
        return std::make_unique<SimHidHandle>(s.camera, entryOf(s));
    }
    return nullptr;
}

// ---- PIF EEPROM images ----

namespace {

// Five bytes per entry: gain little-endian, offset cast to 16 bits little-endian, then shift.
void putEntry(std::uint8_t* p, const SimHidState::PifEntry& e) {
    putLe16(p, e.gain);
    putLe16(p + 2, static_cast<std::uint16_t>(e.offset));
    p[4] = e.shift;
}

// Zeroes the whole 64-byte image first, then writes the format, the version and the identifier
// little-endian in bytes 2..5, e.g. 0x01020304 gives 04 03 02 01.
void putHeader(std::array<std::uint8_t, 64>& m, std::uint8_t format, std::uint8_t version,
               std::uint32_t id) {
    m.fill(0);
    m[0] = format;
    m[1] = version;
    for (int i = 0; i < 4; ++i) {
        m[2 + i] = static_cast<std::uint8_t>(id >> (8 * i));
    }
}

}  // namespace

// Format 0x11 holds one input entry at byte 6 and one output entry at byte 11, followed by the
// xorOf byte of bytes 0..15 at byte 16.
void SimHidState::setPifEeprom11(std::uint8_t version, std::uint32_t identifier, PifEntry ai,
                                 PifEntry ao) {
    putHeader(pifEeprom, 0x11, version, identifier);
    putEntry(&pifEeprom[6], ai);
    putEntry(&pifEeprom[11], ao);
    pifEeprom[16] = xorOf(pifEeprom.data(), 16);
}

// Format 0x22 stores the vector sizes at bytes 6 and 17 but writes at most two input entries
// (bytes 7 and 12) and three output entries (bytes 18, 23, 28); byte 33 holds the xorOf of bytes
// 0..32.
void SimHidState::setPifEeprom22(std::uint8_t version, std::uint32_t identifier,
                                 const std::vector<PifEntry>& ai, const std::vector<PifEntry>& ao) {
    putHeader(pifEeprom, 0x22, version, identifier);
    pifEeprom[6] = static_cast<std::uint8_t>(ai.size());
    for (std::size_t i = 0; i < ai.size() && i < 2; ++i) {
        putEntry(&pifEeprom[7 + 5 * i], ai[i]);
    }
    pifEeprom[17] = static_cast<std::uint8_t>(ao.size());
    for (std::size_t i = 0; i < ao.size() && i < 3; ++i) {
        putEntry(&pifEeprom[18 + 5 * i], ao[i]);
    }
    pifEeprom[33] = xorOf(pifEeprom.data(), 33);
}

void SimHidState::breakPifEepromChecksum() {
    // Any format other than 0x11 is treated as the 0x22 layout; flipping bits in the checksum byte
    // makes it disagree with the contents, and a second call restores it.
    const int at = pifEeprom[0] == 0x11 ? 16 : 33;
    pifEeprom[at] ^= 0x5A;
}

}  // namespace sim
