// Building, configuring and driving the processing chain (ImageProcessing) for zol::Kelvix:
// process on the capture thread, everything else between frames under the imager lock.

#include "imgproc/ImageProcessing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/BaseControlDevice.h"
#include "imgproc/Cali.h"
#include "imgproc/FrameLimits.h"
#include "imgproc/OpCorr.h"
#include "imgproc/OpDevice.h"
#include "imgproc/OpEnergy2Temp.h"
#include "imgproc/OpEnergyNormalize.h"
#include "imgproc/OpFlag.h"
#include "imgproc/OpMetadata.h"
#include "imgproc/OpPostProcessing.h"
#include "imgproc/OpREA.h"
#include "imgproc/OpSource.h"
#include "imgproc/TemperatureEncoding.h"
#include "imgproc/TemperatureTable.h"
#include "kelvix/HIDDevice.h"
#include "kelvix/IRCalibrationManager.h"
#include "platform/Clock.h"
#include "platform/Strings.h"
#include "sdk/Log.h"

namespace {

// Length of one housekeeping tick in process(); the tick count advances at most once per call, so
// the interval holds only when frames arrive at least this often.
constexpr std::uint32_t kTickMs = 100;
constexpr std::uint32_t kSkimCheckTicks = 50;  // every 5 s
// Marks a temperature that has not been read: refreshedTemperature asks the device only while a
// kept value still equals it, and initOperators seeds the frame metadata with it.
constexpr float kUnknownTemperature = -100.0f;
// The tables are built in the standard encoding (tenths of a degree), never the centi-degree one.
constexpr bool kDecimalMode = false;
// 100-ns units between 0001-01-01 and 1970-01-01.
constexpr std::int64_t kEpochOffsetSeconds = 62135596800LL;

std::int16_t centi(float t) {
    return roundClamped<std::int16_t>(t * 100.0f);
}

// Thousandths with a half-step added before truncation: 0.95 becomes (0.9505 * 1000) = 950.5,
// stored as 950. A negative or very large factor does not fit in 16 bits.
std::uint16_t permille(float v) {
    return static_cast<std::uint16_t>(static_cast<std::int32_t>((v + 0.0005f) * 1000.0f));
}

// The subtraction wraps in 16 bits, so a single comparison accepts only 2100..2199: 2150 gives 50
// (true), while 2050 wraps to 65486 (false).
bool isRevision2100(std::uint16_t hw) {
    return static_cast<std::uint16_t>(hw - 2100) <= 99;
}

// Revisions 3000..3199 are the only ones that get the camera-side output functions (modes 9 to 11
// on analog outputs and mode 10 on digital outputs).
bool isRevision3000(std::uint16_t hw) {
    return hw >= 3000 && hw <= 3199;
}

// The mode is always sent first. Mode 1 takes the flag variant of the low-active setting, any
// other nonzero mode takes the general one, and mode 0 gets no polarity at all.
void configureDigitalInput(BaseControlDevice& device, const PifConfigRecord& pif,
                           const PifConfigEntry& entry, unsigned channel) {
    device.SetPIFInDigitalMode(entry.mode, static_cast<std::uint8_t>(channel));
    if (entry.mode == 1) {
        device.SetPIFInDigitalFlagLowActive(pif.diLowActive != 0);
    } else if (entry.mode != 0) {
        device.SetPIFInDigitalLowActive(pif.diLowActive != 0);
    }
}

// Only mode 1 also gets the flag's open-if-lower sense and its threshold; every other mode just
// sets the channel's mode.
void configureAnalogInput(BaseControlDevice& device, const PifConfigRecord& pif,
                          const PifConfigEntry& entry, unsigned channel) {
    device.SetPIFInMode(entry.mode, static_cast<std::uint8_t>(channel));
    if (entry.mode == 1) {
        device.SetPIFInFlagOpenIfLower(pif.aiOpenIfLower != 0);
        device.SetPIFInFlagThreshold(pif.aiFlagThreshold);
    }
}

// Modes 9 (measure area), 10 (alarm) and 11 (internal temperature) run on the camera itself.
void configureAutonomousOutput(BaseControlDevice& device, const PifConfigEntry& entry,
                               std::uint8_t chan, std::uint16_t hw) {
    // When the revision is not 3000..3199 or the entry is disabled, the channel's mode is 0; the
    // function's parameters below are still written to the device.
    const bool on = isRevision3000(hw) && entry.enable != 0;
    device.SetPIFOutMode(on ? entry.mode : 0, chan);
    tagAutonomousPifAOConfig cfg;
    cfg.aoIndex = chan;
    cfg.functionType = entry.mode;
    cfg.selector = static_cast<std::uint8_t>(entry.outputMode);
    // The alarm function (mode 10) sends only its two levels, truncated to 16 bits, and returns
    // before the linear map is worked out.
    if (entry.mode == 10) {
        cfg.lowerLevel = static_cast<std::int16_t>(entry.alarmLevel1);
        cfg.upperLevel = static_cast<std::int16_t>(entry.alarmLevel2);
        device.ConfigAutonomousPifAO_ForAlarm(&cfg);
        return;
    }
    // A line from (value1, output1) to (value2, output2): value 0..100 onto output 0..1000 gives
    // slope 10 and offset 0 - 0 * 10 = 0. Equal values would divide by zero, so they give slope 1
    // instead.
    const double slope = entry.value2 == entry.value1 ? 1.0
                                                      : (double(entry.output2) - entry.output1) /
                                                            (entry.value2 - entry.value1);
    cfg.first = slope;
    cfg.second = entry.output1 - entry.value1 * slope;
    if (entry.mode == 9) {
        // Only the measure-area function carries the area selector; mode 11 sends the same line
        // without one.
        cfg.value = entry.areaWord;
        device.ConfigAutonomousPifAO_ForMeasureArea(&cfg);
    } else {
        device.ConfigAutonomousPifAO_ForTInt(&cfg);
    }
}

void configureAnalogOutput(BaseControlDevice& device, const PifConfigRecord& pif,
                           const PifConfigEntry& entry, unsigned channel, std::uint16_t hw) {
    const auto chan = static_cast<std::uint8_t>(channel);
    const auto chan16 = static_cast<std::int16_t>(channel);
    // Modes 1 and 5 also send their levels for that channel. Mode 6 is switched on only for
    // revisions 2100..2199, modes 9 to 11 go through configureAutonomousOutput, and any other mode
    // turns the channel off.
    switch (entry.mode) {
        case 1:
            device.SetPIFOutMode(1, chan);
            device.SetPIFOutFlagOpen(pif.aoLevelFlagOpen, chan16);
            device.SetPIFOutFlagClosed(pif.aoLevelFlagClosed, chan16);
            device.SetPIFOutFlagMoving(pif.aoLevelFlagMoving, chan16);
            break;
        case 5:
            device.SetPIFOutMode(5, chan);
            device.SetPIFOutFrameSync(pif.aoLevelFrameSync, chan16);
            break;
        case 6:
            device.SetPIFOutMode(isRevision2100(hw) ? 6 : 0, chan);
            break;
        case 9:
        case 10:
        case 11:
            configureAutonomousOutput(device, entry, chan, hw);
            break;
        default:
            device.SetPIFOutMode(0, chan);
            break;
    }
    // The output mode is sent for every entry, including those whose function was turned off
    // above.
    device.SetPIFOutOutputMode(entry.outputMode, chan);
}

void configureDigitalOutput(BaseControlDevice& device, const PifConfigEntry& entry,
                            unsigned channel, std::uint16_t hw) {
    // Digital outputs keep mode 1 or 5 as given. Mode 10 is kept only for revisions 3000..3199,
    // and every other mode becomes 0.
    std::int32_t mode = 0;
    if (entry.mode == 1 || entry.mode == 5) {
        mode = entry.mode;
    } else if (entry.mode == 10 && isRevision3000(hw)) {
        mode = 10;
    }
    device.SetPIFOutDigitalMode(mode, static_cast<std::uint8_t>(channel));
}

// Returns null, and leaves *format untouched, when the frame, its format or its pixels are
// missing; otherwise it fills *format from the frame's format.
std::unique_ptr<std::uint16_t[]> copyPixels(const OpFrame* f, FrameInitRecord* format) {
    if (f == nullptr || f->format == nullptr || f->pixels == nullptr) {
        return nullptr;
    }
    const OpFrameFormat& fmt = *f->format;
    *format =
        FrameInitRecord{static_cast<std::uint32_t>(fmt.width),
                        static_cast<std::uint32_t>(fmt.height), fmt.bitCount, fmt.avgTimePerFrame};
    // Negative dimensions count as 0. The size is computed in size_t so large frames do not
    // overflow int: 640 x 480 at 16 bits gives 614400 bytes.
    const std::size_t bytes = static_cast<std::size_t>(std::max(fmt.width, 0)) *
                              std::max(fmt.height, 0) * fmt.bitCount / 8;
    // The buffer is rounded up to whole 16-bit words and zero-filled, so an odd byte count (3
    // bytes gives 2 words) leaves its last byte 0.
    std::unique_ptr<std::uint16_t[]> copy(new std::uint16_t[(bytes + 1) / 2]());
    std::memcpy(copy.get(), f->pixels, bytes);
    return copy;
}

}  // namespace

