// Connection and identity, process-interface channels and their scaling, chip heating, flag and
// trims, temperatures, and the queue of deferred autonomous-mode jobs that the frame thread sends
// once their delay has passed.
#include "device/ImagerHID.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <type_traits>

#include "platform/Clock.h"
#include "platform/HResult.h"
#include "platform/Strings.h"

namespace {

// The process-interface type whose channels are addressed by a device and channel number taken
// from the camera's own lists; every other type addresses a channel by its plain index.
constexpr std::int32_t kPifTypeExtended = 4;

// Converts to T after limiting to [lo, hi]. The test is written as !(v > lo) so that NaN, for
// which every comparison is false, also ends at lo. Example: clampTo<std::uint16_t>(1234.7f, 0,
// 1023) gives 1023, -3 gives 0, and 512.9 truncates to 512.
template <typename T>
T clampTo(float v, float lo, float hi) {
    if (!(v > lo)) {  // also for NaN
        return static_cast<T>(lo);
    }
    return static_cast<T>(v < hi ? v : hi);
}

void sleepMs(std::uint32_t ms) {
    platform::clock().sleepMs(ms);
}

// Copies a fixed-size wide-character field up to its first terminator or its capacity, whichever
// comes first, so a field filled to its end without a terminator is never read past.
std::wstring fromField(const wchar_t* src, std::size_t capacity) {
    std::size_t n = 0;
    while (n < capacity && src[n] != L'\0') {
        ++n;
    }
    return std::wstring(src, n);
}

// Rounds v up to the next multiple of a (a must not be 0): alignUp(13, 4) is 16/4*4 = 16, while
// alignUp(12, 4) stays 12.
std::size_t alignUp(std::size_t v, std::size_t a) {
    return (v + a - 1) / a * a;
}

// The deferred-job queue stores these records as raw bytes and sendJob rebuilds them with memcpy,
// which is only defined for trivially copyable types.
static_assert(std::is_trivially_copyable<tagAutonomousSettings>::value, "copied bytewise");
static_assert(std::is_trivially_copyable<tagAutonomousAreaConfig>::value, "copied bytewise");

}  // namespace

// Starts from the same identity and scaling defaults that Init restores before each connection.
ImagerHID::ImagerHID() {
    reset();
}

// Order matters: powerDown runs while the handle is still open so that, as the last user, it can
// still send the switch-off commands; pending jobs are then dropped under their lock before the
// handle goes.
ImagerHID::~ImagerHID() {
    powerDown();
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        jobs.clear();
    }
    pifInfo.reset();
    hid.CloseHIDDevice();
}

// Restores identity, trims and scaling to neutral values: PIF gains 1 and offsets 0, the TEC
// conversion constants, clip position 0xFFFF, and a focus range of 0/0 so that the next
// GetFocusmotorRange asks the camera again. The firmware revision is cleared separately by Init.
void ImagerHID::reset() {
    vendorId = 0;
    productId = 0;
    serialNumber = 0;
    manufacturer.clear();
    product.clear();
    releaseNumber = 0;
    matchCounter = 0;
    boxOffset = 0.0f;
    chipOffset = 0.0f;
    flagOffset = 0.0f;
    opticsOffset = 0.0f;
    chipGain = 1.0f;
    tecOffset = 294.5f;
    tecGain = 13.055f;
    tecMaxTemperature = 55.0f;
    tempTec = 25.0f;
    std::fill(pifInOffset.begin(), pifInOffset.end(), 0.0f);
    std::fill(pifInGain.begin(), pifInGain.end(), 1.0f);
    std::fill(pifOutOffset.begin(), pifOutOffset.end(), 0.0f);
    std::fill(pifOutGain.begin(), pifOutGain.end(), 1.0f);
    outputsHeld = false;
    diLowActive = 1;
    state = CameraState{};
    laserEnable = false;
    clipX = 0xFFFF;
    clipY = 0xFFFF;
    focusRangeFirst = 0;
    focusRangeSecond = 0;
}

// ---- connection ----------------------------------------------------------------------------

std::int32_t ImagerHID::Init(std::uint32_t vendor, std::uint32_t productIdArg, std::uint32_t serial,
                             bool force, bool* sameDevice) {
    // Compared against the remembered identity before reset clears it; sameDevice is reported even
    // when force makes the answer irrelevant.
    const bool same = vendor == vendorId && productIdArg == productId && serial == serialNumber;
    if (sameDevice) {
        *sameDevice = same;
    }
    // Already open on exactly this vendor, product and serial and not forced: returns 1 and leaves
    // the connection as it is.
    if (!force && same && open) {
        return 1;
    }
    // The current connection is let go first (powering the camera down if this is its last user in
    // the process) before the remembered identity is overwritten.
    powerDown();
    reset();
    vendorId = vendor;
    productId = productIdArg;
    serialNumber = serial;

    // Two lookups at once, then two more after growing pauses: a camera that was just plugged
    // in needs a moment to enumerate.
    bool found = lookUp() || lookUp();
    if (!found) {
        sleepMs(500);
        found = lookUp();
    }
    if (!found) {
        sleepMs(1000);
        found = lookUp();
    }
    // After four lookups and 1.5 s of pauses nothing matched; lookUp leaves the requested values
    // in place on failure, so the identity fields hold what was asked for.
    if (!found) {
        return E_FAIL;
    }

    // Cleared so GetFWRevision queries this camera instead of returning a value cached from an
    // earlier one.
    fwRevision = 0;
    // Up to 30 attempts 250 ms apart. An attempt counts as open only when the firmware query
    // returns a nonzero revision, which needs a working exchange; otherwise the handle is closed
    // before the next try. After 30 failures open stays false and the power command below is
    // skipped.
    for (int attempt = 0; attempt < 30; ++attempt) {
        open = hid.OpenHIDDevice(&description);
        // The hardware revision is read fresh on each attempt; the all-commands-answered mode is
        // set before the firmware query so that, on class 8 devices, that query and every later
        // command on this handle wait for an answer.
        GetHWRevision();
        if (isDeviceClass8()) {
            hid.SetAllCommandsWithAnswer(true);
        }
        if (GetFWRevision() != 0) {
            break;
        }
        hid.CloseHIDDevice();
        open = false;
        sleepMs(250);
    }
    if (open) {
        SetPowerEnable(true);
    }
    return 0;
}

std::int32_t ImagerHID::Init(std::uint32_t vendor, std::uint32_t productIdArg, bool force) {
    return Init(vendor, productIdArg, 0, force, nullptr);
}

