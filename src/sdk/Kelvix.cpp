// The imager (zol::Kelvix): initialisation, per-frame processing and flag automation, the
// handlers of the chain's callbacks and the settings. init and settings run on the
// application's thread; process and the handlers on the capture thread (or the worker).

#include "kelvix/Kelvix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <limits>
#include <vector>

#include "device/ImagerHID.h"
#include "device/PlaybackControlDevice.h"
#include "imgproc/Cali.h"
#include "imgproc/IRMeasurementField.h"
#include "imgproc/ImageProcessing.h"
#include "imgproc/TraceOp.h"
#include "kelvix/IRCalibrationManager.h"
#include "kelvix/SimpleXML.h"
#include "platform/Clock.h"
#include "platform/HResult.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "sdk/CallbackGuard.h"
#include "sdk/CameraSettings.h"
#include "sdk/FlagAutomation.h"
#include "sdk/FrameMutex.h"
#include "sdk/FrameThread.h"
#include "sdk/Log.h"
#include "sdk/RadiationLimits.h"
#include "sdk/kelvix_callback.h"

namespace zol {

namespace {

// The vendor and product ids that ImagerHID::Init is given together with the imager's serial when
// it opens the camera's control interface.
constexpr std::uint32_t kVendorId = 0x0403;
constexpr std::uint32_t kProductId = 0xDE37;
// Raw frames carry 16 bits per pixel: process sizes each frame as widthIn_ x heightIn_ x 2 bytes,
// and buildChain declares this bit count to the chain.
constexpr unsigned short kRawBitCount = 16;
// When the control device reports no short imager caps, limitOutputFramerate lowers the requested
// output rate to this many frames per second.
constexpr float kFramerateWithoutShortCaps = 9.0f;
// bounded keeps at most kPathCapacity - 1 = 259 characters, leaving room for the terminator.
constexpr std::size_t kPathCapacity = 260;
// Frame intervals are counted in 100 ns ticks, for example 10,000,000 / 50 Hz = 200,000 ticks per
// frame.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The temperature getters return this when the lock is refused, the imager is not initialised or
// there is no chain.
constexpr float kNoTemperature = -100.0f;
// getMetaData needs a caller buffer of at least this many bytes and always copies exactly this
// many.
constexpr int kMetaDataSize = 128;

// These values select the reading in chainTemperature; any value other than Box or Chip reads the
// flag temperature.
enum Temperature { Box, Chip, Flag };

using FrameLock = std::lock_guard<FrameMutex>;

// The imager lock for one operation. A callback of another imager that holds that imager's
// lock would wait here for a frame that waits, itself or through others, for the lock the
// callback holds: then the operation is refused with an ERROR and the lock is not taken.
class OperationLock {
  public:
    // lockUnlessCycle fills held with the name of the lock the calling thread already holds when
    // it refuses. Callers must test the object before they touch state the lock guards.
    OperationLock(FrameMutex& mutex, const char* operation) : mutex_(mutex) {
        std::string held;
        locked_ = mutex.lockUnlessCycle(held);
        if (!locked_) {
            const std::string self = mutex.name();
            KLOG_ERROR(operation << " of " << self << " refused: the calling thread holds the lock "
                                 << "of " << held << " (it runs a frame or callback of it), and "
                                 << "the frame of " << self << " in progress waits for that lock. "
                                 << "A callback never waits for a frame that waits on it: do not "
                                    "call into imagers whose callbacks call into yours");
        }
    }
    // The destructor unlocks only a lock this object took, so a refused operation never releases a
    // lock held by another thread.
    ~OperationLock() {
        if (locked_) {
            mutex_.unlock();
        }
    }
    // Copying is disabled, since a copy would unlock the same mutex a second time.
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;
    explicit operator bool() const { return locked_; }