ImageProcessing::ImageProcessing() = default;

// The destructor tears the chain down in the same order as a re-init, so the post-processing
// worker stops before any operator is freed.
ImageProcessing::~ImageProcessing() {
    destroyChain();
}

// Out-of-range indices give null rather than failing. Only index 0 exists after init, because each
// list gets exactly one operator there.
OpCorr* ImageProcessing::getCorrection(std::size_t index) const {
    return index < correction_.size() ? correction_[index] : nullptr;
}

OpEnergyNormalize* ImageProcessing::getEnergyNormalize(std::size_t index) const {
    return index < energyNormalize_.size() ? energyNormalize_[index] : nullptr;
}

OpEnergy2Temp* ImageProcessing::getEnergy2Temp(std::size_t index) const {
    return index < energy2Temp_.size() ? energy2Temp_[index] : nullptr;
}

HRESULT ImageProcessing::init(BaseControlDevice* device, const ImageProcessingConfig* config,
                              const FrameInitRecord* raw, RawBufferRecord* rawBuffer,
                              std::function<void()> postProcessingHook) {
    // Any earlier chain is torn down first, so a failed init leaves no chain rather than the
    // previous one.
    destroyChain();
    if (config == nullptr || raw == nullptr) {
        return E_POINTER;
    }
    config_ = *config;

    // The record comes from the per-serial registry and is kept in cali_; the chain reads that
    // record instead of the process-wide one, so each camera uses its own description.
    cali_ = Cali::held(static_cast<int>(config_.serial));
    if (cali_ == nullptr) {
        KLOG_ERROR("Calibration files are not loaded");
        return E_FAIL;
    }
    Cali* cali = cali_.get();

    shared_.clear();
    shared_.serial = config_.serial;
    shared_.calibrationDirectory = config_.calibrationDirectory;
    shared_.tableDirectory = config_.tableDirectory;
    shared_.formatsDirectory = config_.formatsDirectory;
    // Revisions and capabilities are taken only when the connected device reports the configured
    // serial (and not 0); otherwise they keep the values shared_.clear() gave them.
    if (device != nullptr) {
        const std::uint32_t serial = device->GetSerialNumber();
        if (serial != 0 && serial == config_.serial) {
            shared_.hardwareRevision = device->GetHWRevision();
            shared_.firmwareRevision = device->GetFWRevision();
            shared_.lacksShortCaps = device->GetShortImagerCaps() ? 0 : 1;
            shared_.revision2100 = isRevision2100(shared_.hardwareRevision) ? 1 : 0;
        }
    }
    shared_.device = device;

    // Only 16-bit frames are accepted. These checks return -1 rather than an HRESULT, and
    // shared_.device is already set when they do.
    if (raw->width == 0 || raw->height == 0 || raw->bitCount != 16) {
        return -1;
    }
    // The product is taken in 64 bits so that two large 32-bit dimensions cannot wrap before the
    // comparison.
    if (std::int64_t{raw->width} * raw->height > kMaxFramePixels) {
        KLOG_ERROR("Raw frame of " << raw->width << " x " << raw->height
                                   << " pixels is larger than any camera delivers");
        return -1;
    }

    OpFrameFormat format;
    format.width = static_cast<std::int32_t>(raw->width);
    format.height = static_cast<std::int32_t>(raw->height);
    format.pixelCount = format.width * format.height;
    // The byte count is pixels times two for the 16-bit frames accepted above: 640 x 480 gives
    // 614400.
    format.byteSize = format.pixelCount * raw->bitCount / 8;
    format.avgTimePerFrame = raw->avgTimePerFrame;
    format.bitCount = raw->bitCount;
    format.contentKind = 0;
    KLOG_DEBUG("Source buffer size: " << format.byteSize << " Width: " << format.width
                                      << " Height: " << format.height);
    // The device frame is the chain's input. A caller given rawBuffer writes camera data straight
    // into its pixels; otherwise processRawFrame copies the data there.
    deviceFrame_.reset(OpBase::allocateOutputFrame(&format, 0));
    if (rawBuffer != nullptr) {
        rawBuffer->buffer = reinterpret_cast<std::uint8_t*>(deviceFrame_->pixels);
    }

    metadataEntryCount_ = 2;
    metadataCompanion_ = 1;
    // initParameters may reallocate, so ownership is released into it and its result is owned
    // again. The fixed part is then zeroed and the two counts are written back, because the memset
    // wipes them.
    metadataRecord_.reset(imager_metadata::initParameters(metadataRecord_.release(),
                                                          metadataEntryCount_, metadataCompanion_));
    std::memset(metadataRecord_.get(), 0, ImagerMetadataRecord::kFixedSize);
    metadataRecord_->entryCount = metadataEntryCount_;
    metadataRecord_->companion = metadataCompanion_;

    // The chain is built front to back, each operator taking the one before it as input: device,
    // source, metadata, flag, radial distortion, post-processing, correction, energy
    // normalisation, energy-to-temperature.
    device_ = build<OpDevice>(&shared_);
    source_ = build<OpSource>(device_, 1, L"# Source", &shared_, 0);
    metadata_ = build<OpMetadata>(source_, &shared_);
    flag_ = build<OpFlag>(metadata_, &shared_, cali);
    radialDistortion_ = build<OpREA_RadDistCorr>(flag_, &shared_);
    postProcessing_ =
        build<OpPostProcessing>(radialDistortion_, &shared_, std::move(postProcessingHook));
    auto* corr = build<OpCorr>(postProcessing_, &shared_, cali);
    // The correction reads its table through this slot, so pointing correctionTable_ at the
    // primary or the secondary table later redirects it without rebuilding the chain.
    corr->setTableSlot(&correctionTable_);
    correction_.push_back(corr);
    energyNormalize_.push_back(build<OpEnergyNormalize>(correction_.back(), &shared_));
    energy2Temp_.push_back(build<OpEnergy2Temp>(energyNormalize_.back(), &shared_));

    // Frame-done and init callbacks for the thermal image sit on the last operator, so they see
    // fully converted frames.
    energy2Temp_.back()->initCallback = config_.initCallbacks[ImageProcessingConfig::kThermalSlot];
    energy2Temp_.back()->frameDoneCallback =
        config_.doneCallbacks[ImageProcessingConfig::kThermalSlot];
    return S_OK;
}