// Fills the description from the remembered identity, including the match counter, and asks the
// transport for a matching device. Only on success are the remembered fields replaced by what the
// device reported; on failure they stay untouched.
bool ImagerHID::lookUp() {
    description.vendorId = static_cast<std::int32_t>(vendorId);
    description.productId = static_cast<std::int32_t>(productId);
    description.serialNumber = serialNumber;
    platform::copyBounded(description.manufacturer, std::size(description.manufacturer),
                          manufacturer);
    platform::copyBounded(description.product, std::size(description.product), product);
    description.releaseNumber = releaseNumber;
    description.matchCount = matchCounter;
    if (hid.GetHIDDeviceInfo(&description) != 0) {
        return false;
    }
    manufacturer = fromField(description.manufacturer, std::size(description.manufacturer));
    product = fromField(description.product, std::size(description.product));
    serialNumber = description.serialNumber;
    vendorId = static_cast<std::uint32_t>(description.vendorId);
    productId = static_cast<std::uint32_t>(description.productId);
    releaseNumber = description.releaseNumber;
    matchCounter = description.matchCount;
    return true;
}

void ImagerHID::powerDown() {
    // Nothing to power down without an open handle.
    if (!open) {
        return;
    }
    // Another device of this process that has the camera open streams with the settings it
    // made: only the last one leaving powers the camera down.
    hid.close_device([this] {
        // Runs only for the last user of the camera in this process, while its link is held
        // closing: filter id and skim to 0 in their plain variant, then bias and laser off except
        // on class 8 devices, and power last.
        hid.SetFidFlex(0, false);
        hid.SetSkimFlex(0, false);
        if (!isDeviceClass8()) {
            hid.EnableBias(false);
            hid.SetLaserCtl(false);
        }
        hid.SetPwrCtl(false);
    });
    // Cleared whether or not this instance was the last user and sent the switch-off commands.
    open = false;
}

std::int32_t ImagerHID::GetBuffer(std::uint8_t* dst, std::int32_t capacity) {
    // Returns the number of bytes copied: 0 on a null destination, a capacity of 0 or less, or a
    // failed query. Example: a 64-byte answer into a 16-byte destination copies and returns 16.
    if (!dst || capacity <= 0) {
        return 0;
    }
    // The query always delivers a whole answer; a smaller destination gets its first bytes.
    std::uint8_t answer[256] = {};
    std::uint32_t count = 0;
    if (hid.GetHIDBuf(answer, static_cast<std::int32_t>(sizeof(answer)), &count) != 0) {
        return 0;
    }
    std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(capacity));
    std::memcpy(dst, answer, n);
    return static_cast<std::int32_t>(n);
}

std::uint32_t ImagerHID::GetSerialNumber() {
    return serialNumber;
}

std::uint16_t ImagerHID::GetFWRevision() {
    // Cached once nonzero. A camera that answers 0, or a failed query that leaves read at 0, is
    // asked again on every call, which is what Init's retry loop relies on.
    if (fwRevision == 0) {
        std::uint16_t read = 0;
        hid.GetFwCypVers(&read);
        fwRevision = read;
    }
    return fwRevision;
}

std::uint16_t ImagerHID::GetHWRevision() {
    // Read from the transport on every call and stored for GetDeviceClass.
    hwRevision = hid.get_hardware_rev();
    return hwRevision;
}

// Maps hardware revision ranges to class numbers; only revisions 20 to 399 also consult the
// firmware revision. Example: hardware 150 with firmware 2250 gives 3, with firmware 1900 gives 4,
// and hardware 3050 gives 8. Revisions outside every range, such as 19, 499 or 4000, give 0. Both
// revisions are the cached ones, so GetHWRevision and GetFWRevision must have run.
std::int32_t ImagerHID::GetDeviceClass() {
    const unsigned r = hwRevision;
    const unsigned f = fwRevision;
    if (r <= 18) {
        return 1;
    }
    if (r >= 20 && r <= 399) {
        if (f >= 2000 && f <= 2199) {
            return 2;
        }
        if (f >= 2200 && f <= 2399) {
            return 3;
        }
        return 4;
    }
    if (r >= 400 && r <= 498) {
        return 5;
    }
    if (r >= 600 && r <= 698) {
        return 6;
    }
    if (r >= 2100 && r <= 2198) {
        return 7;
    }
    if (r >= 3000 && r <= 3198) {
        return 8;
    }
    if (r >= 3200 && r <= 3398) {
        return 9;
    }
    if (r >= 3400 && r <= 3598) {
        return 10;
    }
    if (r >= 3600 && r <= 3798) {
        return 11;
    }
    if (r >= 3800 && r <= 3998) {
        return 12;
    }
    return 0;
}

// False while the firmware revision is unknown (0), always true below revision 1915, and from 1915
// on whatever the camera's VxHz query returns.
bool ImagerHID::GetShortImagerCaps() {
    if (GetFWRevision() == 0) {
        return false;
    }
    if (fwRevision < 1915) {
        return true;
    }
    return hid.GetVxHZVersion();
}

// ---- process interface ---------------------------------------------------------------------

std::int32_t ImagerHID::pifType() const {
    // 0 until InitPif or SetPifType has produced a record.
    return pifInfo ? pifInfo->type : 0;
}

std::size_t ImagerHID::listCount(int list) const {
    // Lists 0 to 4 are analog in, digital in, analog out, digital out and extra, as sizePifArrays
    // and the count getters use them; an out-of-range list or a missing record counts 0.
    if (!pifInfo || list < 0 || list > 4) {
        return 0;
    }
    return pifInfo->counts[list];
}

// Resizes every per-channel array to the record's counts and zeroes them, discarding values and
// modes. It must follow each change of pifInfo, because the channel setters bound their index by
// these sizes.
void ImagerHID::sizePifArrays() {
    const std::size_t ai = listCount(0), di = listCount(1), ao = listCount(2), dos = listCount(3),
                      extra = listCount(4);
    diValues.assign(di, 0);
    aiValues.assign(ai, 0);
    aoValues.assign(ao, 0);
    doStates.assign(dos, 0);
    extraValues.assign(extra, 0);
    aiModes.assign(ai, 0);
    diModes.assign(di, 0);
    aoModes.assign(ao, 0);
    doModes.assign(dos, 0);
    aoOutputModes.assign(ao, 0);
    resetPifScaling(ai, ao);
}