  private:
    FrameMutex& mutex_;
    bool locked_;
};

// Replaced between two frames: the frame in progress keeps the old value until it ends. What
// the new one throws is reported afresh.
template <class T>
void replaceBetweenFrames(FrameMutex& frameMutex, CallbackGuard& guard, std::atomic<T>& slot,
                          T value, const char* operation) {
    // When the lock is refused, the slot keeps its old value and the guard is not rearmed; the
    // caller learns of this only through the ERROR line.
    OperationLock lock(frameMutex, operation);
    if (lock) {
        slot = value;
        guard.rearm();
    }
}

// A null text stays null. Otherwise the copy includes the terminator: L"abc" gives 4 wchar_t,
// owned by the returned pointer.
std::unique_ptr<wchar_t[]> copyWide(const wchar_t* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t n = std::wcslen(text);
    std::unique_ptr<wchar_t[]> copy(new wchar_t[n + 1]);
    std::wmemcpy(copy.get(), text, n + 1);
    return copy;
}

// The text cut to what a 260-character buffer with its terminator holds.
std::wstring bounded(const wchar_t* text) {
    // A null text becomes empty. A 300-character path is cut to its first 259 characters.
    std::wstring s = text != nullptr ? text : L"";
    if (s.size() >= kPathCapacity) {
        s.resize(kPathCapacity - 1);
    }
    return s;
}

// Process-interface configuration of the imager: digital input 0 in mode 3 with level byte 1,
// so a change of that input raises the chain's snapshot request.
std::vector<std::uint8_t> snapshotInputConfig() {
    // The record is one header followed by one entry, zero-filled, so every field not set below
    // stays 0. header.size is the byte count of the whole record, not of the header alone.
    std::vector<std::uint8_t> bytes(PifConfigRecord::kHeaderSize + PifConfigRecord::kEntrySize, 0);
    PifConfigRecord header{};
    header.size = static_cast<std::uint16_t>(bytes.size());
    header.digitalInputCount = 1;
    header.diLowActive = 1;
    // The header and the entry are copied into the byte vector; configureCamera later passes that
    // vector's data to the chain as a PifConfigRecord.
    std::memcpy(bytes.data(), &header, sizeof header);
    PifConfigEntry entry{};
    entry.mode = 3;
    std::memcpy(bytes.data() + PifConfigRecord::kHeaderSize, &entry, sizeof entry);
    return bytes;
}

// A claim of camera settings, refused with an ERROR naming both imagers' settings.
bool claim(const char* operation, const void* imager, unsigned index, std::uint32_t serial,
           const CameraSettings& settings, bool first) {
    // CameraSettingsRecord::claim writes a description of the conflicting imager's settings into
    // other when it refuses. first is true only for init's claim; the other callers pass false.
    std::string other;
    if (CameraSettingsRecord::claim(imager, index, serial, settings, first, other)) {
        return true;
    }
    KLOG_ERROR(operation << " of imager " << index << " of camera " << serial << " with "
                         << settings.text() << " refused: " << other
                         << ". A camera's filter id, skim and chip heating serve all its "
                            "imagers: use the same range and chip heating, or release that "
                            "imager first");
    return false;
}

}  // namespace

// The constructor takes the first free slot of kelvix_callback::instanceSlotUsed. The slot index
// selects this imager's entries in the kelvix_callback tables: user argument, table pointer and
// the per-slot callbacks handed to the chain.
Kelvix::Kelvix()
    : frameMutex_(std::make_unique<FrameMutex>()),
      guard_(std::make_unique<CallbackGuard>()),
      flags_(std::make_unique<FlagAutomation>()) {
    unsigned index = 0;
    while (index < kMaxInstances && kelvix_callback::instanceSlotUsed[index] != 0) {
        ++index;
    }
    // With all kMaxInstances slots in use, the process ends instead of throwing.
    if (index == kMaxInstances) {
        KLOG_ERROR("Maximum number of instances reached ... aborting");
        std::abort();
    }
    instanceIndex_ = index;
    kelvix_callback::instanceSlotUsed[index] = 1;
    // The lock's name appears in OperationLock's refusal messages; adoptParameters renames it to
    // include the serial.
    frameMutex_->setName("imager " + std::to_string(index));
}

Kelvix::~Kelvix() {
    // Aborting is chosen over returning, because freeMemory would delete the chain whose frame is
    // running on this stack.
    if (frame_thread::inFrameOf(this)) {
        // Its frame is still on the stack of this thread; the chain cannot go from under it.
        KLOG_ERROR("Imager of camera " << serial_
                                       << " destroyed from its own frame callback; destroy it "
                                          "from another thread. Ending the process.");
        std::abort();
    }
    // freeMemory runs first, so the chain's worker stops before this slot's table entry is cleared
    // and the slot is marked free for another imager.
    freeMemory();
    kelvix_callback::instanceTable[instanceIndex_].store(nullptr, std::memory_order_release);
    kelvix_callback::instanceSlotUsed[instanceIndex_] = 0;
}

// This returns true, after logging an ERROR, only when the calling thread is inside a frame of
// this very imager. init and reconnect use it because they rebuild the chain.
bool Kelvix::refusedInOwnFrame(const char* operation) const {
    if (!frame_thread::inFrameOf(this)) {
        return false;
    }
    KLOG_ERROR(operation << " of camera " << serial_
                         << " refused in its own frame callback: it rebuilds the chain that "
                            "runs the frame; call it from another thread");
    return true;
}

// This is the value process stored for the latest frame; every handler passes it on to the user's
// callbacks.
void* Kelvix::userArg() const {
    return kelvix_callback::instanceUserArg[instanceIndex_].load(std::memory_order_relaxed);
}

// Clearing initialised_ stops init from returning early. The input size and rate are zeroed before
// the old chain, device and buffers are freed and a full init runs again.
bool Kelvix::reconnect(IRDeviceParams* params, unsigned cameraRate, unsigned widthIn,
                       unsigned heightIn, bool useHID, unsigned short hwRev, unsigned short fwRev) {
    if (refusedInOwnFrame("reconnect")) {
        return false;
    }
    initialised_ = false;
    widthIn_ = 0;
    heightIn_ = 0;
    cameraFramerate_ = 0;
    freeMemory();
    return init(params, cameraRate, widthIn, heightIn, useHID, hwRev, fwRev);
}

// The configured calibration directory is pushed into the shared manager before asking it. The
// returned list is owned by the caller, which frees it with delete[] (see calibrationComplete).
wchar_t* Kelvix::checkCalibration() {
    IRCalibrationManager* manager = IRCalibrationManager::getInstance();
    if (caliPath_ != nullptr) {
        manager->setCalibrationDir(bounded(caliPath_.get()).c_str());
    }
    return manager->checkCalibration(serial_);
}

// The directories init works with: the configured ones, else the calibration manager's.
struct Kelvix::WorkingDirectories {
    // Both paths have passed through bounded, so they hold at most 259 characters.
    std::wstring formats;
    std::wstring calibration;
};

// Initialisation, step by step; the first step that fails logs its ERROR line and ends it.
bool Kelvix::init(IRDeviceParams* params, unsigned cameraRate, unsigned widthIn, unsigned heightIn,
                  bool useHID, unsigned short hwRev, unsigned short fwRev) {
    // An imager that is already initialised returns true without checking the new arguments;
    // reconnect is the way to apply other ones.
    if (initialised_) {
        return true;
    }
    if (refusedInOwnFrame("init")) {
        return false;
    }
    // Whatever an earlier, failed attempt built goes first.
    freeMemory();
    // An imager that does not start relies on no camera settings.
    struct Unclaim {
        const Kelvix* imager;
        // Any early return leaves initialised_ false, so the claim made by claimCameraSettings is
        // released. After a successful init the claim stays.
        ~Unclaim() {
            if (!imager->initialised_) {
                CameraSettingsRecord::release(imager);
            }
        }
    } unclaim{this};
    // The steps depend on their order. adoptParameters sets serial_, fov_ and the range used by
    // the later steps. The claim happens before the device is opened, and only with HID, so a
    // conflicting imager is refused before any hardware is touched. buildChain needs
    // controlDevice_.
    if (!argumentsValid(params, cameraRate, useHID, hwRev, fwRev)) {
        return false;
    }
    const WorkingDirectories dirs = takeDirectories(*params);
    if (!loadCalibrationDescription(dirs.calibration, params->serial)) {
        return false;
    }
    adoptParameters(*params, cameraRate, widthIn, heightIn);
    if (!selectTemperatureRange(*params) || !formatDefinitionsFound(dirs.formats) ||
        !calibrationComplete() || !determineFieldOfView(dirs.calibration) ||
        (useHID && !claimCameraSettings("init", tMin_, tMax_, true)) ||
        !openControlDevice(useHID, hwRev, fwRev) ||
        !buildChain(dirs, cameraRate, widthIn, heightIn)) {
        return false;
    }
    // The camera is configured only once the chain exists, since each step goes through the chain.
    configureCamera();
    // A failed query leaves F at 0: the range is then chosen without a frame rate and every
    // frame is passed on.
    outputFramerate_ = chain_->queryOutputFrequency(widthIn, heightIn, cameraRate);
    // outputFramerate_ is cast to 16 bits for the chain. A failure here leaves the chain built,
    // but initialised_ stays false.
    if (chain_->setTempRange(fov_, opticsText_.get(), static_cast<float>(tMin_),
                             static_cast<float>(tMax_),
                             static_cast<std::uint16_t>(outputFramerate_)) != 0) {
        KLOG_ERROR(
            "Error setting temperature range and frame rate. Check videoformatindex for "
            "validity.");
        return false;
    }
    // In bispectral mode the chain gets a visible source; buildChain has already registered this
    // slot's visible callbacks.
    if (bispectral_ != 0) {
        chain_->addVisibleSource();
    }
    // Flag state changes and snapshot requests reach this imager through the trampolines of its
    // own slot.
    chain_->setFlagStateCallback(kelvix_callback::flagState[instanceIndex_]);
    chain_->snapshotCallback = kelvix_callback::snapshotEvent[instanceIndex_];
    // This must follow queryOutputFrequency, because the output ratio is computed from
    // outputFramerate_.
    limitOutputFramerate();
    if (!initOperatorsAndTables()) {
        return false;
    }
    // Mode 2 is automatic flag correction. startFlag makes the first raw frame trigger a flag
    // cycle.
    chain_->setFlagCorrectionMode(2);  // automatic
    flags_->startFlag();               // the first raw frame triggers a flag
    // Chip heating is applied before the box, chip and flag temperatures are read, and these
    // readings are stored as the last flag's temperatures.
    applyChipHeating();
    FlagTemperatures last;
    chain_->getTempBox(&last.box);
    chain_->getTempChip(&last.chip);
    chain_->getTempFlag(&last.flag);
    flags_->setLastFlagTemperatures(last);
    flags_->setFirstFlagPending(true);
    // initialised_ is set last: until then process drops frames, and Unclaim sees false and
    // releases the claim.
    initialised_ = true;
    return true;
}

bool Kelvix::argumentsValid(const IRDeviceParams* params, unsigned cameraRate, bool useHID,
                            unsigned short hwRev, unsigned short fwRev) const {
    // A serial of 0 is treated the same as a missing parameter block.
    if (params == nullptr || params->serial == 0) {
        KLOG_ERROR("Uninitialized video device passed (serial = "
                   << (params != nullptr ? params->serial : 0) << ")");
        return false;
    }
    // Without HID, the playback device can report only the revisions it is given, so both must be
    // nonzero.
    if (!useHID && (hwRev == 0 || fwRev == 0)) {
        KLOG_ERROR("HWRev and FWRev must be passed, if HID is not used.");
        return false;
    }
    // A rate of 0 would divide by zero. A rate above 10,000,000 Hz gives an interval of 0 ticks,
    // for example 20,000,000 Hz gives 10,000,000 / 20,000,000 = 0.
    if (cameraRate == 0 || kTicksPerSecond / cameraRate == 0) {
        KLOG_ERROR("Invalid camera frame rate: " << cameraRate << " Hz");
        return false;
    }
    return true;
}

// The caller's strings are copied into formatsPath_ and caliPath_, so checkCalibration can reuse
// the calibration path later. A null path falls back on the manager's directory.
Kelvix::WorkingDirectories Kelvix::takeDirectories(const IRDeviceParams& params) {
    IRCalibrationManager* manager = IRCalibrationManager::getInstance();
    formatsPath_ = copyWide(params.formatsPath);
    caliPath_ = copyWide(params.caliPath);
    WorkingDirectories dirs;
    dirs.formats = bounded(formatsPath_ != nullptr ? formatsPath_.get() : manager->getFormatsDir());
    dirs.calibration =
        bounded(caliPath_ != nullptr ? caliPath_.get() : manager->getCalibrationDir());
    return dirs;
}

bool Kelvix::loadCalibrationDescription(const std::wstring& caliDir, std::uint32_t serial) {
    // A null result means the main calibration file could not be used. The ERROR names the
    // expected file, <dir>/Cali-<serial>.xml.
    calibration_ = Cali::acquire(caliDir.c_str(), static_cast<int>(serial));
    if (calibration_ == nullptr) {
        KLOG_ERROR("Main calibration file missing or inaccessible: " << platform::toNarrow(
                       caliDir + L"/Cali-" + std::to_wstring(static_cast<int>(serial)) + L".xml"));
        return false;
    }
    return true;
}

void Kelvix::adoptParameters(const IRDeviceParams& params, unsigned cameraRate, unsigned widthIn,
                             unsigned heightIn) {
    serial_ = params.serial;
    guard_->setSerial(serial_);
    frameMutex_->setName("imager " + std::to_string(instanceIndex_) + " of camera " +
                         std::to_string(serial_));
    fov_ = params.fov;
    tMin_ = params.tMin;
    tMax_ = params.tMax;
    framerate_ = params.framerate;
    videoFormatIndex_ = params.videoFormatIndex;
    bispectral_ = params.bispectral;
    average_ = params.average;
    flags_->setAutoFlag(params.autoFlag != 0);
    flags_->setIntervals(params.minInterval, params.maxInterval);
    pifMode_ = params.pifInMode;
    tChipMode_ = params.tChipMode;
    tChipFixedValue_ = params.tChipFixedValue;
    // Publishing this imager in its slot's table entry comes before the chain is built; the
    // destructor clears the entry.
    kelvix_callback::instanceTable[instanceIndex_].store(this, std::memory_order_release);
    // Each init resets emissivity and transmissivity to 1; initOperatorsAndTables hands these
    // values to the chain.
    emissivity_ = transmissivity_ = 1.0f;
    flags_->start(FlagTemperatures{});
    // These sizes stay 0 until the chain's frame-init callbacks report the output images.
    maxFramerate_ = 0.0f;
    width_ = 0;
    height_ = 0;
    visibleWidth_ = 0;
    visibleHeight_ = 0;
    cameraFramerate_ = cameraRate;
    widthIn_ = widthIn;
    heightIn_ = heightIn;
    KLOG_INFO("Init thermal imager with size: " << widthIn << "x" << heightIn << "@" << cameraRate
                                                << " Hz");
}

// Setting both tMin and tMax to 0 means no range was configured. The first range of the first
// optics is then taken, so a 0..0 range cannot be requested. The manager's directories are set
// from params for every imager sharing the manager.
bool Kelvix::selectTemperatureRange(IRDeviceParams& params) {
    IRCalibrationManager* manager = IRCalibrationManager::getInstance();
    if (params.caliPath != nullptr) {
        manager->setCalibrationDir(bounded(params.caliPath).c_str());
    }
    if (params.formatsPath != nullptr) {
        manager->setFormatsDir(bounded(params.formatsPath).c_str());
    }
    const std::vector<IROptics>* optics = manager->getAvailableOptics(serial_);

    opticsText_.reset();
    if (tMin_ == 0 && tMax_ == 0) {
        if (optics == nullptr || optics->empty() || optics->front().tempRanges.empty()) {
            KLOG_ERROR("No optics with a temperature range in the calibration of camera "
                       << serial_ << " and no range configured");
            return false;
        }
        const IROptics& first = optics->front();
        tMin_ = first.tempRanges.front().tMin;
        tMax_ = first.tempRanges.front().tMax;
        KLOG_DEBUG("No temperature range configuration specified. Setting default values tMin: "
                   << tMin_ << " , tMax: " << tMax_);
        if (params.opticsText == nullptr) {
            // The copy is released into the caller's parameter block, and the caller frees it.
            params.opticsText = copyWide(first.text.c_str()).release();  // the caller's now
        }
    }
    // opticsText_ keeps its own copy, so later setTempRange calls do not depend on the caller's
    // string.
    if (params.opticsText != nullptr) {
        opticsText_ = copyWide(params.opticsText);
    }
    return true;
}

// An empty directory falls back on <app data>/Imager. If the app-data folder cannot be found, the
// name stays empty and the file is looked up as plain Formats.def.
bool Kelvix::formatDefinitionsFound(const std::wstring& formatsDir) const {
    std::wstring formatsFile = formatsDir;
    if (formatsFile.empty()) {
        std::wstring appData;
        if (platform::appDataFolder(appData)) {
            formatsFile = bounded(platform::joinPath(appData, L"Imager").c_str());
        }
    }
    // The directory is created if needed; only the existence of Formats.def decides the result.
    platform::createDirectory(formatsFile);
    formatsFile = bounded(platform::joinPath(formatsFile, L"Formats.def").c_str());
    if (!platform::fileExists(formatsFile)) {
        KLOG_ERROR(
            "Formats.def file cannot be found. Check configuration of <formatspath> "
            "tag and existence of file.");
        return false;
    }
    return true;
}

bool Kelvix::calibrationComplete() {
    // A null list and an empty list both mean that no calibration file is missing.
    if (const std::unique_ptr<wchar_t[]> missing{checkCalibration()}) {
        const std::wstring list = missing.get();
        if (!list.empty()) {
            KLOG_ERROR("Missing calibration files " << platform::toNarrow(list));
            return false;
        }
    }
    return true;
}

bool Kelvix::determineFieldOfView(const std::wstring& caliDir) {
    // A field of view given in the parameters wins; only 0 triggers the lookup in the calibration
    // file.
    if (fov_ != 0) {
        return true;
    }
    SimpleXML xml;
    const std::wstring path = caliDir + L"/Cali-" + std::to_wstring(serial_) + L".xml";
    // The FOV value is read at CaliData/Temperature/Optics/OpticsDef. A missing node, a missing
    // value or a FOV of 0 all end in the ERROR below.
    if (xml.open(path.c_str(), L"CaliData") && xml.openNode(L"Temperature") &&
        xml.openNode(L"Optics") && xml.openNode(L"OpticsDef")) {
        int fov = 0;
        if (xml.getInt(L"FOV", &fov)) {
            fov_ = fov;
        }
    }
    if (fov_ == 0) {
        KLOG_ERROR("Unable to determine valid field of view");
        return false;
    }
    return true;
}

bool Kelvix::claimCameraSettings(const char* operation, int tMin, int tMax, bool first) {
    // The claimed settings combine the field of view, the range and this imager's chip heating
    // mode and fixed value.
    return claim(operation, this, instanceIndex_, serial_,
                 CameraSettings::of(fov_, tMin, tMax, tChipMode_, tChipFixedValue_), first);
}

bool Kelvix::openControlDevice(bool useHID, unsigned short hwRev, unsigned short fwRev) {
    controlDevice_.reset();
    if (!useHID) {
        // Frames come from a recording: the chain gets a device that knows the recorded
        // camera's identity instead of a camera.
        KLOG_DEBUG("Using playback control interface (HWRev " << hwRev << ", FWRev " << fwRev
                                                              << ")");
        controlDevice_ = std::make_unique<PlaybackControlDevice>(serial_, hwRev, fwRev);
        return true;
    }
    KLOG_DEBUG("Using HID control interface");
    auto hid = std::make_unique<ImagerHID>();
    bool sameDevice = false;
    const std::int32_t connected = hid->Init(kVendorId, kProductId, serial_, false, &sameDevice);
    hid->InitPif();
    // A nonzero result from Init means the camera's control interface was not opened, and
    // controlDevice_ stays empty.
    if (connected != 0) {
        KLOG_ERROR("udev device is NULL");
        return false;
    }
    controlDevice_ = std::move(hid);
    return true;
}

bool Kelvix::buildChain(const WorkingDirectories& dirs, unsigned cameraRate, unsigned widthIn,
                        unsigned heightIn) {
    // Identity, directories and this instance's frame callbacks.
    ImageProcessingConfig config;
    config.serial = serial_;
    platform::copyBounded(config.calibrationDirectory, std::size(config.calibrationDirectory),
                          dirs.calibration);
    // The table directory is the calibration directory as well.
    platform::copyBounded(config.tableDirectory, std::size(config.tableDirectory),
                          dirs.calibration);
    platform::copyBounded(config.formatsDirectory, std::size(config.formatsDirectory),
                          dirs.formats);
    const unsigned slot = instanceIndex_;
    // Each slot has its own callback entries, so the chain's calls reach this instance's handlers.
    config.initCallbacks[ImageProcessingConfig::kThermalSlot] =
        kelvix_callback::thermalFrameInit[slot];
    config.doneCallbacks[ImageProcessingConfig::kThermalSlot] = kelvix_callback::thermalFrame[slot];
    if (bispectral_ != 0) {
        config.initCallbacks[ImageProcessingConfig::kVisibleSlot] =
            kelvix_callback::visibleFrameInit[slot];
        config.doneCallbacks[ImageProcessingConfig::kVisibleSlot] =
            kelvix_callback::visibleFrame[slot];
    }

    chain_ = std::make_unique<ImageProcessing>();
    // The timestamp and frame number live in heap cells that the raw buffer record points to.
    // process writes them before each frame, and freeMemory frees the cells together with the
    // record.
    timestampCell_ = std::make_unique<std::int64_t>(0);
    frameNumberCell_ = std::make_unique<std::uint64_t>(0);
    rawBufferRecord_ = std::make_unique<RawBufferRecord>();
    rawBufferRecord_->timestamp = timestampCell_.get();
    rawBufferRecord_->frameNumber = frameNumberCell_.get();
    // maxFramerate_ starts at the camera rate and later sets the interval in initRawdataHeader.
    // The hardware interval is the period in seconds: 50 Hz gives 0.02.
    maxFramerate_ = static_cast<float>(cameraRate);
    hwInterval_ = 1.0f / static_cast<float>(cameraRate);
    FrameInitRecord raw{};
    raw.width = widthIn;
    raw.height = heightIn;
    raw.bitCount = kRawBitCount;
    // At 50 Hz this is 10,000,000 / 50 = 200,000 ticks.
    raw.avgTimePerFrame = kTicksPerSecond / cameraRate;
    KLOG_DEBUG("Frameconfig - width(in): "
               << widthIn << ", height(in): " << heightIn << ", interval: " << raw.avgTimePerFrame
               << ", max framerate: " << maxFramerate_ << ", HW interval: " << hwInterval_);

    if (chain_->init(controlDevice_.get(), &config, &raw, rawBufferRecord_.get(),
                     kelvix_callback::processExit[slot]) != 0) {
        return failChain("Error initializing image processing chain");
    }
    // Only a chain whose init succeeded is handed the imager's lock.
    chain_->setFrameLock(frameMutex_.get());
    return true;
}

void Kelvix::configureCamera() {
    chain_->applyTecCalibration();
    chain_->applySensorOffsets();
    // The vector lives until the end of this method, so the pointer given to configurePif stays
    // valid for that call.
    const std::vector<std::uint8_t> pif = snapshotInputConfig();
    chain_->configurePif(reinterpret_cast<const PifConfigRecord*>(pif.data()));
}

void Kelvix::limitOutputFramerate() {
    // Example: a requested 27 fps without short caps becomes 9.
    if (!controlDevice_->GetShortImagerCaps() && framerate_ > kFramerateWithoutShortCaps) {
        framerate_ = kFramerateWithoutShortCaps;
    }
    // The ratio is requested rate / output rate, clamped to 0..1. For example, 9 / 27 gives 0.33,
    // and 50 / 27 gives 1. With outputFramerate_ at 0 the ratio stays 1, and a requested rate of 0
    // or less gives 0.
    double ratio = 1.0;
    if (outputFramerate_ > 0) {
        ratio = static_cast<double>(framerate_) / outputFramerate_;
        ratio = ratio > 1.0 ? 1.0 : (ratio <= 0.0 ? 0.0 : ratio);
    }
    chain_->setOutputRate(ratio);
}

bool Kelvix::initOperatorsAndTables() {
    const HRESULT r = chain_->initOperators();
    // The calibration steps need the operators' frames; a chain that stopped earlier has none.
    HRESULT correction = E_FAIL;
    HRESULT table = E_FAIL;
    // initOperators's result is checked only after the calibration steps, so a chain that still
    // has a thermal output gets its correction data and table first.
    if (r == 0 || chain_->hasThermalOutput()) {
        correction = chain_->readCalibration();
        table = chain_->loadTemperatureTable();
        chain_->updateRadiationParameters(0, emissivity_, transmissivity_);
    }
    if (r != 0) {
        return failChain("Error initializing image processing chain");
    }
    // Without its correction data or its table every image would be wrong.
    if (FAILED(correction)) {
        return failChain(rangeFailure("Correction data").c_str());
    }
    if (FAILED(table)) {
        return failChain(rangeFailure("Temperature table").c_str());
    }
    // imageReady_ false holds back the frame callbacks until a measured image exists.
    // awaitingFlag_ makes that first image wait for a flag closing whenever the calibration has
    // flag cycles.
    imageReady_ = false;
    awaitingFlag_ = usesFlagOffsets();
    tableLoaded_ = true;
    return true;
}

void Kelvix::applyChipHeating() {
    // Mode 1 heats automatically through the chain. Mode 2 sets a fixed chip temperature on the
    // device. Every other value switches the chip heating off.
    if (tChipMode_ == 1) {
        chain_->setAutoChipHeating();
        KLOG_DEBUG("Automatic chip heating enabled");
    } else if (tChipMode_ == 2) {
        controlDevice_->SetTecEnable(true);
        controlDevice_->SetTempTec(tChipFixedValue_);
        KLOG_DEBUG("Manual chip heating enabled, fixed temperature: " << tChipFixedValue_);
    } else {
        controlDevice_->SetTecEnable(false);
        KLOG_DEBUG("Chip heating disabled");
    }
}

bool Kelvix::usesFlagOffsets() const {
    // A calibration without flag cycles takes no offsets from the flag.
    return chain_ != nullptr && chain_->getFlagCycles() != 0;
}

std::string Kelvix::rangeFailure(const char* what) const {
    // Example: "Temperature table of camera 1234 for -20..100 degC could not be loaded".
    return std::string(what) + " of camera " + std::to_string(serial_) + " for " +
           std::to_string(tMin_) + ".." + std::to_string(tMax_) + " degC could not be loaded";
}

bool Kelvix::failChain(const char* reason) {
    // A failed init keeps no chain. The device, the claim and the buffers go at the next
    // freeMemory, which init runs at its start and the destructor runs too.
    chain_.reset();
    KLOG_ERROR(reason);
    return false;
}

void Kelvix::freeMemory() {
    // The chain goes before the device: its worker and its operators still reach the device.
    // The worker is stopped outside the imager lock: it may be waiting for it.
    if (chain_ != nullptr) {
        // The worker ends its frame first: that frame's callbacks still reach the chain, the
        // device and the buffers.
        chain_->stopWorker();
        KLOG_DEBUG("Delete image processing");
        FrameLock lock(*frameMutex_);
        // The chain is deleted under the imager lock, so no handler holding the lock sees it
        // disappear.
        chain_.reset();
    }
    if (controlDevice_ != nullptr) {
        KLOG_DEBUG("Release imager");
        controlDevice_.reset();
    }
    // The claim is released here as well, so reconnect and the destructor free the camera settings
    // for other imagers.
    CameraSettingsRecord::release(this);
    calibration_.reset();
    {
        // The buffers go under the lock, because the handlers copy into them while holding it.
        // imageCapacity_ at 0 makes the next frame init allocate new buffers.
        FrameLock lock(*frameMutex_);
        if (temperatureBuffer_ != nullptr) {
            KLOG_DEBUG("Delete buffer");
            temperatureBuffer_.reset();
        }
        if (rawBufferRecord_ != nullptr) {
            KLOG_DEBUG("Delete source buffer");
            rawBufferRecord_.reset();
            timestampCell_.reset();
            frameNumberCell_.reset();
        }
        if (energyBuffer_ != nullptr) {
            KLOG_DEBUG("Delete buffer (energy)");
            energyBuffer_.reset();
        }
        imageCapacity_ = 0;
        visibleBuffer_.reset();
    }
    // The flag timers are released last, once no chain remains to run a frame that could use them.
    if (flags_->hasTimers()) {
        KLOG_DEBUG("Delete timer");
        flags_->releaseFlagTimer();
    }
    if (flags_->hasManualTimer()) {
        KLOG_DEBUG("Delete manual timer");
        flags_->releaseManualTimer();
    }
}

// A raw frame's way: the video device's client hands it here on the capture thread; the chain
// copies it into its device frame and runs it through its operators (source, metadata, flag,
// radial distortion, post-processing, correction, energy normalisation, energy to temperature).
// The last operator's callback (kelvix_callback::thermalFrame) brings the temperatures back to
// onThermalFrame, on this thread or, with multi-threading, on the post-processing worker.
void Kelvix::process(unsigned char* raw, void* userArg) {
    if (!initialised_) {
        return;
    }
    // The lock is held during the whole frame and the flag automation, so the setters and
    // freeMemory wait for the frame to end. On a refusal the frame is dropped.
    OperationLock frame(*frameMutex_, "A frame");
    if (!frame) {
        return;
    }
    // The user argument is stored for each frame; handlers read it back through userArg.
    kelvix_callback::instanceUserArg[instanceIndex_].store(userArg, std::memory_order_relaxed);
    *timestampCell_ = static_cast<std::int64_t>(platform::clock().tickMs() * 10000.0);
    *frameNumberCell_ += 1;
    // The byte count assumes a full 16-bit frame: 160x120 gives 38,400 bytes. Only the overload
    // with a size checks that the raw buffer holds that much.
    chain_->processRawFrame(raw,
                            static_cast<std::size_t>(widthIn_) * heightIn_ * sizeof(std::uint16_t),
                            *timestampCell_, static_cast<std::int64_t>(*frameNumberCell_));
    runFlagAutomation();
}

void Kelvix::process(unsigned char* raw, int size, void* userArg) {
    if (!initialised_) {
        return;
    }
    if (!holdsRawFrame(size)) {
        // Another owner of the camera may have switched its format: one ERROR per run of them.
        if (!wrongSizeReported_.exchange(true)) {
            KLOG_ERROR("Imager of camera " << serial_ << " drops frames of " << size
                                           << " bytes: it takes " << widthIn_ << "x" << heightIn_
                                           << " frames of 16-bit pixels");
        }
        return;
    }
    wrongSizeReported_ = false;
    process(raw, userArg);
}

// After each frame: a pending flag is triggered, then the rules decide whether the next one
// brings a flag.
void Kelvix::runFlagAutomation() {
    // A flag requested earlier is carried out first. decide then gets a function that reads the
    // current box, chip and flag temperatures and calls it only if it needs them.
    if (flags_->takePending()) {
        chain_->applyFlagCycles();
    }
    switch (flags_->decide([this] {
        FlagTemperatures now;
        now.box = chainTemperature(Box);
        now.chip = chainTemperature(Chip);
        now.flag = chainTemperature(Flag);
        return now;
    })) {
        case FlagAutomation::Reason::Manual:
            KLOG_DEBUG("Manual control of shutter flag");
            break;
        case FlagAutomation::Reason::First:
            KLOG_DEBUG("First shutter flag after start");
            break;
        case FlagAutomation::Reason::Automatic:
            KLOG_DEBUG("Automatic control of shutter flag");
            break;
        case FlagAutomation::Reason::None:
            break;
    }
}

// chainTemperature takes no lock; its callers either hold the imager lock or run inside process.
float Kelvix::chainTemperature(int which) {
    if (chain_ == nullptr) {
        return kNoTemperature;
    }
    float t = kNoTemperature;
    switch (which) {
        case Box:
            chain_->getTempBox(&t);
            break;
        case Chip:
            chain_->getTempChip(&t);
            break;
        default:
            chain_->getTempFlag(&t);
            break;
    }
    return t;
}

// The flag control methods pass straight to flags_ without the imager lock; the automation acts on
// them after the next frame, in runFlagAutomation.
void Kelvix::forceFlagEvent(float delayMs) {
    flags_->forceFlag(delayMs);
}

void Kelvix::startFlag() {
    flags_->startFlag();
}

void Kelvix::setAutoFlag(bool on) {
    flags_->setAutoFlag(on);
}

bool Kelvix::getAutoFlag() const {
    return flags_->getAutoFlag();
}

void Kelvix::raiseSnapshotEvent() {
    // The request is ignored before init or after the chain is gone. The chain answers with a
    // snapshot callback, and onSnapshotEvent handles it.
    if (chain_ != nullptr && initialised_) {
        chain_->requestSnapshot();
    }
}

bool Kelvix::isFlagOpen() {
    OperationLock lock(*frameMutex_, "isFlagOpen");
    // A refused lock, an uninitialised imager and a missing chain all report the flag as not open.
    // A flag state of 0 means open.
    if (!lock || !initialised_ || chain_ == nullptr) {
        return false;
    }
    return chain_->getLastFlagState() == 0;
}

void Kelvix::onFlagState(unsigned state) {
    // onFlagState takes no lock. flagState_ is read by onThermalFrame to decide whether a frame is
    // measured.
    flagState_ = state;
    if (state == FlagClosed) {
        awaitingFlag_ = false;  // the offsets of this cycle are taken in the current settings
    }
    const auto flag = static_cast<EnumFlagState>(state);
    // The callback is read once, so the null test and the call use the same value even if a setter
    // replaces it meanwhile. The guard runs the call under a name used in its reports.
    if (FlagStateChangeCallback cb = flagStateCallback_) {
        (*guard_)("flag state callback", [&] { cb(flag, userArg()); });
    }
    if (KelvixClient* client = client_) {
        (*guard_)("client (onFlagStateChange)",
                  [&] { client->onFlagStateChange(flag, userArg()); });
    }
}

void Kelvix::onThermalFrameInit(unsigned width, unsigned height, unsigned short bitCount,
                                long long avgTimePerFrame) {
    // The sizes are stored before the lock is taken. onThermalFrame copies width_ x height_
    // pixels, which stays within imageCapacity_ because that capacity follows the largest image so
    // far.
    width_ = width;
    height_ = height;
    bitCount_ = bitCount;
    avgTimePerFrame_ = avgTimePerFrame;
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    {
        OperationLock lock(*frameMutex_, "onThermalFrameInit");
        if (!lock) {
            return;
        }
        // A larger image than the buffers hold gets new ones; an equal or smaller one reuses them.
        if (temperatureBuffer_ == nullptr || pixels > imageCapacity_) {
            temperatureBuffer_.reset(new unsigned short[pixels]());
            energyBuffer_.reset();
            imageCapacity_ = pixels;
        }
        keepEnergyBuffer();
    }
    KLOG_DEBUG("Caught onFrameInit with size: " << width << "x" << height);
}

void Kelvix::onThermalFrame(unsigned short* temperatures, IRFrameMetadata meta) {
    OperationLock lock(*frameMutex_, "onThermalFrame");
    if (!lock) {
        return;
    }
    const unsigned state = flagState_;
    // On the first frame, the previous state is seeded with the current one, so a flag that is
    // open from the start lets the first frame through.
    if (!previousFlagStateSet_) {
        previousFlagState_ = state;
        previousFlagStateSet_ = true;
    }
    const unsigned w = width_;
    const unsigned h = height_;
    if (temperatureBuffer_ == nullptr) {
        return;
    }
    // An image is copied only when the flag is open in this frame and in the previous one, no flag
    // is pending, no new offsets are awaited and the tables are loaded. So frames next to a flag
    // cycle are skipped.
    if (state == 0 && previousFlagState_ == 0 && !flags_->isFlagPending() && !awaitingFlag_ &&
        tableLoaded_ && temperatures != nullptr) {
        std::memcpy(temperatureBuffer_.get(), temperatures,
                    static_cast<std::size_t>(w) * h * sizeof(unsigned short));
        imageReady_ = true;
    }
    previousFlagState_ = state;
    // Once one image is ready, the callbacks run on every frame, and a skipped frame hands them
    // the last copied image again.
    if (!imageReady_) {
        return;  // nothing measured yet: the callbacks wait for the first image
    }
    unsigned short* image = temperatureBuffer_.get();
    if (ThermalFrameCallback cb = thermalFrameCallback_) {
        (*guard_)("thermal frame callback", [&] { cb(image, w, h, meta, userArg()); });
    }
    if (KelvixClient* client = client_) {
        (*guard_)("client (onThermalFrame)",
                  [&] { client->onThermalFrame(image, w, h, meta, userArg()); });
    }
}

void Kelvix::onVisibleFrameInit(unsigned width, unsigned height) {
    {
        OperationLock lock(*frameMutex_, "onVisibleFrameInit");
        if (!lock) {
            return;
        }
        // The buffer holds 2 bytes per pixel and is replaced at every visible frame init, even one
        // of the same size.
        visibleBuffer_.reset(new unsigned char[static_cast<std::size_t>(width) * height * 2]());
        visibleWidth_ = width;
        visibleHeight_ = height;
    }
    KLOG_DEBUG("Caught onVisibleFrameInit with size: " << width << "x" << height);
}

void Kelvix::onVisibleFrame(unsigned char* yuv, IRFrameMetadata meta) {
    OperationLock lock(*frameMutex_, "onVisibleFrame");
    if (!lock) {
        return;
    }
    const unsigned w = visibleWidth_;
    const unsigned h = visibleHeight_;
    if (visibleBuffer_ == nullptr) {
        return;
    }
    // A null frame leaves the previous image in the buffer, and the callbacks get that image
    // again.
    if (yuv != nullptr) {
        std::memcpy(visibleBuffer_.get(), yuv, static_cast<std::size_t>(w) * h * 2);
    }
    unsigned char* image = visibleBuffer_.get();
    if (VisibleFrameCallback cb = visibleFrameCallback_) {
        (*guard_)("visible frame callback", [&] { cb(image, w, h, meta, userArg()); });
    }
    if (KelvixClient* client = client_) {
        (*guard_)("client (onVisibleFrame)",
                  [&] { client->onVisibleFrame(image, w, h, meta, userArg()); });
    }
}

void Kelvix::onSnapshotEvent(unsigned short* temperatures, unsigned short* energy,
                             unsigned char* visible, IRFrameMetadata meta) {
    OperationLock lock(*frameMutex_, "onSnapshotEvent");
    if (!lock) {
        return;
    }
    ThermalFrameEventCallback thermalEvent = thermalFrameEventCallback_;
    // Snapshot images are delivered only when a thermal event callback is set and pifMode_ is 0;
    // the visible part depends on that thermal callback as well. With pifMode_ 1 the event only
    // forces a flag. Other modes do neither.
    if (thermalEvent != nullptr && pifMode_ == 0) {
        const unsigned w = width_;
        const unsigned h = height_;
        const std::size_t bytes = static_cast<std::size_t>(w) * h * sizeof(unsigned short);
        // Like the thermal frames, no snapshot image before the first measured one.
        if (temperatures != nullptr && temperatureBuffer_ != nullptr && imageReady_) {
            std::memcpy(temperatureBuffer_.get(), temperatures, bytes);
            // Cameras without an energy image leave the last one in place.
            if (energy != nullptr && energyBuffer_ != nullptr) {
                std::memcpy(energyBuffer_.get(), energy, bytes);
            }
            unsigned short* t = temperatureBuffer_.get();
            // e is null when no energy buffer exists; keepEnergyBuffer creates it only once an
            // image size is known.
            unsigned short* e = energyBuffer_.get();
            (*guard_)("thermal frame event callback",
                      [&] { thermalEvent(t, e, w, h, meta, userArg()); });
            if (KelvixClient* client = client_) {
                (*guard_)("client (onThermalFrameEvent)",
                          [&] { client->onThermalFrameEvent(t, e, w, h, meta, userArg()); });
            }
        }
        const unsigned vw = visibleWidth_;
        const unsigned vh = visibleHeight_;
        // Visible snapshots need a visible frame init first; before one, both sizes are 0 and the
        // visible part is skipped.
        if (vw != 0 && vh != 0 && visible != nullptr && visibleBuffer_ != nullptr) {
            std::memcpy(visibleBuffer_.get(), visible, static_cast<std::size_t>(vw) * vh * 2);
            unsigned char* v = visibleBuffer_.get();
            if (VisibleFrameEventCallback cb = visibleFrameEventCallback_) {
                (*guard_)("visible frame event callback", [&] { cb(v, vw, vh, meta, userArg()); });
            }
            if (KelvixClient* client = client_) {
                (*guard_)("client (onVisibleFrameEvent)",
                          [&] { client->onVisibleFrameEvent(v, vw, vh, meta, userArg()); });
            }
        }
    }
    if (pifMode_ == 1) {
        // The process-interface input acts as a flag trigger.
        flags_->forceFlag(0.0f);
    }
}

void Kelvix::setThermalFrameCallback(ThermalFrameCallback cb) {
    replaceBetweenFrames(*frameMutex_, *guard_, thermalFrameCallback_, cb,
                         "setThermalFrameCallback");
}
void Kelvix::setVisibleFrameCallback(VisibleFrameCallback cb) {
    replaceBetweenFrames(*frameMutex_, *guard_, visibleFrameCallback_, cb,
                         "setVisibleFrameCallback");
}
void Kelvix::setFlagStateCallback(FlagStateChangeCallback cb) {
    replaceBetweenFrames(*frameMutex_, *guard_, flagStateCallback_, cb, "setFlagStateCallback");
}
void Kelvix::setThermalFrameEventCallback(ThermalFrameEventCallback cb) {
    // This setter does not use replaceBetweenFrames, because it must create the energy buffer
    // under the same lock.
    OperationLock lock(*frameMutex_, "setThermalFrameEventCallback");
    if (lock) {
        thermalFrameEventCallback_ = cb;
        guard_->rearm();
        keepEnergyBuffer();
    }
}

void Kelvix::keepEnergyBuffer() {
    // Only snapshot events hand out the energy image: its buffer waits for their callback.
    if (energyBuffer_ == nullptr && imageCapacity_ > 0 && thermalFrameEventCallback_ != nullptr) {
        energyBuffer_.reset(new unsigned short[imageCapacity_]());
    }
}
void Kelvix::setVisibleFrameEventCallback(VisibleFrameEventCallback cb) {
    replaceBetweenFrames(*frameMutex_, *guard_, visibleFrameEventCallback_, cb,
                         "setVisibleFrameEventCallback");
}
void Kelvix::setProcessExitCallback(ProcessExitCallback cb) {
    replaceBetweenFrames(*frameMutex_, *guard_, processExitCallback_, cb, "setProcessExitCallback");
}
void Kelvix::setClient(KelvixClient* client) {
    replaceBetweenFrames(*frameMutex_, *guard_, client_, client, "setClient");
}

void Kelvix::onProcessExit() {
    // onProcessExit runs without the imager lock; the callback is read once, like the others.
    if (ProcessExitCallback cb = processExitCallback_) {
        (*guard_)("process exit callback", [&] { cb(userArg()); });
    }
}

bool Kelvix::setTempRange(int tMin, int tMax) {
    // The new range is claimed before the chain is changed, so a range that another imager of the
    // camera conflicts with is refused at once.
    OperationLock lock(*frameMutex_, "setTempRange");
    if (!lock || !initialised_ || chain_ == nullptr ||
        !claimCameraSettings("setTempRange", tMin, tMax, false)) {
        return false;
    }
    if (chain_->setTempRange(fov_, opticsText_.get(), static_cast<float>(tMin),
                             static_cast<float>(tMax),
                             static_cast<std::uint16_t>(outputFramerate_)) != 0) {
        // The chain rejected the range: the old one is claimed again and tMin_ and tMax_ stay
        // unchanged.
        claimCameraSettings("setTempRange", tMin_, tMax_, false);  // the camera kept them
        return false;
    }
    // The camera takes the range's settings now: the image waits for offsets taken in them,
    // from the next closing of the flag or, when it is closed now, from its frames to come.
    awaitingFlag_ = usesFlagOffsets() && !chain_->restartFlagSum();
    // The range is stored only once the chain has taken it; rangeFailure below reports it.
    tMin_ = tMin;
    tMax_ = tMax;
    const bool corrected = SUCCEEDED(chain_->readCalibration());
    const bool loaded = SUCCEEDED(chain_->loadTemperatureTable());
    // A tableLoaded_ of false stops onThermalFrame from copying, so the callbacks keep getting the
    // last image of the old range.
    tableLoaded_ = corrected && loaded;
    chain_->updateRadiationParameters(0, emissivity_, transmissivity_);
    // Measurement-field chains keep their own emissivity and transmissivity.
    const auto& fields = chain_->getMeasurementFields();
    // Index 0 is the whole image; measurement field i uses index i + 1, so the first field updates
    // chain 1.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        chain_->updateRadiationParameters(static_cast<std::uint32_t>(i + 1), fields[i]->emissivity,
                                          fields[i]->transmissivity);
    }
    // A flag cycle is started for the new range.
    flags_->startFlag();
    if (!corrected) {
        KLOG_ERROR(rangeFailure("Correction data"));
    }
    if (!loaded) {
        KLOG_ERROR(rangeFailure("Temperature table"));
    }
    return corrected && loaded;
}