// Needs init first. A second call keeps the existing visible source, so the branch runs at most
// once per chain.
HRESULT ImageProcessing::addVisibleSource() {
    if (device_ == nullptr) {
        return E_UNEXPECTED;
    }
    if (visibleSource_ == nullptr) {
        visibleSource_ = build<OpSource>(device_, 2, L"# Source Visible", &shared_, 1);
        visibleSource_->initCallback = config_.initCallbacks[ImageProcessingConfig::kVisibleSlot];
        visibleSource_->frameDoneCallback =
            config_.doneCallbacks[ImageProcessingConfig::kVisibleSlot];
    }
    return S_OK;
}

HRESULT ImageProcessing::initOperators() {
    if (device_ == nullptr || deviceFrame_ == nullptr) {
        return E_UNEXPECTED;
    }
    // Puts the device frame's metadata into its unread state before attaching: flag state 4 (the
    // same value getLastFlagState reports without a chain), all digital bits and analog words set,
    // and every temperature at -100.
    FrameMetadataRecord* m = deviceFrame_->metadata;
    m->hwFrameCounter = 0;
    m->frameCounter = 0;
    m->recordSize = static_cast<std::uint16_t>(FrameMetadataRecord::sizeFor(m->analogCount));
    m->timestamp = 0;
    m->flagState = 4;
    m->digitalInputBits = 0xFFFFFFFFu;
    for (unsigned i = 0; i < m->analogCount; ++i) {
        m->setAnalog(i, 0xFFFF);
    }
    m->tempChip = m->tempFlag = m->tempBox = m->tempOptics = kUnknownTemperature;
    const OpFrameFormat& f = *deviceFrame_->format;
    KLOG_DEBUG("Source buffer size: " << f.byteSize << " Width: " << f.width
                                      << " Height: " << f.height);
    const HRESULT hr = device_->attach(deviceFrame_.get());
    // An attach that succeeds still yields E_NOTIMPL when the source found no matching format.
    return source_->isFormatFound() ? hr : E_NOTIMPL;
}

HRESULT ImageProcessing::processRawFrame(const std::uint8_t* raw, std::size_t bytes,
                                         std::int64_t timestamp, std::int64_t frameNumber) {
    // Without a chain nothing is copied, and process() then returns E_UNEXPECTED.
    if (OpFrame* device = deviceFrame_.get()) {
        if (raw != nullptr) {
            const auto capacity = static_cast<std::size_t>(device->format->byteSize);
            // At most the frame's byte size is copied. A shorter input leaves the tail of the
            // previous frame, and a null input only advances the counters.
            std::memcpy(device->pixels, raw, std::min(bytes, capacity));
        }
        if (FrameMetadataRecord* m = device->metadata) {
            m->frameCounter += 1;
            m->timestamp = timestamp;
            m->frameNumber = frameNumber;
        }
    }
    return process();
}

HRESULT ImageProcessing::process() {
    // Housekeeping runs on the capture thread. The first call starts the schedule at the current
    // time.
    const std::uint32_t now = platform::clock().tickMs();
    if (!tickStarted_) {
        nextTick_ = now;
        tickStarted_ = true;
    }
    // Each tick that has come due advances the counter once; every 50th tick (100 ms x 50) runs
    // the skim check.
    if (platform::reached(now, nextTick_)) {
        ++tickCount_;
        if (tickCount_ % kSkimCheckTicks == 0) {
            runSkimCheck();
        }
        nextTick_ += kTickMs;
        // When more than a whole tick has been missed, the schedule restarts from now rather than
        // catching up with a burst of ticks on later frames.
        if (platform::reached(now, nextTick_)) {
            nextTick_ = now + kTickMs;
        }
    }
    BaseControlDevice* device = shared_.device;
    if (device != nullptr) {
        // Deferred device commands run before the frame goes down the chain, even when the chain
        // itself is missing.
        device->ProcessDeferredCommands();
    }

    if (device_ == nullptr || deviceFrame_ == nullptr) {
        return E_UNEXPECTED;
    }
    FrameMetadataRecord* m = deviceFrame_->metadata;
    // Frames from the third one on are marked as settled.
    m->settleMarker = m->frameCounter > 2 ? 1 : 0;
    const unsigned analogInputs =
        shared_.pifConfig != nullptr ? shared_.pifConfig->analogInputCount : 0;
    // The metadata is resized to the configured analog input count. resizeMetadata may return a
    // different block, so the frame's pointer is replaced with its result.
    deviceFrame_->metadata = OpBase::resizeMetadata(m, analogInputs);

    HRESULT hr;
    try {
        hr = device_->trigger();
    } catch (const char*) {
        return E_UNEXPECTED;
    }

    // A process-interface request takes precedence; an application request raised in the same
    // frame stays set and is served on the next frame.
    if (shared_.pifSnapshotRequest != 0) {
        emitSnapshot(0, 1, 0);
        shared_.pifSnapshotRequest = 0;
    } else if (shared_.appSnapshotRequest != 0) {
        emitSnapshot(1, 1, 0);
        shared_.appSnapshotRequest = 0;
    }

    // The pending delta is added to the camera's current skim, with 16-bit wrap, and the result is
    // kept as adjustedSkim so that sendRangeSettings can restore it when the same range is loaded
    // again.
    if (shared_.pendingSkimDelta != 0 && device != nullptr) {
        std::uint16_t skim = 0;
        device->GetSkim(&skim);
        const auto adjusted = static_cast<std::uint16_t>(skim + shared_.pendingSkimDelta);
        shared_.adjustedSkim = adjusted;
        device->SetSkim_Ext(adjusted);
        shared_.pendingSkimDelta = 0;
        shared_.flagsSinceSkimChange = 0;
    }
    return hr;
}