// Returns the EEPROM identifier, or -1 on extended firmware, which has no EEPROM description here.
std::int32_t ImagerHID::InitPif() {
    pifInfo.reset();
    checksumValid = false;

    if (isExtendedFirmware()) {
        // Extended firmware describes its own channels: after a 500 ms pause the lists are
        // queried, and checksumValid stays false.
        sleepMs(500);
        queryPifDeviceInfo();
        sizePifArrays();
        return -1;
    }

    _PIF_EEPROM eeprom{};
    // A result of 0 or more means an EEPROM answer arrived; only exactly 0 marks its checksum
    // valid.
    const std::int32_t result = hid.GetPifEEPROM_Ex(&eeprom, 3, 500);
    std::int32_t type = 0;
    if (result >= 0) {
        const unsigned f = fwRevision;
        // Example: firmware 2100 with EEPROM version 2 gives type 2, firmware 1990 with version 2
        // gives type 0 (not described), and version 1 gives type 1 on any firmware.
        const bool newFirmware = (f >= 2022 && f <= 2199) || (f >= 2216 && f <= 2399) || f >= 2423;
        if (newFirmware) {
            type = eeprom.version >= 2 ? 2 : 1;
        } else {
            type = eeprom.version >= 2 ? 0 : 1;
        }
        checksumValid = result == 0;
    }
    // Described only with a nonzero type and a valid checksum; otherwise the record is
    // default-constructed but keeps the type found, so a type 1 EEPROM with a bad checksum stays
    // type 1 without channel counts from the EEPROM.
    const bool described = type != 0 && checksumValid;
    pifInfo = std::make_unique<PifDeviceInfo>(
        described ? PifDeviceInfo::describedByEeprom(type, eeprom.aiCount, eeprom.aoCount)
                  : PifDeviceInfo{});
    pifInfo->type = type;
    sizePifArrays();
    if (!described) {
        return static_cast<std::int32_t>(eeprom.identifier);
    }
    // Input scaling: offset in tenths, gain in tenths divided by 2^shift. Example: gain 20, shift
    // 1, offset -15 give gain 1.0 and offset -1.5. The bound covers the sized array, the EEPROM's
    // count and its table size.
    for (std::size_t i = 0;
         i < pifInOffset.size() && i < eeprom.aiCount && i < std::size(eeprom.ai); ++i) {
        const auto& e = eeprom.ai[i];
        pifInOffset[i] = static_cast<float>(e.offset) * 0.1f;
        pifInGain[i] = static_cast<float>(e.gain) * 0.1f / std::ldexp(1.0f, e.shift);
    }
    for (std::size_t i = 0;
         i < pifOutOffset.size() && i < eeprom.aoCount && i < std::size(eeprom.ao); ++i) {
        const auto& e = eeprom.ao[i];
        pifOutOffset[i] = static_cast<float>(e.offset) * 0.1f;
        // Output gain is the raw gain times 10 over 2^shift: gain 512 with shift 8 gives 20.0.
        pifOutGain[i] = static_cast<float>(e.gain) * 10.0f / std::ldexp(1.0f, e.shift);
    }
    return static_cast<std::int32_t>(eeprom.identifier);
}

std::int32_t ImagerHID::SetPifType(TPifType type, std::uint8_t argument) {
    // Only extended firmware takes a type; once the camera accepts it, the lists are reread after
    // 500 ms and the arrays resized, dropping earlier channel values and modes.
    if (!isExtendedFirmware()) {
        return -1;
    }
    if (hid.SetPifType(type, argument) != 0) {
        return -1;
    }
    sleepMs(500);
    queryPifDeviceInfo();
    sizePifArrays();
    return 0;
}

// The camera's own channel lists; an empty record (type 0) when it does not answer.
void ImagerHID::queryPifDeviceInfo() {
    // On success the unique_ptr takes ownership of the handed-over record; on failure an empty
    // record replaces the old one, so listCount then gives the empty record's counts.
    PifDeviceInfo* fresh = nullptr;  // the command set hands over a record of its own
    if (hid.GetPifDeviceInfo(&fresh) == 0 && fresh != nullptr) {
        pifInfo.reset(fresh);
    } else {
        pifInfo = std::make_unique<PifDeviceInfo>();
    }
}

void ImagerHID::GetPifAICount(std::uint16_t* count) {
    // Counts are narrowed to 16 bits.
    if (count) {
        *count = static_cast<std::uint16_t>(listCount(0));
    }
}
void ImagerHID::GetPifDICount(std::uint16_t* count) {
    if (count) {
        *count = static_cast<std::uint16_t>(listCount(1));
    }
}
void ImagerHID::GetPifAOCount(std::uint16_t* count) {
    if (count) {
        *count = static_cast<std::uint16_t>(listCount(2));
    }
}
void ImagerHID::GetPifDOCount(std::uint16_t* count) {
    if (count) {
        *count = static_cast<std::uint16_t>(listCount(3));
    }
}
void ImagerHID::GetPifExtraCount(std::uint16_t* count) {
    if (count) {
        *count = static_cast<std::uint16_t>(listCount(4));
    }
}

bool ImagerHID::channelAddress(int list, std::uint8_t index, std::uint8_t* device,
                               std::uint8_t* channel) const {
    // Not extended: the index is the channel on device 0, and the result is false although both
    // outputs are written.
    if (pifType() != kPifTypeExtended) {
        *device = 0;
        *channel = index;
        return false;
    }
    // Extended with the index past its list: false, and the outputs keep whatever the caller put
    // there.
    if (index >= listCount(list)) {
        return false;
    }
    // The high byte of a list entry is the device and the low byte the channel: 0x0203 means
    // device 2, channel 3.
    const std::uint16_t id = pifInfo->lists[list][index];
    *device = static_cast<std::uint8_t>(id >> 8);
    *channel = static_cast<std::uint8_t>(id & 0xFF);
    return true;
}

bool ImagerHID::GetPifChannelAddress(std::int32_t list, std::uint8_t index, std::uint8_t* device,
                                     std::uint8_t* channel) {
    // Either output pointer may be null; on an extended interface an out-of-range index reports
    // device 0, channel 0.
    std::uint8_t d = 0, c = 0;
    const bool ok = channelAddress(list, index, &d, &c);
    if (device) {
        *device = d;
    }
    if (channel) {
        *channel = c;
    }
    return ok;
}

void ImagerHID::GetPifIn(std::uint16_t* value, std::uint8_t chan) {
    // A channel beyond the sized array leaves *value unchanged and sends nothing.
    if (!value || chan >= aiValues.size()) {
        return;
    }
    hid.GetPifAI(&aiValues[chan], chan);
    // The raw reading stays in aiValues; the scaled value is clamped to 0..1100. Example: raw 500,
    // gain 0.5, offset 10 gives 260.
    const float v = aiValues[chan] * pifInGain[chan] + pifInOffset[chan];
    *value = clampTo<std::uint16_t>(v, 0.0f, 1100.0f);
}