void Kelvix::setRadiationParameters(float emissivity, float transmissivity, float tAmbient) {
    // The parameters are checked before the lock is taken. A refused set logs a WARNING and leaves
    // every value unchanged.
    const std::string refusal = radiationParametersRefusal(emissivity, transmissivity, tAmbient);
    if (!refusal.empty()) {
        KLOG_WARNING(refusal);
        return;
    }
    OperationLock lock(*frameMutex_, "setRadiationParameters");
    if (!lock) {
        return;
    }
    emissivity_ = emissivity;
    transmissivity_ = transmissivity;
    // Before init the values are only stored.
    if (!initialised_ || chain_ == nullptr) {
        return;  // used by the chain at init
    }
    RadiationParameters p;
    p.reset = 0;
    p.emissivity = emissivity;
    p.transmissivity = transmissivity;
    p.flagTemperature = getTempFlag();
    // An ambient temperature at or below -273.15 means none was given, and the box temperature
    // minus 5 is used: a 35 degC box gives 30 degC.
    p.ambientTemperature = tAmbient > -273.15f ? tAmbient : getTempBox() - 5.0f;
    p.index = 0;
    p.secondAmbientTemperature = 0.0f;
    chain_->setRadiationParameters(0, p);
}

float Kelvix::getTempFlag() {
    OperationLock lock(*frameMutex_, "getTempFlag");
    // Each getter takes the imager lock, so the reading waits for a running frame to end.
    return lock && initialised_ ? chainTemperature(Flag) : kNoTemperature;
}