void ImageProcessing::runSkimCheck() {
    BaseControlDevice* device = shared_.device;
    // Skipped before revision 20, without a device, and while the flag operator is itself
    // adjusting the skim.
    if (flag_ == nullptr || device == nullptr || shared_.hardwareRevision < 20 ||
        flag_->isSkimAdjustActive()) {
        return;
    }
    Cali* cali = description();
    const wchar_t* text = shared_.opticsText.c_str();
    const int optic = cali->findOpticsIndex(shared_.fov, text);
    const int range = cali->findTempRange(shared_.fov, text, shared_.tMin, shared_.tMax);
    if (optic < 0 || range < 0) {
        return;
    }
    CaliTempRange data;
    // The optic is looked up by its full key here, while the two finds above went by field of view
    // and text.
    if (!cali->getTempRangeData(CaliOpticsKey{shared_.fov, shared_.opticsText}, range, &data)) {
        return;
    }
    std::uint16_t skim = 0;
    bool bias = false;
    device->GetSkim(&skim);
    device->GetBiasEnable(&bias);
    // The camera is brought back to the range's calibrated skim only while bias is enabled and the
    // two differ; this also replaces a skim that was changed through pendingSkimDelta.
    if (skim != data.Skim && bias) {
        device->SetSkim_Ext(data.Skim);
    }
}

void ImageProcessing::emitSnapshot(std::uint8_t app, std::uint8_t pif, std::uint8_t third) {
    if (!snapshotCallback) {
        return;
    }
    SnapshotRecord record;
    // Format slots 0, 1 and 3 carry the energy, temperature and visible images; an image whose
    // operator or frame is missing stays null in the record.
    const OpEnergyNormalize* norm = getEnergyNormalize(0);
    const OpEnergy2Temp* temp = getEnergy2Temp(0);
    // The copies live until the callback returns; the record only points at them.
    std::unique_ptr<std::uint16_t[]> energy, temperatures, visible;
    if (norm != nullptr) {
        energy = copyPixels(norm->frame, &record.formats[0]);
    }
    if (temp != nullptr) {
        temperatures = copyPixels(temp->frame, &record.formats[1]);
    }
    if (visibleSource_ != nullptr) {
        visible = copyPixels(visibleSource_->frame, &record.formats[3]);
    }
    record.energy = energy.get();
    record.temperatures = temperatures.get();
    record.visible = visible.get();
    if (temp != nullptr && temp->frame != nullptr && temp->frame->metadata != nullptr) {
        // The metadata is a separate copy that is freed right after the callback, so the callback
        // must not keep any of the record's pointers.
        record.metadata = OpBase::copyMetadata(temp->frame->metadata, OpBase::allocateMetadata());
    }
    record.appRequest = app;
    record.pifRequest = pif;
    record.thirdRequest = third;
    snapshotCallback(&record);
    OpBase::freeMetadata(record.metadata);
}

HRESULT ImageProcessing::setTempRange(std::int32_t fov, const wchar_t* text, float tMin, float tMax,
                                      std::int32_t rate) {
    Cali* cali = description();
    // The table must belong to this chain's camera: the description in use (its own record, or the
    // process-wide one) must hold this serial.
    if (!cali->isLoaded() || cali->getSerial() != static_cast<int>(shared_.serial)) {
        KLOG_ERROR("Calibration files are not loaded for serial " << shared_.serial);
        return E_FAIL;
    }
    // A null optics text counts as none, the same as an empty one.
    const wchar_t* t = text != nullptr ? text : L"";
    const int optic = cali->findOpticsIndex(fov, t);
    const int range = cali->findTempRange(fov, t, tMin, tMax);
    const int r = cali->findFramerate(fov, t, tMin, tMax, rate);
    // findFramerate returns -1 when the optic, the range or its list is missing, which is accepted
    // with frame rate 0; -2 means the rate is not listed and is refused. Nothing in shared_
    // changes on a refusal.
    if (optic < 0 || range < 0 || r < -1) {
        return E_INVALIDARG;
    }
    shared_.fov = fov;
    shared_.opticsText = t;

    CaliTempRange data;
    cali->getTempRangeData(CaliOpticsKey{fov, t}, range, &data);
    // With the rate at index 1 of the list, frameRate becomes the rate itself; with result -1 it
    // becomes 0.
    const auto frameRate = static_cast<std::int16_t>(r >= 0 ? rate : 0);
    const auto decimal = static_cast<std::int16_t>(data.Decimal);
    // A change to either limit, the frame rate or the range's Decimal marks the primary table
    // stale; loadTemperatureTable clears the mark.
    if (tMin != shared_.tMin || tMax != shared_.tMax || frameRate != shared_.frameRate ||
        decimal != shared_.decimal) {
        primaryStale_ = true;
    }
    shared_.tMin = shared_.tMinExt = tMin;
    shared_.tMax = shared_.tMaxExt = tMax;
    // The extended limits end up as the range's own TempLoExt and TempHiExt (-100 when the file
    // has none), not the requested limits assigned just above.
    shared_.tMinExt = data.TempLoExt;
    shared_.tMaxExt = data.TempHiExt;
    shared_.decimal = decimal;
    shared_.frameRate = frameRate;
    return S_OK;
}

HRESULT ImageProcessing::readCalibration() {
    HRESULT result = S_OK;
    // Every correction is asked to read, even after one has failed; a single failure makes the
    // result E_FAIL.
    for (OpCorr* corr : correction_) {
        if (corr != nullptr && FAILED(corr->readCalibration())) {
            result = E_FAIL;
        }
    }
    return result;
}

void ImageProcessing::fillMetadataFromModel(const ImagerMetadataModel& model) {
    imager_metadata::fillFromModel(metadataRecord_.get(), model, shared_);
}

std::wstring ImageProcessing::tableFilePath(bool* fits) const {
    wchar_t stem[kChainPathLength] = {};
    // The table file is "Kennlinie-<stem>.prn" in the table directory, where the stem is built
    // from serial, field of view, optics text, range and frame rate.
    const bool named = Cali::makeFileName(static_cast<int>(shared_.serial), shared_.fov,
                                          shared_.opticsText.c_str(), shared_.tMin, shared_.tMax,
                                          shared_.frameRate, stem, kChainPathLength);
    const std::wstring name = std::wstring(L"Kennlinie-") + stem;
    wchar_t path[kChainPathLength] = {};
    *fits = named && zol::IRCalibrationManager::getInstance()->createConfigFilepath(
                         path, config_.tableDirectory, kChainPathLength, name.c_str(), L".prn");
    if (*fits) {
        return path;
    }
    // The whole path as it would have been, for the message.
    std::wstring dir = config_.tableDirectory;
    return dir + L"/" + name + L".prn";
}