std::uint16_t ImagerHID::scaleOut(std::uint8_t chan, float value) const {
    // Output scaling onto the DAC range 0..1023: gain 2, offset 0 and value 600 give 1200, clamped
    // to 1023.
    return clampTo<std::uint16_t>(getPifOutGain(chan) * value + getPifOutOffset(chan), 0.0f,
                                  1023.0f);
}

void ImagerHID::sendAnalogOut(std::uint8_t chan) {
    // Callers bound chan by aoValues first; extended interfaces are addressed by device and
    // channel, the others by index.
    if (pifType() == kPifTypeExtended) {
        std::uint8_t d = 0, c = 0;
        channelAddress(2, chan, &d, &c);
        hid.SetPifAO(aoValues[chan], d, c);
    } else {
        hid.SetPif(&aoValues[chan], chan);
    }
}

void ImagerHID::sendDigitalOut(std::uint8_t chan) {
    // Digital outputs are always addressed through the lists, so callers only send them on
    // extended interfaces.
    std::uint8_t d = 0, c = 0;
    channelAddress(3, chan, &d, &c);
    hid.SetPifDO(doStates[chan] != 0, d, c);
}

void ImagerHID::SetPifOut(std::uint16_t value, std::uint8_t chan) {
    if (chan >= aoValues.size()) {
        return;
    }
    // The scaled value is stored even while outputs are held, so releasing the hold sends the
    // latest one.
    aoValues[chan] = scaleOut(chan, value);
    if (!outputsHeld) {
        sendAnalogOut(chan);
    }
}

void ImagerHID::SetPifDigitalOut(std::uint8_t value, std::uint8_t chan) {
    if (chan >= doStates.size()) {
        return;
    }
    doStates[chan] = value;
    // Stored on every interface but sent only on extended ones.
    if (!outputsHeld && pifType() == kPifTypeExtended) {
        sendDigitalOut(chan);
    }
}

void ImagerHID::HoldPifOutputs(bool hold) {
    // Holding sends nothing; releasing sends each analog output's current value once, and each
    // digital one on extended interfaces. Repeating the current state does nothing.
    if (hold == outputsHeld) {
        return;
    }
    outputsHeld = hold;
    if (hold) {
        return;
    }
    for (std::size_t i = 0; i < aoValues.size(); ++i) {
        sendAnalogOut(static_cast<std::uint8_t>(i));
    }
    if (pifType() == kPifTypeExtended) {
        for (std::size_t i = 0; i < doStates.size(); ++i) {
            sendDigitalOut(static_cast<std::uint8_t>(i));
        }
    }
}

void ImagerHID::FailSafe(bool on) {
    // Only types above 1 take the fail-safe command.
    if (pifType() > 1) {
        hid.FailSafe(on);
    }
}

std::int32_t ImagerHID::GetPIFInMode(std::uint8_t chan) {
    return chan < aiModes.size() ? static_cast<std::int32_t>(aiModes[chan]) : 0;
}

void ImagerHID::SetPIFInMode(std::int32_t mode, std::uint8_t chan) {
    if (chan >= aiModes.size()) {
        return;
    }
    aiModes[chan] = static_cast<std::uint32_t>(mode);
    // The stored mode is kept as given, but only mode 1 goes out as 1; every other mode is sent as
    // 0. The flag source is recomputed afterwards.
    const std::uint8_t sent = mode == 1 ? 1 : 0;
    if (pifType() == kPifTypeExtended) {
        std::uint8_t d = 0, c = 0;
        channelAddress(0, chan, &d, &c);
        hid.SetPifAIModeEx(sent, d, c);
    } else {
        hid.SetPifAIMode(sent, chan);
    }
    CheckFlagSource();
}

std::int32_t ImagerHID::GetPIFInDigitalMode(std::uint8_t chan) {
    return chan < diModes.size() ? static_cast<std::int32_t>(diModes[chan]) : 0;
}

void ImagerHID::SetPIFInDigitalMode(std::int32_t mode, std::uint8_t chan) {
    if (chan >= diModes.size()) {
        return;
    }
    diModes[chan] = static_cast<std::uint32_t>(mode);
    const std::uint8_t sent = mode == 1 ? 1 : 0;
    if (pifType() == kPifTypeExtended) {
        std::uint8_t d = 0, c = 0;
        channelAddress(1, chan, &d, &c);
        hid.SetPifDIModeEx(sent, d, c);
    } else {
        // The non-extended digital-input mode command carries no channel.
        hid.SetPifDIMode(sent);
    }
    CheckFlagSource();
}

std::int32_t ImagerHID::GetPIFOutMode(std::uint8_t chan) {
    return chan < aoModes.size() ? static_cast<std::int32_t>(aoModes[chan]) : 0;
}

void ImagerHID::SetPIFOutMode(std::int32_t mode, std::uint8_t chan) {
    if (chan >= aoModes.size()) {
        return;
    }
    aoModes[chan] = static_cast<std::uint32_t>(mode);
    if (pifType() == kPifTypeExtended) {
        std::uint8_t d = 0, c = 0;
        channelAddress(2, chan, &d, &c);
        hid.SetPifAOModeEx(static_cast<std::uint8_t>(mode), d, c);
    } else {
        hid.SetPifAOMode(static_cast<std::uint8_t>(mode), chan);
    }
}

void ImagerHID::SetPIFOutOutputMode(std::int32_t mode, std::uint8_t chan) {
    if (chan >= aoOutputModes.size()) {
        return;
    }
    aoOutputModes[chan] = static_cast<std::uint32_t>(mode);
    if (pifType() == kPifTypeExtended) {
        std::uint8_t d = 0, c = 0;
        channelAddress(2, chan, &d, &c);
        // Mode 1 goes out as 0 and every other mode as 2; on non-extended interfaces the mode is
        // only stored.
        hid.SetPifAOOutputModeEx(mode == 1 ? 0 : 2, d, c);
    }
}

void ImagerHID::SetPIFOutDigitalMode(std::int32_t mode, std::uint8_t chan) {
    if (chan >= doModes.size()) {
        return;
    }
    doModes[chan] = static_cast<std::uint32_t>(mode);
    if (pifType() == kPifTypeExtended) {
        std::uint8_t d = 0, c = 0;
        channelAddress(3, chan, &d, &c);
        hid.SetPifDOModeEx(static_cast<std::uint8_t>(mode), d, c);
    }
}

std::uint16_t ImagerHID::GetPIFInFlagThreshold() {
    return aiFlagThreshold;
}