float Kelvix::getTempBox() {
    OperationLock lock(*frameMutex_, "getTempBox");
    return lock && initialised_ ? chainTemperature(Box) : kNoTemperature;
}

float Kelvix::getTempChip() {
    OperationLock lock(*frameMutex_, "getTempChip");
    return lock && initialised_ ? chainTemperature(Chip) : kNoTemperature;
}

void Kelvix::enableChipHeating(bool on) {
    OperationLock lock(*frameMutex_, "enableChipHeating");
    if (!lock || !initialised_ || controlDevice_ == nullptr) {
        return;
    }
    // Heating that is on already, automatic or fixed, stays as it is; an imager that relies on
    // no camera settings changes what it likes.
    CameraSettings held;
    // The heating is switched directly when no settings are claimed, or when it is being switched
    // on while the held mode is already 1 or 2. Otherwise the change is claimed as mode 2 (on) or
    // 0 (off) and applied only if the claim is granted. Example: with automatic heating held,
    // on=true keeps mode 1 and claims nothing.
    if (!CameraSettingsRecord::held(this, held) || (on && held.chipMode != 0) ||
        claim("enableChipHeating", this, instanceIndex_, serial_,
              held.withChipHeating(on ? 2 : 0, tChipFixedValue_), false)) {
        controlDevice_->SetTecEnable(on);
    }
}