HRESULT ImageProcessing::modelBuildFailed(const std::wstring& path, HRESULT hr) {
    KLOG_ERROR("Temperature table of camera "
               << shared_.serial
               << " cannot be built from its model: " << platform::toNarrow(path));
    // A failing code is passed on unchanged; a success code given in error becomes E_FAIL.
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT ImageProcessing::loadTemperatureTable() {
    Cali* cali = description();
    const wchar_t* text = shared_.opticsText.c_str();
    const int optic = cali->findOpticsIndex(shared_.fov, text);
    const int range = cali->findTempRange(shared_.fov, text, shared_.tMin, shared_.tMax);
    // The optic and the range have to exist in the description before anything is reset or sent to
    // the camera.
    if (optic < 0 || range < 0) {
        KLOG_ERROR("Invalid temperature table params given, Optics: " << optic
                                                                      << ", TempRange: " << range);
        return E_INVALIDARG;
    }
    CaliTempRange data;
    cali->getTempRangeData(CaliOpticsKey{shared_.fov, shared_.opticsText}, range, &data);

    // Any normalisation from an earlier range is dropped, and the correction reads the new primary
    // until buildNormalization switches it to a secondary table.
    normalizationCount_ = 0;
    normalizationTable_.reset();
    secondaryTable_.reset();
    primaryTable_ = std::make_unique<TemperatureTable>(&shared_);
    correctionTable_ = primaryTable_.get();
    primaryStale_ = false;
    shared_.energyAtTMin = shared_.energyAtTMax = 0.0f;
    // modelTable chooses a table built from a model alone; otherwise the range's table file is
    // loaded.
    const HRESULT hr = modelTable ? buildModelTable(data) : loadFileTable(data);
    if (SUCCEEDED(hr)) {
        // The range limits in the energies of the table the correction works in.
        shared_.energyAtTMin = correctionTable_->temperatureToEnergy(shared_.tMin);
        shared_.energyAtTMax = correctionTable_->temperatureToEnergy(shared_.tMax);
    }
    return hr;
}

// The primary table from a model alone (no table file).
HRESULT ImageProcessing::buildModelTable(const CaliTempRange& data) {
    TableModel model;
    // The model spans from -5 to the range's upper limit and from energy 0 to 15000. A wavelength
    // of 0.3 or less falls back to 1.1, so a range with Lambda 0 gets 1.1.
    model.T1 = -5.0;
    model.T3 = shared_.tMax;
    model.E1 = 0;
    model.E3 = 15000;
    model.lambda = data.tableParams.Lambda > 0.3 ? data.tableParams.Lambda : 1.1;
    const HRESULT hr =
        primaryTable_->buildFromModel(model, shared_.tMin, shared_.tMax, -5.0f, kDecimalMode);
    // The model is written to the metadata even when the build fails, with Normalize shown as
    // true.
    ImagerMetadataModel shown{model.T1, model.T3, model.E1, model.E3, model.lambda,
                              0.0,      -100.0,   0,        true};
    fillMetadataFromModel(shown);
    if (FAILED(hr)) {
        bool fits = false;
        return modelBuildFailed(tableFilePath(&fits), hr);
    }
    return S_OK;
}

// The range's table file, fitted; with Normalize its normalisation onto a model, and with a
// wavelength the primary table rebuilt from that model.
HRESULT ImageProcessing::loadFileTable(const CaliTempRange& data) {
    // The raw limits are cleared until setRadiationParameters fills them through updateRawLimits.
    metadataRecord_->tMinRaw = 0;
    metadataRecord_->tMaxRaw = 0;
    bool fits = false;
    const std::wstring path = tableFilePath(&fits);
    if (!fits) {
        // A cut path would name another file; the camera stays as it is.
        KLOG_ERROR("Calibration file path not valid: " << platform::toNarrow(path));
        return E_INVALIDARG;
    }
    // The camera gets the range's Fid, skim and bias before the file is read, so it has them even
    // when loading fails below.
    sendRangeSettings(data);

    TableModel model;
    HRESULT hr = primaryTable_->loadFile(path, kDecimalMode);
    if (FAILED(hr)) {
        KLOG_ERROR("Loading primary table failed: " << platform::toNarrow(path));
        return hr;
    }
    if (shared_.revision2100) {
        float rising = 0.0f;
        // On revisions 2100..2199 the temperature where the table starts rising is kept, with 600
        // when none is found.
        shared_.risingStartTemp = FAILED(primaryTable_->findRisingStart(rising)) ? 600.0f : rising;
    }
    // The fit fills model from the file's reference points; that model is what normalisation and
    // the rebuild below start from.
    hr = primaryTable_->fitReferencePoints(model);
    if (FAILED(hr)) {
        KLOG_ERROR("Temperature table of camera "
                   << shared_.serial << " cannot be fitted: " << platform::toNarrow(path));
        return hr;
    }
    if (data.tableParams.Normalize && !buildNormalization(data.tableParams, model)) {
        return modelBuildFailed(path, E_FAIL);
    }
    // A fitted or range wavelength rebuilds the primary table from the model, and the metadata
    // then shows the model with Normalize false.
    if (model.lambda > 0.0) {
        hr = primaryTable_->buildFromModel(model, shared_.tMin, shared_.tMax, -5.0f, kDecimalMode);
        if (FAILED(hr)) {
            return modelBuildFailed(path, hr);
        }
        ImagerMetadataModel shown{model.T1, model.T3, model.E1, model.E3, model.lambda,
                                  0.0,      -100.0,   0,        false};
        fillMetadataFromModel(shown);
    }
    return S_OK;
}

// Fid, skim and bias of the range: the adjusted skim survives a reload of the same range.
void ImageProcessing::sendRangeSettings(const CaliTempRange& data) {
    BaseControlDevice* device = shared_.device;
    if (device == nullptr) {
        return;
    }
    device->SetFid(data.Fid);
    // The adjusted skim is reused only when the range's calibrated skim matches the one last
    // loaded. Any other range gets its own skim and forgets every pending adjustment.
    if (shared_.adjustedSkim != 0 && data.Skim == shared_.calibratedSkim) {
        device->SetSkim_Ext(shared_.adjustedSkim);
    } else {
        device->SetSkim(data.Skim);
        shared_.adjustedSkim = 0;
        shared_.pendingSkimDelta = 0;
        shared_.flagsSinceSkimChange = 0;
    }
    // This is recorded only after the comparison above, which compares the new range with the
    // previous one.
    shared_.calibratedSkim = data.Skim;
    // The two pauses around enabling bias block the caller for about 200 ms.
    platform::clock().sleepMs(100);
    device->SetBiasEnable(true);
    platform::clock().sleepMs(100);
}

// The pixel energies stay in the file table's scale (kept as the secondary table); the
// normalisation maps them onto the model that replaces the primary afterwards: the range's
// own, or without a wavelength of its own the fitted one in `model`.
bool ImageProcessing::buildNormalization(const CaliTableParams& params, TableModel& model) {
    // The secondary is a copy of the primary as read from the file, and the correction now reads
    // it through the table slot.
    secondaryTable_ = std::make_unique<TemperatureTable>(*primaryTable_);
    correctionTable_ = secondaryTable_.get();
    // Beyond the file's points its energies follow the line fitted to them, in their own gain.
    secondaryTable_->sourceModel = model;
    // Only a range with a wavelength of its own replaces the fitted model; otherwise the
    // normalisation maps onto the fit.
    if (params.Lambda > 0.0) {
        model.T1 = params.T1;
        model.T3 = params.T3;
        model.E1 = params.E1;
        model.E3 = params.E3;
        model.lambda = params.Lambda;
    }
    int offset = 0;
    if (!secondaryTable_->buildNormalizationLut(model, shared_.tMin, shared_.tMax, kDecimalMode,
                                                normalizationTable_, &normalizationCount_,
                                                &offset) ||
        !normalizationTable_ || normalizationCount_ == 0) {
        // On failure the lookup table is dropped, but the correction keeps reading the secondary
        // table; loadFileTable then reports the model build as failed.
        normalizationCount_ = 0;
        normalizationTable_.reset();
        return false;
    }
    normalizationOffset_ = offset;
    // Every normalisation operator gets the same table, count and offset.
    for (OpEnergyNormalize* norm : energyNormalize_) {
        norm->loadLut(normalizationTable_.get(), normalizationCount_,
                      static_cast<std::int16_t>(normalizationOffset_));
    }
    return true;
}

void ImageProcessing::updateRawLimits() {
    metadataRecord_->tMinRaw = imager_metadata::toRaw(shared_.tMin);
    metadataRecord_->tMaxRaw = imager_metadata::toRaw(shared_.tMax);
}

HRESULT ImageProcessing::setRadiationParameters(std::uint32_t index, const RadiationParameters& p) {
    // Needs a loaded temperature table and an existing operator at index.
    if (primaryTable_ == nullptr || index >= energy2Temp_.size()) {
        return E_FAIL;
    }
    OpEnergy2Temp* temp = energy2Temp_[index];
    OpEnergyNormalize* norm = getEnergyNormalize(index);
    // A reset puts both operators back to identity without touching the tables or the metadata.
    if (p.reset) {
        temp->resetToIdentity();
        if (norm != nullptr) {
            norm->resetToIdentity();
        }
    } else {
        RadiationRecord r;
        r.emissivity = p.emissivity;
        r.transmissivity = p.transmissivity;
        r.ambient = p.ambientTemperature;
        // The scene factor is emissivity times transmissivity: 0.95 x 0.9 gives 0.855.
        const float x = p.emissivity * p.transmissivity;
        primaryTable_->applyRadiation(r, x, false);
        // The file-scale pass is needed only with a normalisation, and only when x differs from 1.
        if (normalizationTable_ && normalizationCount_ != 0 && secondaryTable_ && x != 1.0f) {
            applyRadiationInFileScale(r, x);
        }
        // The converter always loads the primary's LUT, which applyRadiationInFileScale may just
        // have rewritten.
        temp->loadLut(primaryTable_->lut.data(), static_cast<int>(primaryTable_->lut.size()),
                      static_cast<std::int16_t>(primaryTable_->energyOffset));
        if (norm != nullptr) {
            if (normalizationTable_ && normalizationCount_ != 0) {
                norm->loadLut(normalizationTable_.get(), normalizationCount_,
                              static_cast<std::int16_t>(normalizationOffset_));
            } else {
                norm->resetToIdentity();
            }
        }
        // Only the first channel's values reach the metadata record; the second ambient is stored
        // only when p.index differs from the channel index.
        if (index == 0) {
            metadataRecord_->emissivity = permille(p.emissivity);
            metadataRecord_->transmissivity = permille(p.transmissivity);
            metadataRecord_->ambientRaw = imager_metadata::toRaw(p.ambientTemperature);
            metadataRecord_->secondAmbientRaw =
                p.index == index ? 0 : imager_metadata::toRaw(p.secondAmbientTemperature);
            updateRawLimits();
        }
    }
    // The correction's deviation is refreshed after both a reset and an update.
    if (OpCorr* corr = getCorrection(index)) {
        corr->updateDeviation();
    }
    return S_OK;
}

// With normalisation the pixel energies are the file table's, carried onto the model's scale
// only to be read. The scene's measured = x * object + (1 - x) * ambient holds in the file's
// energies, which are not a linear map of the model's: it is solved there, and each model
// energy reads what its temperature's file energy reads. At x = 1 the model's own LUT is exact.
// The file's lines read between the middles of rounded runs, as the normalisation maps them.
void ImageProcessing::applyRadiationInFileScale(const RadiationRecord& r, float x) {
    // The radiation is applied to a copy, so the secondary table the correction reads keeps its
    // plain energies.
    TemperatureTable file(*secondaryTable_);  // the correction keeps reading the secondary
    file.spreadRuns(kDecimalMode);
    file.applyRadiation(r, x, false);
    TemperatureTable& model = *primaryTable_;
    const int n = model.lutSize;
    // Each model LUT entry looks up the temperature at its own energy, takes the file energy for
    // that temperature plus the file's offset (clamped into the file LUT), and copies the file's
    // value from there.
    for (int i = 0; i < n; ++i) {
        const float t = model.temperatures[model.energyToIndex(model.energyAtIndex(i))];
        const long e = std::lround(file.ambientEnergy(t)) + file.energyOffset;
        model.lut[i] = file.lut[std::clamp<long>(e, 0, file.lutSize - 1)];
    }
    // The last two entries repeat the third-to-last one.
    model.lut[n - 2] = model.lut[n - 3];
    model.lut[n - 1] = model.lut[n - 2];
}

HRESULT ImageProcessing::updateRadiationParameters(std::uint32_t index, float emissivity,
                                                   float transmissivity) {
    float flagTemp = kUnknownTemperature;
    float boxTemp = kUnknownTemperature;
    getTempFlag(&flagTemp);
    KLOG_DEBUG("Update flag temperature: " << flagTemp);
    getTempBox(&boxTemp);
    KLOG_DEBUG("Update box temperature: " << boxTemp);
    RadiationParameters p;
    p.reset = 0;
    p.emissivity = emissivity;
    p.transmissivity = transmissivity;
    p.flagTemperature = flagTemp;
    // The ambient temperature is taken as 5 degrees below the box: a box at 30 gives 25.
    p.ambientTemperature = boxTemp - 5.0f;
    p.index = 0;
    p.secondAmbientTemperature = 0.0f;
    // The result of setRadiationParameters is dropped, so this returns S_OK even when no table is
    // loaded.
    setRadiationParameters(index, p);
    return S_OK;
}

float ImageProcessing::refreshedTemperature(float& kept,
                                            std::int32_t (BaseControlDevice::*getter)(float*)) {
    // The device is asked only while the kept value is still -100. The answer is written back, so
    // later calls return the kept value without a device query.
    if (kept == kUnknownTemperature && shared_.device != nullptr) {
        float t = kUnknownTemperature;
        (shared_.device->*getter)(&t);
        kept = t;
    }
    return kept;
}

HRESULT ImageProcessing::getTempFlag(float* t) {
    if (t == nullptr) {
        return E_POINTER;
    }
    float fallback = kUnknownTemperature;
    *t = refreshedTemperature(metadata_ != nullptr ? metadata_->lastFlagTemp : fallback,
                              &BaseControlDevice::GetTempFlag);
    return S_OK;
}

HRESULT ImageProcessing::getTempBox(float* t) {
    if (t == nullptr) {
        return E_POINTER;
    }
    float fallback = kUnknownTemperature;
    *t = refreshedTemperature(metadata_ != nullptr ? metadata_->lastBoxTemp : fallback,
                              &BaseControlDevice::GetTempBox);
    return S_OK;
}

HRESULT ImageProcessing::getTempChip(float* t) {
    if (t == nullptr) {
        return E_POINTER;
    }
    float fallback = kUnknownTemperature;
    *t = refreshedTemperature(metadata_ != nullptr ? metadata_->lastChipTemp : fallback,
                              &BaseControlDevice::GetTempChip);
    return S_OK;
}

HRESULT ImageProcessing::getTemperatureTableParameters(double* refTemp1, double* refTemp2,
                                                       double* refTemp3, std::int16_t* refValue1,
                                                       std::int16_t* refValue2,
                                                       std::int16_t* refValue3, double* wavelength1,
                                                       double* wavelength2) {
    if (refTemp1 == nullptr || refTemp2 == nullptr || refTemp3 == nullptr || refValue1 == nullptr ||
        refValue2 == nullptr || refValue3 == nullptr || wavelength1 == nullptr ||
        wavelength2 == nullptr) {
        return E_POINTER;
    }
    if (metadataRecord_ == nullptr) {  // before init or after destroyChain
        return E_FAIL;
    }
    const ImagerMetadataRecord& r = *metadataRecord_;
    *refTemp1 = (r.refTemp1Raw - 1000.0) * 0.1;
    *refTemp2 = (r.refTemp2Raw - 1000.0) * 0.1;
    *refTemp3 = (r.refTemp3Raw - 1000.0) * 0.1;
    *refValue1 = static_cast<std::int16_t>(r.refValue1);
    *refValue2 = static_cast<std::int16_t>(r.refValue2);
    *refValue3 = static_cast<std::int16_t>(r.refValue3);
    *wavelength1 = r.wavelength1 * 1e-6;
    *wavelength2 = r.wavelength2 * 1e-6;
    return S_OK;
}

HRESULT ImageProcessing::getMetaData(ImagerMetadataRecord* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // The record is assembled in a zeroed local buffer and copied whole, so every field not set
    // below reaches the caller as 0.
    std::uint8_t bytes[ImagerMetadataRecord::kFixedSize] = {};
    auto* o = reinterpret_cast<ImagerMetadataRecord*>(bytes);
    o->recordSize = ImagerMetadataRecord::kFixedSize;
    o->version = ImagerMetadataRecord::kVersion;
    if (metadataRecord_ != nullptr) {
        const ImagerMetadataRecord& k = *metadataRecord_;
        o->emissivity = k.emissivity;
        o->ambientRaw = k.ambientRaw;
        o->fov = k.fov;
        o->tMinRaw = k.tMinRaw;
        o->tMaxRaw = k.tMaxRaw;
        o->secondAmbientRaw = k.secondAmbientRaw;
        o->refTemp1Raw = k.refTemp1Raw;
        o->refTemp2Raw = k.refTemp2Raw;
        o->refValue1 = k.refValue1;
        o->refValue2 = k.refValue2;
        o->wavelength1 = k.wavelength1;
        o->refTemp3Raw = k.refTemp3Raw;
        o->refValue3 = k.refValue3;
        o->wavelength2 = k.wavelength2;
        o->transmissivity = k.transmissivity;
        o->tableMode = k.tableMode;
        o->frameRate = k.frameRate;
        o->tMinExtRaw = k.tMinExtRaw;
        o->tMaxExtRaw = k.tMaxExtRaw;
        o->reserved90 = k.reserved90;
        o->reserved92 = k.reserved92;
    }
    o->serial = shared_.serial;
    o->decimal = 0;

    Cali* cali = description();
    // 255 means not found. The optic index goes to the first optic with the record's field of
    // view, whatever its text.
    o->opticIndex = 255;
    o->rangeIndex = 255;
    const int count = cali->getOpticsCount();
    for (int i = 0; i < count && i < 255; ++i) {
        CaliOpticsKey key;
        if (cali->getOptics(i, &key) && key.FOV == static_cast<std::int32_t>(o->fov)) {
            o->opticIndex = static_cast<std::uint8_t>(i);
            break;
        }
    }
    // The range index is searched only in the optic with an empty text. A range matches when its
    // limits equal the raw limits exactly: raw 1200 gives 20.0.
    const int optic = cali->findOptics(CaliOpticsKey{static_cast<std::int32_t>(o->fov), L""});
    if (optic >= 0) {
        CaliOpticsKey key{static_cast<std::int32_t>(o->fov), L""};
        CaliOptics data;
        if (cali->getOpticsData(optic, &data)) {
            const float lo = static_cast<float>((o->tMinRaw - 1000) * 0.1);
            const float hi = static_cast<float>((o->tMaxRaw - 1000) * 0.1);
            for (std::size_t j = 0; j < data.ranges.size() && j < 255; ++j) {
                if (data.ranges[j].TempLo == lo && data.ranges[j].TempHi == hi) {
                    o->rangeIndex = static_cast<std::uint8_t>(j);
                    break;
                }
            }
        }
    }

    const std::int64_t seconds = platform::clock().systemTimeMs() / 1000;
    // Whole seconds since 1970, plus the seconds from year 1 to 1970, are turned into 100-ns
    // units. Sub-second time is dropped.
    o->time = (seconds + kEpochOffsetSeconds) * 10000000LL;
    o->zero22 = 0;

    float flag = kUnknownTemperature, chip = kUnknownTemperature, box = kUnknownTemperature;
    getTempFlag(&flag);
    getTempChip(&chip);
    getTempBox(&box);
    o->tempFlag100 = centi(flag);
    o->tempChip100 = centi(chip);
    o->tempBox100 = centi(box);
    // Without a metadata operator the optics temperature is stored as 0, while the other three are
    // stored as -100 read through centi.
    o->tempOptics100 = centi(metadata_ != nullptr ? metadata_->lastOpticsTemp : 0.0f);

    if (metadata_ != nullptr) {
        // The 128 bytes leave room for two analog values.
        const std::size_t n = std::min<std::size_t>(metadata_->lastAnalogValues.size(), 2);
        for (std::size_t i = 0; i < n; ++i) {
            o->setEntry(static_cast<unsigned>(i), metadata_->lastAnalogValues[i]);
        }
        o->digitalInputBits = metadata_->lastDigitalWord;
        o->hwFrameCounter = metadata_->lastHwFrameCounter;
        o->flagState = static_cast<std::uint8_t>(metadata_->lastFlagState);
    }
    std::memcpy(out, bytes, sizeof(bytes));
    return S_OK;
}

HRESULT ImageProcessing::applySensorOffsets() {
    BaseControlDevice* device = shared_.device;
    if (device == nullptr) {
        return S_OK;
    }
    // The offsets come from the chain's own description, or from the process-wide one when the
    // chain holds none.
    const CaliMain main = description()->getMain();
    device->setBoxOffset(main.TempBoxOffset);
    device->setChipGain(main.TempChipFactor);
    device->setChipOffset(main.TempChipOffset);
    device->setFlagOffset(main.TempFlagOffset);
    device->setOpticsOffset(main.TempOpticsOffset);
    return S_OK;
}

HRESULT ImageProcessing::applyTecCalibration() {
    BaseControlDevice* device = shared_.device;
    if (device == nullptr) {
        return S_OK;
    }
    const CaliMain main = description()->getMain();
    device->setTecOffset(main.TempTECOffset);
    device->setTecGain(main.TempTECGain);
    // Cameras before revision 20 get the process-interface calibration on channel 0; later ones
    // get TEC limits of 0 to 80 instead.
    if (shared_.hardwareRevision < 20) {
        // Cameras without analog channels have no entries; the setters leave those alone.
        device->setPifInOffset(0, main.PifInOffset);
        device->setPifInGain(0, main.PifInGain);
        device->setPifOutOffset(0, main.PifOutOffset);
        device->setPifOutGain(0, main.PifOutGain);
    } else {
        device->setTecMaxTemperature(80.0f);
        device->setTecMinTemperature(0.0f);
    }
    device->SetTec_D(main.TecD);
    device->SetTec_B(main.TecB);
    device->SetTec_C(main.TecC);
    return S_OK;
}

HRESULT ImageProcessing::applyFlagCycles() {
    if (shared_.device != nullptr) {
        shared_.device->SetFlagCycle(description()->getMain().FlagCycles);
    }
    return S_OK;
}

HRESULT ImageProcessing::setAutoChipHeating() {
    OpCorr* corr = getCorrection(0);
    if (shared_.device != nullptr && corr != nullptr) {
        // The TEC target is the chip temperature of the correction's calibration; it is sent
        // twice.
        const float t = corr->getCaliChipTemp();
        shared_.device->SetTempTec(t);
        shared_.device->SetTempTec(t);
    }
    return S_OK;
}

HRESULT ImageProcessing::configurePif(const PifConfigRecord* record) {
    if (record == nullptr) {
        return E_POINTER;
    }
    // The counts are summed in size_t. For example 2 digital inputs and 1 analog input need the
    // header plus 3 entry sizes.
    const std::size_t channels = std::size_t(record->digitalInputCount) + record->analogInputCount +
                                 record->analogOutputCount + record->digitalOutputCount;
    if (record->size < PifConfigRecord::kHeaderSize + channels * PifConfigRecord::kEntrySize) {
        // Its channel entries would be read past its end.
        KLOG_ERROR("Process interface configuration too short: " << record->size << " bytes for "
                                                                 << channels << " channels");
        return E_INVALIDARG;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
    // A copy is kept, so shared_.pifConfig stays valid after the caller frees its record.
    // Replacing the copy invalidates the old pointer, which is why shared_.pifConfig is set again
    // at once.
    pifRecord_.assign(bytes, bytes + record->size);
    const auto* kept = reinterpret_cast<const PifConfigRecord*>(pifRecord_.data());
    shared_.pifConfig = kept;

    // Without a device the configuration is only stored for the metadata and process(); the camera
    // is not configured.
    if (BaseControlDevice* device = shared_.device) {
        // The entries stand in the order digital inputs, analog inputs, analog outputs,
        // digital outputs; channels count from 0 within each kind.
        const std::uint16_t hw = shared_.hardwareRevision;
        std::size_t e = 0;
        for (unsigned i = 0; i < kept->digitalInputCount; ++i) {
            configureDigitalInput(*device, *kept, *kept->entry(e++), i);
        }
        for (unsigned j = 0; j < kept->analogInputCount; ++j) {
            configureAnalogInput(*device, *kept, *kept->entry(e++), j);
        }
        for (unsigned k = 0; k < kept->analogOutputCount; ++k) {
            configureAnalogOutput(*device, *kept, *kept->entry(e++), k, hw);
        }
        for (unsigned m = 0; m < kept->digitalOutputCount; ++m) {
            configureDigitalOutput(*device, *kept->entry(e++), m, hw);
        }
    }
    if (metadata_ != nullptr) {
        // The metadata operator re-reads the configuration, including its channel counts.
        metadata_->refreshConfiguration();
    }
    return S_OK;
}

unsigned ImageProcessing::queryOutputFrequency(unsigned width, unsigned height, unsigned rate) {
    if (source_ == nullptr) {
        return 0;
    }
    FormatRequest request;
    request.width = static_cast<std::int32_t>(width);
    request.height = static_cast<std::int32_t>(height);
    request.frequency = static_cast<double>(rate);
    FormatInfo formats[2];
    int count = 0;
    // Zero stands for no source, a query that does not return S_OK, or no matching format;
    // otherwise the first format's frequency is returned, truncated.
    if (source_->queryFormats(&request, formats, &count) != S_OK || count <= 0) {
        return 0;
    }
    return static_cast<unsigned>(formats[0].frequency);
}

// These setters do nothing silently without a chain, so a value set before init is lost.
void ImageProcessing::setFlagStateCallback(FlagStateCallback callback) {
    if (flag_ != nullptr) {
        flag_->flagStateCallback = callback;
    }
}

void ImageProcessing::setFlagCorrectionMode(std::int32_t mode) {
    if (flag_ != nullptr) {
        flag_->correctionMode = mode;
        flag_->updateCorrectionMode();
    }
}

std::uint16_t ImageProcessing::getFlagCycles() const {
    return flag_ != nullptr ? flag_->getFlagCycles() : 0;
}

bool ImageProcessing::restartFlagSum() {
    return flag_ != nullptr && flag_->restartClosedSum();
}

std::int32_t ImageProcessing::getLastFlagState() const {
    // 4 is the flag state the device frame starts in after initOperators.
    return metadata_ != nullptr ? metadata_->lastFlagState : 4;
}

void ImageProcessing::setFrameLock(zol::FrameMutex* lock) {
    if (postProcessing_ != nullptr) {
        postProcessing_->setFrameLock(lock);
    }
}

void ImageProcessing::setOutputRate(double ratio) {
    if (postProcessing_ != nullptr) {
        postProcessing_->setRate(ratio);
    }
}

void ImageProcessing::setUseMultiThreading(bool on) {
    if (postProcessing_ != nullptr) {
        postProcessing_->setUseThread(on);
    }
}

// The energy image is the normalisation operator's output; null before init or before its first
// frame.
const OpFrame* ImageProcessing::getEnergyFrame() const {
    const OpEnergyNormalize* norm = getEnergyNormalize(0);
    return norm != nullptr ? norm->frame : nullptr;
}

bool ImageProcessing::hasThermalOutput() const {
    const OpEnergy2Temp* last = getEnergy2Temp(0);
    return last != nullptr && last->frame != nullptr;
}

void ImageProcessing::stopWorker() {
    if (postProcessing_ != nullptr) {
        postProcessing_->stopWorker();
    }
}

void ImageProcessing::destroyChain() {
    // The post-processing worker stops first: it may be running the operators behind it.
    stopWorker();
    // Operators go from the back, so the later ones, which hold the earlier ones as inputs, are
    // freed first.
    while (!operators_.empty()) {
        operators_.pop_back();
    }
    // The typed pointers refer to operators owned by operators_ and are cleared so that none is
    // left dangling.
    device_ = nullptr;
    metadata_ = nullptr;
    source_ = nullptr;
    visibleSource_ = nullptr;
    flag_ = nullptr;
    radialDistortion_ = nullptr;
    postProcessing_ = nullptr;
    correction_.clear();
    energyNormalize_.clear();
    energy2Temp_.clear();
    measurementFields_.clear();  // the callers' records
    deviceFrame_.reset();
    // The correction's table slot is cleared before the tables it may point to are freed.
    correctionTable_ = nullptr;
    primaryTable_.reset();
    secondaryTable_.reset();
    normalizationTable_.reset();
    normalizationCount_ = 0;
    shared_.opticsText.clear();
    shared_.pifConfig = nullptr;
    pifRecord_.clear();
    metadataRecord_.reset();
    cali_.reset();  // after the operators that read it
}

// Before init and after destroyChain this returns the process-wide instance, which holds what its
// own readXML read last.
Cali* ImageProcessing::description() const {
    return cali_ != nullptr ? cali_.get() : Cali::getInstance();
}