std::int32_t ImagerHID::SetPIFInFlagThreshold(std::uint16_t threshold) {
    // Capped at 1010 before it is stored and sent.
    aiFlagThreshold = std::min<std::uint16_t>(threshold, 1010);
    return hid.SetPifAIFlagThreshold(aiFlagThreshold);
}

bool ImagerHID::GetPIFInFlagOpenIfLower() {
    return aiFlagOpenIfLower != 0;
}

std::int32_t ImagerHID::SetPIFInFlagOpenIfLower(bool lower) {
    aiFlagOpenIfLower = lower ? 1 : 0;
    return hid.SetPifAIFlagOpenIfLower(lower);
}

bool ImagerHID::acceptsLevelChannel(std::int16_t chan) const {
    // Channel 0 always, also before the interface is known (its scaling then neutral); other
    // channels only on interfaces with several outputs.
    if (chan == 0) {
        return true;
    }
    // Negative channels, and channels past the sized output array, are refused even when the type
    // is above 1.
    return chan > 0 && static_cast<std::size_t>(chan) < aoValues.size() && pifType() > 1;
}

// Stores the DAC value in the given member before sending it through the member-function pointer,
// so getLevel can convert the stored value back.
void ImagerHID::setLevel(std::uint16_t& level, std::uint16_t value, std::int16_t chan,
                         std::int32_t (HIDDevice::*send)(std::uint16_t*)) {
    if (!acceptsLevelChannel(chan)) {
        return;
    }
    level = scaleOut(static_cast<std::uint8_t>(chan), value);
    (hid.*send)(&level);
}

// Inverts scaleOut on the stored DAC value, clamped to 0..1100; a zero gain yields 0 instead of a
// division. Since the stored value was clamped, a level of 600 with gain 2 was kept as 1023 and
// reads back as 511.
void ImagerHID::getLevel(std::uint16_t level, std::uint16_t* value, std::int16_t chan) const {
    if (!value || !acceptsLevelChannel(chan)) {
        return;
    }
    const auto c = static_cast<std::uint8_t>(chan);
    const float gain = getPifOutGain(c);
    if (gain == 0.0f) {
        *value = 0;
        return;
    }
    *value = clampTo<std::uint16_t>((level - getPifOutOffset(c)) / gain, 0.0f, 1100.0f);
}

void ImagerHID::SetPIFOutFlagOpen(std::uint16_t value, std::int16_t chan) {
    setLevel(levelFlagOpen, value, chan, &HIDDevice::SetPifAOFlagOpen);
}
void ImagerHID::GetPIFOutFlagOpen(std::uint16_t* value, std::int16_t chan) {
    getLevel(levelFlagOpen, value, chan);
}
void ImagerHID::SetPIFOutFlagClosed(std::uint16_t value, std::int16_t chan) {
    setLevel(levelFlagClosed, value, chan, &HIDDevice::SetPifAOFlagClosed);
}
void ImagerHID::GetPIFOutFlagClosed(std::uint16_t* value, std::int16_t chan) {
    getLevel(levelFlagClosed, value, chan);
}
void ImagerHID::SetPIFOutFlagMoving(std::uint16_t value, std::int16_t chan) {
    setLevel(levelFlagMoving, value, chan, &HIDDevice::SetPifAOFlagMoving);
}
void ImagerHID::GetPIFOutFlagMoving(std::uint16_t* value, std::int16_t chan) {
    getLevel(levelFlagMoving, value, chan);
}
void ImagerHID::SetPIFOutFrameSync(std::uint16_t value, std::int16_t chan) {
    setLevel(levelFrameSync, value, chan, &HIDDevice::SetPifAOFrameSync);
}
void ImagerHID::GetPIFOutFrameSync(std::uint16_t* value, std::int16_t chan) {
    getLevel(levelFrameSync, value, chan);
}

void ImagerHID::SetPIFOutSamplePointTable(std::int32_t* points, std::int32_t count, double factor,
                                          double offset, bool percent, std::int16_t chan) {
    // Nothing is sent for a null table, a count of 0 or less, or a channel outside the sized
    // outputs.
    if (!points || count <= 0 || chan < 0 || static_cast<std::size_t>(chan) >= aoValues.size()) {
        return;
    }
    std::vector<std::int16_t> table(static_cast<std::size_t>(count) * 2);
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(count));
    // Gain and offset are indexed directly; the check above bounds chan by aoValues.
    const float gain = pifOutGain[chan], off = pifOutOffset[chan];
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint32_t p = static_cast<std::uint32_t>(points[i]);
        const std::uint16_t key = static_cast<std::uint16_t>(p & 0xFFFF);
        const double r = static_cast<double>(p >> 16);
        // Each point packs a key in its low 16 bits and a reading in its high 16. Example: reading
        // 1100, not percent, factor 1, offset 0 gives (1100-1000)*0.1 = 10; with gain 2 and offset
        // 0 the DAC value is 20, sent as the pair (key, 20).
        double value = (percent ? r * 0.01 : (r - 1000.0) * 0.1) * factor + offset;
        value = std::min(std::max(value, 0.0), 1024.0);
        const std::uint16_t dac =
            clampTo<std::uint16_t>(static_cast<float>(gain * value + off), 0.0f, 1023.0f);
        table[2 * i] = static_cast<std::int16_t>(key);
        table[2 * i + 1] = static_cast<std::int16_t>(dac);
        packed[i] = key | (static_cast<std::uint32_t>(dac) << 16);
    }
    // An unchanged table is not sent again; the comparison is on key/DAC pairs, so different
    // inputs that map to the same DAC values count as unchanged.
    if (packed == lastSampleTable) {
        return;
    }
    hid.SetPifAOSamplePointTable(table.data(), count);
    lastSampleTable = std::move(packed);
}

bool ImagerHID::GetPIFInDigitalFlagLowActive() {
    return diFlagLowActive != 0;
}

std::int32_t ImagerHID::SetPIFInDigitalFlagLowActive(bool lowActive) {
    diFlagLowActive = lowActive ? 1 : 0;
    return hid.SetPifDIFlagLowActive(lowActive);
}

std::uint16_t ImagerHID::GetPIFInThreshold() {
    return pifInThreshold;
}

std::uint16_t ImagerHID::SetPIFInThreshold(std::uint16_t threshold) {
    // Only stored locally, capped at 1010; nothing is sent and the stored value is returned.
    pifInThreshold = std::min<std::uint16_t>(threshold, 1010);
    return pifInThreshold;
}

bool ImagerHID::GetPIFInDigitalLowActive() {
    return diLowActive != 0;
}

void ImagerHID::SetPIFInDigitalLowActive(bool lowActive) {
    // Local only; no command goes to the camera.
    diLowActive = lowActive ? 1 : 0;
}