bool Kelvix::isChipHeatingEnabled() {
    OperationLock lock(*frameMutex_, "isChipHeatingEnabled");
    bool on = false;
    if (lock && initialised_ && controlDevice_ != nullptr) {
        // on stays false when the lock is refused, the imager is not initialised or there is no
        // device.
        controlDevice_->GetTecEnable(&on);
    }
    return on;
}

void Kelvix::setTempChipReference(float t) {
    OperationLock lock(*frameMutex_, "setTempChipReference");
    if (!lock || !initialised_ || controlDevice_ == nullptr) {
        return;
    }
    // The reference is clamped to 20..55 degC: 60 becomes 55 and 10 becomes 20.
    t = t < 20.0f ? 20.0f : (t > 55.0f ? 55.0f : t);
    // A fixed chip temperature is what other imagers of the camera rely on.
    CameraSettings held;
    // A claim is needed only while the held mode is the fixed temperature, mode 2; otherwise the
    // value is sent without a claim.
    if (CameraSettingsRecord::held(this, held) && held.chipMode == 2 &&
        !claim("setTempChipReference", this, instanceIndex_, serial_, held.withChipHeating(2, t),
               false)) {
        return;
    }
    controlDevice_->SetTempTec(t);
}

float Kelvix::getTempChipReference() {
    OperationLock lock(*frameMutex_, "getTempChipReference");
    float t = kNoTemperature;
    if (lock && initialised_ && controlDevice_ != nullptr) {
        controlDevice_->GetTempTec(&t);
    }
    return t;
}

unsigned Kelvix::getHWRevision() {
    // The revision getters take no lock and return 0 when there is no device.
    return controlDevice_ != nullptr ? controlDevice_->GetHWRevision() : 0u;
}

unsigned Kelvix::getFWRevision() {
    return controlDevice_ != nullptr ? controlDevice_->GetFWRevision() : 0u;
}

int Kelvix::getEnergyBuffer(unsigned short*& buffer) {
    OperationLock lock(*frameMutex_, "getEnergyBuffer");
    // The caller's buffer must hold width_ x height_ x 2 bytes. Every failure returns E_POINTER.
    if (!lock || buffer == nullptr || !initialised_ || chain_ == nullptr ||
        chain_->getChainCount() == 0) {
        return E_POINTER;
    }
    const OpFrame* energy = chain_->getEnergyFrame();
    if (energy == nullptr || energy->pixels == nullptr || energy->format == nullptr) {
        return E_POINTER;
    }
    const OpFrameFormat& f = *energy->format;
    // The copy is the smaller of the thermal image size and the energy frame size. For example,
    // 382x288 at 16 bits gives 220,032 bytes.
    const std::size_t available = static_cast<std::size_t>(f.width) * f.height * f.bitCount / 8;
    std::size_t bytes = static_cast<std::size_t>(width_) * height_ * sizeof(unsigned short);
    bytes = bytes < available ? bytes : available;
    std::memcpy(buffer, energy->pixels, bytes);
    return 0;
}