std::int32_t ImagerHID::GetPifType() {
    return pifType();
}

std::uint8_t ImagerHID::GetPifInfoFlag() {
    return pifInfo ? pifInfo->infoFlag : 0;
}

bool ImagerHID::GetChecksumValid() {
    return checksumValid;
}

// The first digital input in mode 1 gives its 1-based index; failing that, the first analog input
// in mode 1 gives its negated 1-based index; otherwise 0. Example: digital modes {0,1} give 2;
// with none set, analog modes {0,0,1} give -3. Digital inputs win over analog ones.
std::int32_t ImagerHID::CheckFlagSource() {
    std::int32_t source = 0;
    for (std::size_t i = 0; i < diModes.size(); ++i) {
        if (diModes[i] == 1) {
            source = static_cast<std::int32_t>(i) + 1;
            break;
        }
    }
    if (source == 0) {
        for (std::size_t i = 0; i < aiModes.size(); ++i) {
            if (aiModes[i] == 1) {
                source = -1 - static_cast<std::int32_t>(i);
                break;
            }
        }
    }
    flagSource = source;
    return source;
}

// ---- chip heating, flag, trims -------------------------------------------------------------

float ImagerHID::limitTec(float t) const {
    return std::min(std::max(t, tecMinTemperature), tecMaxTemperature);
}

void ImagerHID::SetTempTec(float degC) {
    // tempTec keeps the requested value only until SetTec_A replaces it with the clamped,
    // reconverted one. With the defaults, 25 degrees gives (294.5-25)*13.055 = 3518.3, sent as
    // 3518, which reads back as about 25.02.
    tempTec = degC;
    const float c = limitTec(degC);
    SetTec_A(clampTo<std::uint16_t>((tecOffset - c) * tecGain, 0.0f, 65535.0f));
}

void ImagerHID::GetTempTec(float* degC) {
    if (degC) {
        *degC = tempTec;
    }
}

void ImagerHID::SetTec_A(std::uint16_t value) {
    // Like the other register setters here, it pauses 10 ms before sending; the command's result
    // is not checked, and tempTec is derived from the raw value and then limited.
    state.tecA = value;
    sleepMs(10);
    hid.SetTec_A(value);
    tempTec = tecGain == 0.0f ? 0.0f : limitTec(tecOffset - value / tecGain);
}

void ImagerHID::GetTec_A(std::uint16_t* value) {
    if (value) {
        *value = state.tecA;
    }
}

std::int32_t ImagerHID::SetTec_B(std::uint16_t value) {
    state.tecB = value;
    sleepMs(10);
    return hid.SetTec_B(value);
}
void ImagerHID::GetTec_B(std::uint16_t* value) {
    if (value) {
        *value = state.tecB;
    }
}
std::int32_t ImagerHID::SetTec_C(std::uint16_t value) {
    state.tecC = value;
    sleepMs(10);
    return hid.SetTec_C(value);
}
void ImagerHID::GetTec_C(std::uint16_t* value) {
    if (value) {
        *value = state.tecC;
    }
}
std::int32_t ImagerHID::SetTec_D(std::uint16_t value) {
    state.tecD = value;
    sleepMs(10);
    return hid.SetTec_D(value);
}
void ImagerHID::GetTec_D(std::uint16_t* value) {
    if (value) {
        *value = state.tecD;
    }
}

std::int32_t ImagerHID::SetTecEnable(bool on) {
    tecEnable = on;
    sleepMs(10);
    return hid.SetTecCtl(on);
}

void ImagerHID::GetTecEnable(bool* on) {
    if (on) {
        *on = tecEnable;
    }
}

std::int32_t ImagerHID::GetFlag(std::int32_t* stateOut) {
    // Reports the last state set through SetFlag; the camera is not asked.
    const std::int32_t s = flagClosed ? 1 : 0;
    if (stateOut) {
        *stateOut = s;
    }
    return s;
}

std::int32_t ImagerHID::SetFlag(bool closed) {
    lastFlagArgument = closed ? 1 : 0;
    flagClosed = closed;
    return hid.SetFlag(closed);
}

std::int32_t ImagerHID::SetFlagCycle(std::uint16_t cycles) {
    // The count is passed through a pointer to this local copy.
    return hid.SteuerFlagCycle(&cycles);
}

void ImagerHID::SetSkim(std::uint16_t value) {
    // Skipped when equal to the cached value; the cache is updated whatever the send returns. Both
    // skim setters share the cache and differ only in the flag passed on.
    if (value == state.skim) {
        return;
    }
    state.skim = value;
    sleepMs(10);
    hid.SetSkimFlex(value, false);
}

void ImagerHID::SetSkim_Ext(std::uint16_t value) {
    if (value == state.skim) {
        return;
    }
    state.skim = value;
    sleepMs(10);
    hid.SetSkimFlex(value, true);
}

void ImagerHID::GetSkim(std::uint16_t* value) {
    if (value) {
        *value = state.skim;
    }
}
void ImagerHID::SetSkim_Adjust(std::uint16_t value) {
    // The adjust values are only stored; nothing is sent.
    state.skimAdjust = value;
}
void ImagerHID::GetSkim_Adjust(std::uint16_t* value) {
    if (value) {
        *value = state.skimAdjust;
    }
}

void ImagerHID::SetFid(std::uint16_t value) {
    if (value == state.fid) {
        return;
    }
    state.fid = value;
    sleepMs(10);
    hid.SetFidFlex(value, false);
}

void ImagerHID::SetFid_Ext(std::uint16_t value) {
    if (value == state.fid) {
        return;
    }
    state.fid = value;
    sleepMs(10);
    hid.SetFidFlex(value, true);
}

void ImagerHID::GetFid(std::uint16_t* value) {
    if (value) {
        *value = state.fid;
    }
}
void ImagerHID::SetFid_Adjust(std::uint16_t value) {
    state.fidAdjust = value;
}
void ImagerHID::GetFid_Adjust(std::uint16_t* value) {
    if (value) {
        *value = state.fidAdjust;
    }
}

std::int32_t ImagerHID::SetBiasEnable(bool on) {
    // Class 8 devices return 8 without storing or sending anything; the laser setter does the
    // same.
    if (isDeviceClass8()) {
        return 8;
    }
    biasEnable = on;
    sleepMs(10);
    return hid.EnableBias(on);
}

void ImagerHID::GetBiasEnable(bool* on) {
    if (on) {
        *on = biasEnable;
    }
}

std::int32_t ImagerHID::SetPowerEnable(bool on) {
    // No pause before the power command, unlike the register setters.
    powerEnable = on;
    return hid.SetPwrCtl(on);
}