int Kelvix::getMetaData(unsigned char*& buffer, int size) {
    // The size is checked before the lock is taken. The record is zero-filled, so every byte the
    // chain leaves unset is returned as 0.
    if (size < kMetaDataSize || buffer == nullptr || !initialised_ || chain_ == nullptr) {
        return -1;
    }
    OperationLock lock(*frameMutex_, "getMetaData");
    if (!lock) {
        return -1;
    }
    // The fixed part and the room for two process-interface entries.
    static_assert(sizeof(ImagerMetadataRecord) + 4 == kMetaDataSize, "metadata record size");
    alignas(ImagerMetadataRecord) unsigned char record[kMetaDataSize] = {};
    chain_->getMetaData(reinterpret_cast<ImagerMetadataRecord*>(record));
    std::memcpy(buffer, record, kMetaDataSize);
    return kMetaDataSize;
}

bool Kelvix::getTemperatureTableParameters(double* refTemp1, double* refTemp2, double* refTemp3,
                                           short* refValue1, short* refValue2, short* refValue3,
                                           double* wavelength1, double* wavelength2) {
    OperationLock lock(*frameMutex_, "getTemperatureTableParameters");
    if (!lock || chain_ == nullptr) {
        return false;
    }
    // true only when the chain returns 0. A refused lock or a missing chain gives false without
    // touching the outputs.
    return chain_->getTemperatureTableParameters(refTemp1, refTemp2, refTemp3, refValue1, refValue2,
                                                 refValue3, wavelength1, wavelength2) == 0;
}

void Kelvix::setUseMultiThreading(bool on) {
    // Without a chain the setting is dropped; the chain takes it directly, without the imager
    // lock.
    if (chain_ != nullptr) {
        chain_->setUseMultiThreading(on);
    }
}

void Kelvix::activateTrace(bool on) {
    // The trace is one shared instance, so switching it affects every imager.
    TraceOp::getInstance()->setActive(on);
}

void Kelvix::printTrace(unsigned n) {
    // This imager's trace as its last frame left it.
    OperationLock lock(*frameMutex_, "printTrace");
    if (!lock) {
        return;
    }
    TraceOp::getInstance()->print(n);
}

std::string Kelvix::getVersion() {
    return "-1";
}

void Kelvix::initRawdataHeader(RawdataHeader& header) {
    OperationLock lock(*frameMutex_, "initRawdataHeader");
    if (!lock) {
        return;
    }
    // The date is written as 8 digits YYYYMMDD and the time as 6 digits HHMMSS, copied into fields
    // of sizeof header.date and sizeof header.time bytes.
    header.headerSize = 52;
    header.version = 1001;
    const platform::LocalTime now = platform::clock().localTime();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", now.year, now.month, now.day);
    std::memcpy(header.date, text, sizeof header.date);
    std::snprintf(text, sizeof text, "%02d%02d%02d", now.hour, now.minute, now.second);
    std::memcpy(header.time, text, sizeof header.time);
    header.serial = serial_;
    header.width = widthIn_;
    header.height = heightIn_;
    header.bitCount = bitCount_;
    // The rate is truncated to whole frames per second: 50 gives 200,000 ticks, and any rate below
    // 1 gives 0.
    const auto rate = static_cast<std::int64_t>(maxFramerate_);
    header.avgTimePerFrame = rate >= 1 ? kTicksPerSecond / rate : 0;
    header.optics = static_cast<std::uint16_t>(fov_);
    // Range limits are stored in tenths of a degree offset by 1000: -20 gives 800 and 100 gives
    // 2000.
    header.tempMinRange = static_cast<std::uint16_t>(tMin_ * 10 + 1000);
    header.tempMaxRange = static_cast<std::uint16_t>(tMax_ * 10 + 1000);
    header.hwRev = controlDevice_ != nullptr ? controlDevice_->GetHWRevision() : 0;
    header.fwRev = controlDevice_ != nullptr ? controlDevice_->GetFWRevision() : 0;
    header.gpsStringBufferSize = 80;
}

}  // namespace zol