void ImagerHID::GetPowerEnable(bool* on) {
    if (on) {
        *on = powerEnable;
    }
}

void ImagerHID::GetAntiFlicker(bool* on) {
    if (on) {
        *on = antiFlicker;
    }
}

std::int32_t ImagerHID::SetAntiFlicker(bool on) {
    antiFlicker = on;
    return static_cast<std::int32_t>(hid.SetAntiFlicker(on));
}

std::int32_t ImagerHID::SetClippedFormatPosition(std::uint16_t x, std::uint16_t y) {
    clipX = x;
    clipY = y;
    return hid.SetClippedFormatPosition(x, y);
}

void ImagerHID::GetClippedFormatPosition(std::uint16_t* x, std::uint16_t* y) {
    if (x) {
        *x = clipX;
    }
    if (y) {
        *y = clipY;
    }
}

std::int32_t ImagerHID::SetLaserEnable(bool on) {
    if (isDeviceClass8()) {
        return 8;
    }
    laserEnable = on;
    return hid.SetLaserCtl(on);
}

void ImagerHID::GetLaserEnable(bool* on) {
    if (on) {
        *on = laserEnable;
    }
}

// ---- temperatures, focus, flash ------------------------------------------------------------

std::int32_t ImagerHID::GetTempChip(float* degC) {
    // Starts at -100 so that a failed query yields -100 run through the trims; the output is
    // written whatever the result code. Only the chip temperature has a gain as well as an offset.
    float t = -100.0f;
    const std::int32_t r = hid.GetTchip(&t);
    if (degC) {
        *degC = t * chipGain + chipOffset;
    }
    return r;
}

std::int32_t ImagerHID::GetTempBox(float* degC) {
    float t = -100.0f;
    const std::int32_t r = hid.GetTBox(&t);
    if (degC) {
        *degC = t + boxOffset;
    }
    return r;
}

std::int32_t ImagerHID::GetTempFlag(float* degC) {
    float t = -100.0f;
    const std::int32_t r = hid.GetTFlag(&t);
    if (degC) {
        *degC = t + flagOffset;
    }
    return r;
}

std::int32_t ImagerHID::GetTempOptics(float* degC) {
    float t = -100.0f;
    const std::int32_t r = hid.GetTOptics(&t);
    if (degC) {
        *degC = t + opticsOffset;
    }
    return r;
}

void ImagerHID::GetFocusmotorRange(std::uint16_t* first, std::uint16_t* second) {
    // Queried while both cached ends are 0 (reset zeroes them), so a camera that answers 0 and 0
    // is asked on every call.
    if (focusRangeFirst == 0 && focusRangeSecond == 0) {
        hid.GetFocusmotorRange(&focusRangeFirst, &focusRangeSecond);
    }
    if (first) {
        *first = focusRangeFirst;
    }
    if (second) {
        *second = focusRangeSecond;
    }
}

std::int32_t ImagerHID::GetFocusmotorPos(std::uint16_t* position) {
    std::uint16_t p = 0;
    const std::int32_t r = hid.GetFocusmotorPos(&p);
    if (position) {
        *position = p;
    }
    return r;
}

std::int32_t ImagerHID::QueryFlashMemory(std::uint32_t address) {
    return hid.QueryFlashMemory(address);
}

std::int32_t ImagerHID::FirmwareRead(std::uint8_t* data, std::uint16_t length) {
    return hid.FirmwareRead(data, length);
}

std::int32_t ImagerHID::FirmwareWrite(std::uint8_t* data, std::uint16_t length) {
    return hid.FirmwareWrite(data, length);
}

void ImagerHID::ControlJTAGPort(std::uint8_t* command, std::uint8_t* data, std::uint8_t noAnswer,
                                std::uint16_t bitCount, std::uint8_t mode) {
    hid.ControlJTAGPort(command, data, noAnswer, bitCount, mode);
}

bool ImagerHID::MCSFirmwareCheck(std::uint8_t* image, std::int32_t length) {
    return hid.MCSFirmwareCheck(image, length);
}

bool ImagerHID::MCSFirmwareWrite(std::uint8_t* image, std::int32_t length) {
    return hid.MCSFirmwareWrite(image, length);
}

std::int32_t ImagerHID::SetTCPIPConfig(std::uint32_t address, std::uint32_t mask,
                                       std::uint32_t gateway) {
    return hid.SetTCPIPConfig(address, mask, gateway);
}

std::int32_t ImagerHID::GetTCPIPConfig(std::uint32_t* address, std::uint32_t* mask,
                                       std::uint32_t* gateway) {
    return hid.GetTCPIPConfig(address, mask, gateway);
}

// ---- autonomous mode and deferred jobs -----------------------------------------------------

std::int32_t ImagerHID::ConfigAutonomousPifAO_ForMeasureArea(tagAutonomousPifAOConfig* cfg) {
    if (!cfg) {
        return -1;
    }
    // Fills in the device and channel for the configured analog output; on non-extended interfaces
    // this is device 0 and the index itself.
    channelAddress(2, cfg->aoIndex, &cfg->device, &cfg->channel);
    return hid.ConfigAutonomousPifAO_ForMeasureArea(cfg);
}

std::int32_t ImagerHID::ConfigAutonomousPifAO_ForAlarm(tagAutonomousPifAOConfig* cfg) {
    if (!cfg) {
        return -1;
    }
    channelAddress(2, cfg->aoIndex, &cfg->device, &cfg->channel);
    return hid.ConfigAutonomousPifAO_ForAlarm(cfg);
}

std::int32_t ImagerHID::ConfigAutonomousPifAO_ForTInt(tagAutonomousPifAOConfig* cfg) {
    if (!cfg) {
        return -1;
    }
    channelAddress(2, cfg->aoIndex, &cfg->device, &cfg->channel);
    return hid.ConfigAutonomousPifAO_ForTInt(cfg);
}

void ImagerHID::queueJob(std::uint16_t type, std::uint16_t index, std::uint32_t delayMs,
                         const std::uint8_t* head, std::size_t headLength,
                         const std::vector<std::pair<const void*, std::size_t>>& tails) {
    // The record comes first, each array after it at an offset its elements may sit on.
    std::size_t length = headLength;
    // Example with 4-byte float alignment: a 30-byte head and tails of 10 and 8 bytes lay out as
    // 30 rounded to 32, plus 10 is 42, rounded to 44, plus 8 gives 52 bytes.
    for (const auto& t : tails) {
        length = alignUp(length, alignof(float)) + t.second;
    }
    std::lock_guard<std::mutex> lock(jobMutex);
    DeferredJob job;
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        // One pending job per type and index: a newer configuration replaces an older one that was
        // not yet sent, and moves to the back with a fresh deadline and no tries.
        if (it->type == type && it->index == index) {
            job = std::move(*it);
            jobs.erase(it);
            break;
        }
    }
    job.type = type;
    job.index = index;
    job.tries = 0;
    job.deadline = platform::clock().tickMs() + delayMs;
    job.buffer.assign(length, 0);
    std::memcpy(job.buffer.data(), head, headLength);
    std::size_t pos = headLength;
    for (const auto& t : tails) {
        pos = alignUp(pos, alignof(float));
        // A null tail leaves its bytes zeroed.
        if (t.first) {
            std::memcpy(job.buffer.data() + pos, t.first, t.second);
        }
        pos += t.second;
    }
    jobs.push_back(std::move(job));
}

std::int32_t ImagerHID::ConfigAutonomousSettings(tagAutonomousSettings* settings) {
    if (!settings) {
        return -1;
    }
    queueJob(DeferredJob::AutonomousSettings, 0, kConfigDelayMs,
             reinterpret_cast<const std::uint8_t*>(settings), sizeof(*settings), {});
    return 0;
}

std::int32_t ImagerHID::ConfigAutonomousMeasureArea(tagAutonomousAreaConfig* area) {
    if (!area) {
        return -1;
    }
    queueJob(DeferredJob::MeasureArea, area->areaIndex, kConfigDelayMs,
             reinterpret_cast<const std::uint8_t*>(area), sizeof(*area),
             {{area->pixelMask, area->pixelCount}});
    return 0;
}

std::int32_t ImagerHID::ConfigAutonomousCalculatedArea(tagAutonomousAreaConfig* area) {
    if (!area) {
        return -1;
    }
    // Negative counts count as 0; flags take one byte each.
    const std::size_t entries = std::max<std::int16_t>(area->entryCount, 0);
    const std::size_t values = std::max<std::int16_t>(area->valueCount, 0);
    const std::size_t flags = std::max<std::int16_t>(area->flagCount, 0);
    queueJob(DeferredJob::CalculatedArea, area->areaIndex, kConfigDelayMs,
             reinterpret_cast<const std::uint8_t*>(area), sizeof(*area),
             {{area->entries, entries * sizeof(std::uint16_t)},
              {area->values, values * sizeof(float)},
              {area->flags, flags}});
    return 0;
}

void ImagerHID::SetFocusmotorPos(std::uint16_t position) {
    // Queued with no delay, but a job is never due on the very tick of its deadline, so it goes
    // out on the first pass after the tick moves on.
    queueJob(DeferredJob::FocusPosition, 0, 0, reinterpret_cast<const std::uint8_t*>(&position),
             sizeof(position), {});
}

// Rebuilds the record from the job's bytes and repoints its array members into the same buffer, at
// the offsets queueJob laid out, so they stay valid only while job.buffer lives. Unknown types
// count as sent.
std::int32_t ImagerHID::sendJob(HIDDevice& hid, DeferredJob& job) {
    std::uint8_t* base = job.buffer.data();
    switch (job.type) {
        case DeferredJob::MeasureArea: {
            tagAutonomousAreaConfig area;
            std::memcpy(&area, base, sizeof(area));
            area.pixelMask = base + alignUp(sizeof(area), alignof(float));
            return hid.ConfigAutonomousMeasureArea(&area);
        }
        case DeferredJob::CalculatedArea: {
            tagAutonomousAreaConfig area;
            std::memcpy(&area, base, sizeof(area));
            std::size_t pos = alignUp(sizeof(area), alignof(float));
            area.entries = reinterpret_cast<std::uint16_t*>(base + pos);
            // Each array starts at the aligned end of the one before, mirroring queueJob.
            pos = alignUp(pos + std::max<std::int16_t>(area.entryCount, 0) * sizeof(std::uint16_t),
                          alignof(float));
            area.values = reinterpret_cast<float*>(base + pos);
            pos = alignUp(pos + std::max<std::int16_t>(area.valueCount, 0) * sizeof(float),
                          alignof(float));
            area.flags = base + pos;
            return hid.ConfigAutonomousCalculatedArea(&area);
        }
        case DeferredJob::FocusPosition: {
            std::uint16_t position = 0;
            std::memcpy(&position, base, sizeof(position));
            return hid.SetFocusmotorPos(position);
        }
        case DeferredJob::AutonomousSettings: {
            tagAutonomousSettings settings;
            std::memcpy(&settings, base, sizeof(settings));
            return hid.ConfigAutonomousSettings(&settings);
        }
        default:
            return 0;
    }
}

// Returns the number of jobs that were due and sent at least once, successful or not.
std::int32_t ImagerHID::ProcessDeferredCommands() {
    // Due jobs leave the queue under the lock and are sent outside it, so a job queued
    // meanwhile never touches a buffer being sent. A queue busy with queuing is skipped.
    std::list<DeferredJob> due;
    {
        // A try-lock, so the frame thread never waits behind a thread that is queuing; a skipped
        // pass leaves the jobs for the next call.
        std::unique_lock<std::mutex> lock(jobMutex, std::try_to_lock);
        if (!lock.owns_lock() || jobs.empty()) {
            return 0;
        }
        const std::uint32_t now = platform::clock().tickMs();
        for (auto it = jobs.begin(); it != jobs.end();) {
            // Jobs with empty buffers are never due.
            const bool isDue =
                !it->buffer.empty() && now != it->deadline && platform::reached(now, it->deadline);
            auto next = std::next(it);
            if (isDue) {
                due.splice(due.end(), jobs, it);
            }
            it = next;
        }
    }
    const auto sent = static_cast<std::int32_t>(due.size());
    for (auto it = due.begin(); it != due.end();) {
        const auto job = it++;
        // A job is dropped after a successful send or after kJobTries failed ones; the dropped
        // jobs go with the local list.
        if (sendJob(hid, *job) == 0 || ++job->tries == kJobTries) {
            continue;
        }
        // A failed send goes again later, unless a newer change of the same thing was queued.
        std::lock_guard<std::mutex> lock(jobMutex);
        // A failed job goes back with a fresh delay only if no newer job of the same type and
        // index was queued meanwhile; otherwise the newer one wins and this one is dropped.
        if (std::none_of(jobs.begin(), jobs.end(), [&](const DeferredJob& j) {
                return j.type == job->type && j.index == job->index;
            })) {
            job->deadline = platform::clock().tickMs() + kConfigDelayMs;
            jobs.splice(jobs.end(), due, job);
        }
    }
    return sent;
}
