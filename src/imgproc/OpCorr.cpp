// The per-pixel correction operator (OpCorr): its calibration data file and its frame
// step, on the capture thread or the post-processing worker.

#include "imgproc/OpCorr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "imgproc/Cali.h"
#include "imgproc/CorrectionDataHeader.h"
#include "imgproc/FrameLimits.h"
#include "imgproc/PixelKernels.h"
#include "imgproc/TemperatureEncoding.h"
#include "imgproc/TemperatureTable.h"
#include "kelvix/IRCalibrationManager.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "sdk/Log.h"

namespace {

// Each plane is a whole-sensor array of little-endian 16-bit words, and the file also carries one
// shift word and one base word per plane, which read into planeShift_ and planeBase_.
constexpr int kPlanes = 6;  // in the file
// Planes 2 and 3 carry nothing the correction uses: only 0, 1, 4 and 5 are kept, in this
// order, and plane k stands at kept position kKept[k].
constexpr int kKeptPlanes = 4;
// For example, plane 4 goes to kept slot 2, so its data starts at 2 * n in planes_. Planes marked
// -1 are still read from the file, to move past them, and then dropped.
constexpr int kKept[kPlanes] = {0, 1, -1, -1, 2, 3};
// Used when the format's frame period is not positive: with 1000000, init gives window_ = 5000000
// / 1000000 + 0.5 = 5 and framesIn5s_ = 50.
constexpr std::int64_t kDefaultPeriod = 1000000;
// At most one pixel in this many may lie apart from the others' whole gain.
constexpr std::size_t kNearExceptionShare = 64;

// One pixel's energy, in 64 bits (large gains must not overflow), limited.
std::int16_t gainOffsetOf(std::int16_t in, std::int32_t gain, std::int32_t offset,
                          std::int32_t add) {
    // The gain is 16.16 fixed point, and the shift drops its 16 fraction bits. For example, in =
    // 1000 with gain 0x18000 (1.5) gives 1500; offset and add are then summed and the result is
    // clamped to kEnergyMin..kEnergyMax before narrowing.
    const std::int64_t v = ((static_cast<std::int64_t>(in) * gain) >> 16) + offset + add;
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, kEnergyMin, kEnergyMax));
}

double planeScale(std::uint16_t shift) {
    // Returns 2^-(shift mod 32): a shift word of 3 gives 0.125, and so does 35. The modulo keeps
    // the exponent in 0..31.
    return std::ldexp(1.0, -static_cast<int>(shift % 32u));
}

// Reads count 16-bit little-endian words whatever the host byte order is: the byte pair 0x34, 0x12
// gives 0x1234. The caller's buffer must hold count words.
bool readWords(std::FILE* f, std::uint16_t* out, std::size_t count) {
    std::vector<std::uint8_t> bytes(count * 2);
    // A zero count skips fread and succeeds. On a short read nothing is written to out.
    if (count != 0 && std::fread(bytes.data(), 2, count, f) != count) {
        return false;
    }
    // Words are assembled only after the whole read succeeded.
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return true;
}

// Bytes left in the file from the current position.
std::size_t remainingBytes(std::FILE* f) {
    // Returns 0 when the position is unknown or the seek fails. holdsSensor then refuses any
    // non-empty need.
    const long here = std::ftell(f);
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) {
        return 0;
    }
    const long end = std::ftell(f);
    // Goes back to where reading stood, so the caller's next read continues from there.
    std::fseek(f, here, SEEK_SET);
    // Never wraps below zero when the position lies past the end.
    return end > here ? static_cast<std::size_t>(end - here) : 0;
}

// Whether the rest of the file holds the coefficients of a w x h sensor, `perPixel` bytes
// each, and those of no more pixels (another camera's sensor); logs the refusal when not.
bool holdsSensor(std::FILE* f, const std::string& path, std::uint64_t perPixel, std::size_t w,
                 std::size_t h) {
    // Accepts a remainder from needed up to needed + perPixel - 1 bytes. For example, with
    // perPixel 12 and 100 pixels, 1200 to 1211 bytes pass, while 1212 bytes are refused as 101
    // pixels.
    const std::uint64_t left = remainingBytes(f);
    // Computed in 64 bits; readCalibration has already bounded w * h by kMaxFramePixels.
    const std::uint64_t needed = perPixel * w * h;
    if (left < needed) {
        KLOG_ERROR("Calibration file " << path << " refused: " << needed
                                       << " bytes of coefficients expected, " << left
                                       << " bytes left in the file");
        return false;
    }
    if (left - needed >= perPixel) {
        KLOG_ERROR("Calibration file " << path << " refused: it holds the coefficients of "
                                       << left / perPixel << " pixels, this camera's sensor has "
                                       << w << " x " << h);
        return false;
    }
    return true;
}

// Deleter for the unique_ptr in readCalibration, so each return after the open closes the file.
// unique_ptr does not call it for a null pointer.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// cali_ may be null; rebuildGain then uses a default CaliMain.
OpCorr::OpCorr(OpBase* predecessor, SharedParameterBlock* shared, Cali* cali,
               zol::IRMeasurementField* field)
    : OpBase(predecessor, 6, L"# Correction", shared), cali_(cali), field_(field) {}

OpCorr::~OpCorr() = default;

// nextGainTime_ and nextOffsetTime_ are this tick plus a delay in ms, and they are tested with
// platform::reached.
std::uint32_t OpCorr::nowMs32() const {
    return platform::clock().tickMs();
}

bool OpCorr::tableValid() const {
    // table_ points to the pointer of the current table. Both levels must be set and the table
    // flagged valid.
    return table_ != nullptr && *table_ != nullptr && (*table_)->valid != 0;
}

HRESULT OpCorr::init(OpBase* predecessor) {
    // Output buffers are shaped like the predecessor's frame.
    HRESULT hr = allocateLikePredecessor(predecessor, 1);
    if (FAILED(hr)) {
        return hr;
    }
    // A negative pixel count gives empty coefficient planes.
    const std::size_t n = static_cast<std::size_t>(std::max(pixelCount_, 0));
    // Unit gains and zero offsets until a calibration is loaded.
    resetCoefficients(n);
    // Room for the longest repair list, so that no frame allocates.
    repairListed_.assign(n, false);
    // Matches buildRepairList's cap: n / 50 defects, the flag's pixels, and one more for the last
    // pixel appended when a sample list is shared.
    repairList.reserve(n / 50 + kMaxExtraPixels + 1);
    // Does nothing while planes_ is empty, i.e. before readCalibration.
    rebuildGain(true);
    if (!shared_->revision2100) {
        // Does nothing here until drift is primed, but it starts the 500 ms offset throttle.
        rebuildOffset();
    }
    std::int64_t period = predecessor->frame->format->avgTimePerFrame;
    if (period <= 0) {
        period = kDefaultPeriod;
    }
    // At least one frame per window and per 5 s, whatever the period says.
    window_ = std::max<std::int32_t>(1, static_cast<std::int32_t>(5000000.0 / period + 0.5));
    // Weight of the drift mean in updateDrift. With a period of 333333 it is 150, so each new
    // delta counts for 1/150 of the mean.
    framesIn5s_ = static_cast<float>(std::max<std::int64_t>(1, 50000000 / period));
    // Kept beside framesIn5s_ so that each frame's mean update needs no subtraction.
    framesIn5sMinus1_ = framesIn5s_ - 1.0f;
    // Reset until updateDrift derives it from plane 4 on priming.
    driftThreshold_ = 1.0f;
    return hr;
}

void OpCorr::resizeCoefficients(std::size_t n) {
    // The swap releases the wide planes' memory, not just their size. widenGains and widenOffsets
    // refill them from the compact planes.
    std::vector<std::int16_t>().swap(gainHigh_);
    gainHigh8_.resize(n);
    gainLow_.resize(n);
    offsets16_.resize(n);
    std::vector<std::int16_t>().swap(offsetsHigh_);
    // Reserved to the same limit endGains stops at, so filling the exception list never allocates.
    nearExceptions_.reserve(n / kNearExceptionShare + 64);
}

void OpCorr::widenGains() {
    // Copies each compact high-gain entry into the wide plane, one for one.
    gainHigh_.assign(gainHigh8_.begin(), gainHigh8_.end());
}

void OpCorr::widenOffsets() {
    offsetsHigh_.resize(offsets16_.size());
    for (std::size_t p = 0; p < offsets16_.size(); ++p) {
        // The high word is the sign of the 16-bit offset, so the pair keeps its 32-bit value. For
        // example, -5 gets high -1 and low 0xFFFB.
        offsetsHigh_[p] = offsets16_[p] < 0 ? -1 : 0;
    }
}

void OpCorr::resetCoefficients(std::size_t n) {
    // The lock spans the whole rewrite, so that coefficients() never copies a half-written set.
    std::lock_guard<std::mutex> lock(gainMutex);
    resizeCoefficients(n);
    beginGains();
    // Zero offsets fit the compact layout.
    offsetsCompact_ = true;
    for (std::size_t p = 0; p < n; ++p) {
        // 0x10000 is gain 1.0 in 16.16, so each output is input + offset + flag energy.
        setGain(p, 0x10000);
        setOffset(p, 0);
    }
    endGains();
}

// Copies each pixel's gain and offset into records_ and lends the vector out. A caller edits it
// and then calls coefficientsChanged to write it back. The reference is valid until that call
// frees the vector.
std::vector<GainOffset>& OpCorr::coefficients() {
    std::lock_guard<std::mutex> lock(gainMutex);
    const std::size_t n = coefficientCount();
    records_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        records_[p] = GainOffset{gainAt(p), offsetAt(p)};
    }
    recordsLent_ = true;
    return records_;
}

void OpCorr::coefficientsChanged() {
    std::lock_guard<std::mutex> lock(gainMutex);
    // Without a preceding coefficients() call there is nothing to take back.
    if (!recordsLent_) {
        return;
    }
    // The size follows records_, so resizing the lent vector resizes the planes.
    const std::size_t n = records_.size();
    resizeCoefficients(n);
    beginGains();
    offsetsCompact_ = true;
    for (std::size_t p = 0; p < n; ++p) {
        setGain(p, records_[p].gain);
        setOffset(p, records_[p].offset);
    }
    endGains();
    std::vector<GainOffset>().swap(records_);  // the planes hold them again
    recordsLent_ = false;
}

void OpCorr::endGains() {
    // Starts with the near layout off. It is turned on only once every exception fits.
    gainsNear_ = false;
    nearExceptions_.clear();
    if (!gainsCompact_) {
        return;
    }
    // The whole number most gains lie within half of (-128..128 while they are compact).
    const std::size_t n = coefficientCount();
    auto whole = [&](std::size_t p) {
        // Rounds a 16.16 gain to the nearest whole number: 0x18000 (1.5) gives (0x18000 + 0x8000)
        // >> 16 = 2, and 0x17FFF gives 1.
        return static_cast<std::int32_t>((std::int64_t{gainAt(p)} + 0x8000) >> 16);
    };
    // One bucket for each whole value from -128 to 128.
    std::int32_t counts[257] = {};
    for (std::size_t p = 0; p < n; ++p) {
        ++counts[whole(p) + 128];
    }
    // std::max_element returns the first maximum, so ties pick the lowest whole value.
    nearHigh_ = static_cast<std::int32_t>(std::max_element(counts, counts + 257) - counts) - 128;
    // For 76800 pixels the limit is 76800 / 64 + 64 = 1264 exceptions.
    const std::size_t limit = n / kNearExceptionShare + 64;  // as reserved: no allocation
    for (std::size_t p = 0; p < n; ++p) {
        if (whole(p) != nearHigh_) {
            // Too many pixels differ: the list is dropped and gainsNear_ stays false, so compute
            // uses the full per-pixel gain kernel.
            if (nearExceptions_.size() == limit) {
                nearExceptions_.clear();
                return;
            }
            nearExceptions_.push_back(static_cast<std::int32_t>(p));
        }
    }
    gainsNear_ = true;
}

void OpCorr::freeCalibration() {
    // With planes_ empty, rebuildGain and rebuildOffset return at once, and buildRepairList finds
    // no gain defects.
    planes_.clear();
    planeShift_.clear();
    planeBase_.clear();
    samples_.clear();
    levels_.clear();
    slopes_.clear();
    sampleList_.clear();
    sampleCount_ = 0;
}

// Traced through rebuildGain: shift 0 gives s0 = 1, plane 1 is 0 so t = 1, and each gain is 1 * 1
// * 65536, a unit gain. In rebuildOffset every plane-4 and plane-5 term is 0, giving zero offsets.
// Plane 0 being 1 also keeps buildRepairList from marking pixels defective.
void OpCorr::setNeutralPlanes() {
    const std::size_t n = static_cast<std::size_t>(std::max(pixelCount_, 0));
    planeShift_.assign(kPlanes, 0);
    planeBase_.assign(kPlanes, 0);
    planes_.assign(kKeptPlanes * n, 0);
    std::fill(planes_.begin(), planes_.begin() + n, 1);
    resetCoefficients(n);
}

HRESULT OpCorr::readGainOffset(std::FILE* f, const std::string& path, int extraWords,
                               std::size_t sensorW, std::size_t sensorH) {
    // Zero-filled, so extra words the header does not supply read as 0.
    std::uint16_t extra[CorrectionDataHeader::kMaxExtraWords] = {};
    if (!readWords(f, extra, extraWords)) {
        return E_FAIL;
    }
    // For example, word 1250 gives (1250 - 1000) * 0.1 = 25.0, which rebuildGain compares with the
    // chip temperature.
    caliChipTemp_ = (extra[0] - 1000) * 0.1f;
    // For example, word 150 gives 1.5. rebuildOffset adds the smoothed drift to it and multiplies
    // plane 4's term by the sum.
    offsetCoefficient_ = extra[1] * 0.01f;

    const std::size_t w = static_cast<std::size_t>(width_);
    const std::size_t h = static_cast<std::size_t>(height_);
    // The window offset applies only on an axis where the sensor is wider than the frame.
    // readCalibration has already checked that the frame lies inside the sensor.
    const std::size_t x0 = sensorW > w ? static_cast<std::size_t>(shared_->deviceResOffsetX) : 0;
    const std::size_t y0 = sensorH > h ? static_cast<std::size_t>(shared_->deviceResOffsetY) : 0;
    const std::size_t sensorPixels = sensorW * sensorH;
    std::vector<std::uint16_t> shift(kPlanes), base(kPlanes);
    // Sizes are checked before the large allocations below.
    if (!readWords(f, shift.data(), kPlanes) || !readWords(f, base.data(), kPlanes) ||
        !holdsSensor(f, path, std::uint64_t{kPlanes} * 2, sensorW, sensorH)) {
        return E_FAIL;
    }
    // Shifts and bases are taken only after the size check has passed.
    planeShift_ = shift;
    planeBase_ = base;
    planes_.assign(kKeptPlanes * w * h, 0);
    // One sensor-sized buffer is reused for all six planes.
    std::vector<std::uint16_t> plane(sensorPixels);
    for (int p = 0; p < kPlanes; ++p) {
        if (!readWords(f, plane.data(), sensorPixels)) {
            return E_FAIL;
        }
        if (kKept[p] < 0) {
            continue;
        }
        for (std::size_t y = 0; y < h; ++y) {
            // Frame row y comes from sensor row y0 + y, starting at column x0. For a 400 x 300
            // sensor, a 384 x 288 frame and offset (8, 6), row 0 comes from sensor row 6, columns
            // 8 to 391.
            std::copy_n(plane.begin() + (y0 + y) * sensorW + x0, w,
                        planes_.begin() + kKept[p] * w * h + y * w);
        }
    }
    return S_OK;
}

HRESULT OpCorr::readSamplePoints(std::FILE* f, const std::string& path, int s, int extraWords,
                                 std::size_t sensorW, std::size_t sensorH) {
    std::uint16_t extra[CorrectionDataHeader::kMaxExtraWords] = {};
    if (!readWords(f, extra, extraWords)) {
        return E_FAIL;
    }
    // 65 is taken when the header supplies no extra word.
    caliChipTemp_ = extraWords > 0 ? (extra[0] - 1000) * 0.1f : 65.0f;

    const std::size_t w = static_cast<std::size_t>(width_);
    const std::size_t h = static_cast<std::size_t>(height_);
    const std::size_t x0 = sensorW > w ? static_cast<std::size_t>(shared_->deviceResOffsetX) : 0;
    const std::size_t y0 = sensorH > h ? static_cast<std::size_t>(shared_->deviceResOffsetY) : 0;
    // s is the header's field count: the number of levels, and of samples per pixel.
    const std::size_t ss = static_cast<std::size_t>(s);
    std::vector<std::uint16_t> levels(ss);
    if (!readWords(f, levels.data(), ss) ||
        !holdsSensor(f, path, std::uint64_t{ss} * 2, sensorW, sensorH)) {
        return E_FAIL;
    }
    // Lowers the first level, and with it the lowest output and the first segment's slope.
    if (levels[0] >= 5501 && levels[0] <= 5510) {
        levels[0] = 5500;
    }
    // The file stores the sensor row by row, with each pixel's s samples side by side.
    std::vector<std::uint16_t> row(sensorW * ss);
    samples_.assign(w * h * ss, 0);
    // Every sensor row is read, to move through the file; rows outside the frame are skipped.
    for (std::size_t y = 0; y < sensorH; ++y) {
        if (!readWords(f, row.data(), row.size())) {
            return E_FAIL;
        }
        if (y < y0 || y >= y0 + h) {
            continue;
        }
        std::copy_n(row.begin() + x0 * ss, w * ss, samples_.begin() + (y - y0) * w * ss);
    }
    // Levels are committed only after every row was read. On a failure readCalibration frees
    // samples_ as well.
    levels_ = std::move(levels);
    sampleCount_ = static_cast<std::int16_t>(s);

    // Slopes per pixel and segment; the last segment repeats the one before.
    slopes_.assign(w * h * ss, 0);
    // Slopes are level steps per sample unit with 12 fraction bits. Samples 10000 to 10500 across
    // levels 2000 to 2500 give 500 / 500 * 4096 = 4096. Equal samples give slope 0.
    for (std::size_t p = 0; p < w * h; ++p) {
        const std::uint16_t* sp = &samples_[p * ss];
        std::int32_t* out = &slopes_[p * ss];
        for (std::size_t j = 0; j + 1 < ss; ++j) {
            const int ds = sp[j + 1] - sp[j];
            out[j] =
                ds == 0
                    ? 0
                    : truncToInt32(static_cast<double>(levels_[j + 1] - levels_[j]) / ds * 4096.0);
        }
        // With a single sample there is no segment and the slope is 0. buildRepairList treats a
        // zero last slope as a defect.
        out[ss - 1] = ss > 1 ? out[ss - 2] : 0;
    }

    // Reference curve: the centre 8 x 8 mean on cameras that want it, else the last pixel.
    sampleList_.assign(2 * ss, 0);
    const unsigned hw = shared_->hardwareRevision;
    const bool centre =
        hw >= 2100 && hw <= 2198 && shared_->firmwareRevision >= 2818 && w >= 8 && h >= 8;
    for (std::size_t j = 0; j < ss; ++j) {
        std::int32_t value;
        if (centre) {
            std::int64_t sum = 0;
            // The 8 x 8 block starts at ((h - 8) / 2, (w - 8) / 2). For 384 x 288 that is rows 140
            // to 147 and columns 188 to 195.
            for (std::size_t y = (h - 8) / 2; y < (h - 8) / 2 + 8; ++y) {
                for (std::size_t x = (w - 8) / 2; x < (w - 8) / 2 + 8; ++x) {
                    sum += samples_[(y * w + x) * ss + j];
                }
            }
            // An integer mean, truncated.
            value = static_cast<std::int32_t>(sum / 64);
        } else {
            // The last pixel of the frame. buildRepairList lists that pixel for repair whenever a
            // sample list is shared.
            value = samples_[(w * h - 1) * ss + j];
        }
        // Pairs of (sample, level), interleaved.
        sampleList_[2 * j] = static_cast<std::int16_t>(value);
        sampleList_[2 * j + 1] = static_cast<std::int16_t>(levels_[j]);
    }
    // shared_ holds a pointer into sampleList_, not a copy of it.
    shared_->sampleList = sampleList_.data();
    shared_->sampleCount = static_cast<std::int32_t>(ss);
    return S_OK;
}

HRESULT OpCorr::readCalibration() {
    wchar_t stem[260];
    wchar_t path[260];
    // The table directory is preferred over the calibration directory when it is set.
    const wchar_t* dir = shared_->tableDirectory != nullptr ? shared_->tableDirectory
                                                            : shared_->calibrationDirectory;
    // The stem and path buffers are both 260 wide characters, and that size is passed with each.
    bool built = Cali::makeFileName(static_cast<int>(shared_->serial), shared_->fov,
                                    shared_->opticsText.c_str(), shared_->tMin, shared_->tMax,
                                    shared_->frameRate, stem, 260);
    if (built) {
        const std::wstring name = std::wstring(L"Cali-") + stem;
        built = zol::IRCalibrationManager::getInstance()->createConfigFilepath(
            path, dir, 260, name.c_str(), L".dat");
    }
    // Narrowed once, for fopen and the logs. It is empty when no name was built.
    const std::string narrowPath = built ? platform::toNarrow(path) : std::string();
    KLOG_DEBUG("Read cali: " << narrowPath);

    // After a reload, the next rebuildGain sees a deviation change of at least 0.2 and reports it.
    lastChipDeviation_ = -100.0f;
    offsetCoefficient_ = 0.0f;
    driftDelta_ = driftFirst_ = driftSmoothed_ = driftApplied_ = 0.0f;
    // The throttle is lifted, so the first gain build for the new data is not delayed.
    nextGainTime_ = 0;
    gainThrottled_ = false;
    flagEnergyValid_ = false;
    // Both energies come from the table of the range being left: take them again from the new
    // one and start the smoothing afresh, else the old box energy reads as a large drift.
    boxEnergyValid_ = false;
    driftPrimed_ = false;
    // Records which frame the reload happened at; it is 0 before any frame exists.
    loadFrameCounter = frame != nullptr && frame->metadata != nullptr
                           ? static_cast<std::int32_t>(frame->metadata->frameCounter)
                           : 0;
    // The planes of the previous calibration stay as they were.
    if (!built) {
        dataReloaded = true;
        return E_INVALIDARG;
    }

    // Only a regular file: a FIFO or a device would block or never end.
    std::unique_ptr<std::FILE, FileCloser> file(
        platform::fileExists(path) ? std::fopen(narrowPath.c_str(), "rb") : nullptr);
    // As with a failed name, the current planes are kept.
    if (!file) {
        KLOG_ERROR("Loading calibration files failed: " << narrowPath);
        dataReloaded = true;
        return E_ACCESSDENIED;
    }

    // From here on, each failure starts from empty data and is handled below.
    freeCalibration();
    std::uint16_t head[CorrectionDataHeader::kWords];
    HRESULT result = E_FAIL;
    bool samplePoint = false;
    // A short header leaves E_FAIL with the gain layout, so neutral planes follow.
    if (readWords(file.get(), head, CorrectionDataHeader::kWords)) {
        const CorrectionDataHeader header = CorrectionDataHeader::fromWords(head);
        samplePoint = header.samplePoints();
        shared_->samplePoints = samplePoint ? 1 : 0;

        // Whole-sensor planes when the sensor is larger than the frame; the frame must lie inside.
        std::size_t sensorW = static_cast<std::size_t>(std::max(width_, 0));
        // The frame's own size is used unless the device reports a larger sensor.
        std::size_t sensorH = static_cast<std::size_t>(std::max(height_, 0));
        bool inside = true;
        if (shared_->hasDeviceRes &&
            (shared_->deviceResWidth > width_ || shared_->deviceResHeight > height_)) {
            sensorW = static_cast<std::size_t>(std::max(shared_->deviceResWidth, 0));
            sensorH = static_cast<std::size_t>(std::max(shared_->deviceResHeight, 0));
            // Offsets apply only on the larger axis, as in the two readers.
            const std::int64_t x0 =
                shared_->deviceResWidth > width_ ? shared_->deviceResOffsetX : 0;
            const std::int64_t y0 =
                shared_->deviceResHeight > height_ ? shared_->deviceResOffsetY : 0;
            // Checked in 64 bits. For example, a 384-wide frame at x0 = 20 on a 400-wide sensor
            // fails, because 404 > 400.
            inside = x0 >= 0 && y0 >= 0 && x0 + width_ <= static_cast<std::int64_t>(sensorW) &&
                     y0 + height_ <= static_cast<std::int64_t>(sensorH);
        }
        // Bounded first, so that no size computed from it below can overflow.
        const bool sensorOk = static_cast<std::uint64_t>(sensorW) * sensorH <=
                              static_cast<std::uint64_t>(kMaxFramePixels);
        // The refusal is logged even when the header is otherwise usable.
        if (!sensorOk) {
            KLOG_ERROR("Calibration file " << narrowPath << " refused: a sensor of " << sensorW
                                           << " x " << sensorH
                                           << " pixels is larger than any camera has");
        }
        const bool headerOk = header.usable() && inside && sensorOk;
        if (!samplePoint) {
            KLOG_DEBUG("Read calibration of camera no "
                       << header.camera << ", # of fields: " << header.fieldCount
                       << " , start of fields: " << header.fieldStart);
        }
        if (headerOk) {
            // The header's field count is the level count for sample points.
            result = samplePoint ? readSamplePoints(file.get(), narrowPath, header.fieldCount,
                                                    header.extraWords, sensorW, sensorH)
                                 : readGainOffset(file.get(), narrowPath, header.extraWords,
                                                  sensorW, sensorH);
        }
    }
    // Set even on failure, because it selects compute's path.
    samplePointLayout_ = samplePoint;
    // The repair list is rebuilt on the next frame, from the new defects.
    repairRebuild = true;
    sumChipTemp_ = sumBoxTemp_ = sumFlagTemp_ = 0.0f;
    windowCount_ = 0;

    // A failed sample-point load leaves no slopes, so compute returns E_FAIL while enabled. A
    // failed gain/offset load leaves unit gains and zero offsets.
    if (FAILED(result)) {
        KLOG_ERROR("Correction data unusable: " << narrowPath);
        if (samplePoint) {
            freeCalibration();
        } else {
            setNeutralPlanes();
        }
    }
    dataReloaded = true;
    return result;
}

bool OpCorr::rebuildGain(bool force) {
    // planes_ is empty before any load and after a sample-point load.
    if (planes_.empty()) {
        return false;
    }
    const float previous = lastChipDeviation_;
    const float deviation = chipTempAtGain_ - caliChipTemp_;
    // The shared value is published only once compute has made its first averaged rebuild.
    if (gainRebuilt_) {
        shared_->chipTempDeviation = deviation;
    }
    const std::uint32_t now = nowMs32();
    // Unless forced, the gains stay as they are while the deviation has moved less than 0.2 since
    // the last build, or when the last build was less than 100 ms ago.
    if (!force && (std::fabs(deviation - lastChipDeviation_) < 0.2f ||
                   (gainThrottled_ && !platform::reached(now, nextGainTime_)))) {
        return false;
    }
    const CaliMain main = cali_ != nullptr ? cali_->getMain() : CaliMain();
    const double s0 = planeScale(planeShift_[0]);
    const double s1 = planeScale(planeShift_[1]);
    double d = deviation;
    bool lowCorrection = false;
    double m = 0.0;
    // Below AlphaLowTemp, the deviation is taken at AlphaLowTemp instead. Each gain is then
    // multiplied by 1 + plane1 * m, where m grows with the distance below that temperature.
    if (main.AlphaLowFactor != 1.0f && chipTempAtGain_ < main.AlphaLowTemp) {
        lowCorrection = true;
        m = static_cast<double>(main.AlphaLowFactor) * s1 * (main.AlphaLowTemp - chipTempAtGain_);
        d = static_cast<double>(main.AlphaLowTemp) - caliChipTemp_;
    }
    const std::size_t n = coefficientCount();
    const std::uint16_t* plane0 = planes_.data();
    const std::uint16_t* plane1 = planes_.data() + kKept[1] * n;
    // Only the gain writes are locked; the planes are read unlocked.
    std::lock_guard<std::mutex> lock(gainMutex);
    beginGains();
    for (std::size_t p = 0; p < n; ++p) {
        // For example, with shift 15 and plane 0 at 32768, s0 * plane0 = 1.0. If s1 * d * plane1 =
        // 0.25, then t = 1.25 and the gain is 65536 / 1.25, which truncates to 52428.
        const double t = s1 * d * plane1[p] + 1.0;
        const double g = lowCorrection ? s0 * plane0[p] / (t / (plane1[p] * m + 1.0)) * 65536.0
                                       : s0 * plane0[p] / t * 65536.0;
        // Infinite gains clamp to the 32-bit range, NaN gives 0.
        setGain(p, truncToInt32(g));
    }
    endGains();
    // The deviation these gains were built for: before the first averaged rebuild the shared
    // value is still its initial 0, and comparing with that would report a change.
    lastChipDeviation_ = deviation;
    // Unforced rebuilds wait at least 100 ms.
    nextGainTime_ = now + 100;
    gainThrottled_ = true;
    // True only for a change of 0.5 or more since the last build. After a reload, previous is
    // -100, so the first build reports.
    return std::fabs(deviation - previous) >= 0.5f;
}

void OpCorr::rebuildOffset() {
    if (planes_.empty()) {
        return;
    }
    // Offsets need both flag and box energies. Until then only the throttle restarts.
    if (driftPrimed_) {
        const std::size_t n = coefficientCount();
        const double s4 = planeScale(planeShift_[4]);
        const double s5 = planeScale(planeShift_[5]);
        const double b4 = planeBase_[4];
        const double b5 = planeBase_[5];
        const double factor = static_cast<double>(offsetCoefficient_) + driftSmoothed_;
        const std::uint16_t* plane4 = planes_.data() + kKept[4] * n;
        const std::uint16_t* plane5 = planes_.data() + kKept[5] * n;
        offsetsCompact_ = true;
        for (std::size_t p = 0; p < n; ++p) {
            // For example, a plane-4 term of 2, a factor of 1.5 + 3 = 4.5 and a plane-5 term of
            // -20 give an offset of -11.
            setOffset(p, truncToInt32((s4 * plane4[p] - b4) * factor + (s5 * plane5[p] - b5)));
        }
        // Records the drift these offsets were built for; updateDrift compares against it.
        driftApplied_ = driftSmoothed_;
    }
    // Offset rebuilds wait at least 500 ms.
    nextOffsetTime_ = nowMs32() + 500;
    offsetThrottled_ = true;
}

void OpCorr::updateDrift() {
    if (!flagEnergyValid_ || !boxEnergyValid_) {
        return;
    }
    // The drift is the flag energy minus the box energy.
    driftDelta_ = static_cast<float>(flagEnergy - boxEnergy_);
    if (!driftPrimed_) {
        driftSmoothed_ = driftFirst_ = driftDelta_;
        driftPrimed_ = true;
        // Set 2 away from the delta. Since the threshold is at most 1, the first primed call
        // rebuilds the offsets unless the throttle holds them back.
        driftApplied_ = driftDelta_ + 2.0f;
        double x = 0.0;
        const std::size_t n = coefficientCount();
        if (!planes_.empty() && n > 0) {
            const double s4 = planeScale(planeShift_[4]);
            const std::uint16_t* plane4 = planes_.data() + kKept[4] * n;
            for (std::size_t p = 0; p < n; ++p) {
                x += s4 * plane4[p] - planeBase_[4];
            }
            x /= static_cast<double>(n);
        }
        // The mean plane-4 term is capped at 10, so the threshold stays between 0.1 and 1. A mean
        // of 4 gives 0.25, so offsets change by about 1 on average before a rebuild.
        x = std::min(x, 10.0);
        driftThreshold_ = x > 1.0 ? static_cast<float>(1.0 / x) : 1.0f;
    } else {
        // A running mean: with framesIn5s_ at 50, new = (49 * old + delta) / 50.
        driftSmoothed_ = (framesIn5sMinus1_ * driftSmoothed_ + driftDelta_) / framesIn5s_;
    }
    if (std::fabs(driftSmoothed_ - driftApplied_) >= driftThreshold_ &&
        (!offsetThrottled_ || platform::reached(nowMs32(), nextOffsetTime_))) {
        rebuildOffset();
    }
}

HRESULT OpCorr::compute() {
    if (!shared_->revision2100) {
        // Uses the energies of earlier frames; they are updated further down in this call.
        updateDrift();
    }
    copyFixedMetadata();
    const FrameMetadataRecord* meta = predecessor_->frame->metadata;

    sumChipTemp_ += meta->tempChip;
    sumBoxTemp_ += meta->tempBox;
    sumFlagTemp_ += meta->tempFlag;
    ++windowCount_;
    ++frameCount_;
    // While frameCount_ < window_, each frame ends a one-frame window. After that a window ends
    // every window_th frame. With window_ 5, frames 1 to 5 each end one, then frames 10, 15 and so
    // on.
    const bool windowEnd = frameCount_ % window_ == 0 || frameCount_ < window_;
    // These are taken every frame, so that a just-loaded table can use the partial window.
    const float avgBox = sumBoxTemp_ / windowCount_;
    const float avgFlag = sumFlagTemp_ / windowCount_;
    if (windowEnd) {
        const float avgChip = sumChipTemp_ / windowCount_;
        windowCount_ = 0;
        sumChipTemp_ = sumBoxTemp_ = sumFlagTemp_ = 0.0f;
        // The first rebuild is forced, which bypasses both the 0.2 step and the throttle. After
        // that it is left to rebuildGain's own tests.
        if (std::fabs(chipTempAtGain_ - avgChip) > 0.1f) {
            chipTempAtGain_ = avgChip;
            // Keep an earlier report until the flag operator has taken it.
            dataReloaded = rebuildGain(!gainRebuilt_) || dataReloaded;
            // Later rebuilds are unforced.
            gainRebuilt_ = true;
        }
    }
    // Energies of a table just loaded are taken at once, from the window so far: the old
    // range's flag energy would shift every pixel until the window ends. Flag and housing lie
    // below a hot range's table: there its model gives their energies, as it gives the
    // surroundings'.
    if (!shared_->revision2100 && tableValid()) {
        const TemperatureTable* table = *table_;
        // The energy is taken at once after a reload. After that it is retaken only at a window
        // end, when the box average has moved more than 0.05.
        if (!boxEnergyValid_ || (windowEnd && std::fabs(boxTempAtDrift_ - avgBox) > 0.05f)) {
            boxTempAtDrift_ = avgBox;
            boxEnergy_ = truncToInt32(table->ambientEnergy(avgBox));
            boxEnergyValid_ = true;
        }
        if (!flagEnergyValid_ || (windowEnd && std::fabs(flagTempAtOffset_ - avgFlag) > 0.05f)) {
            flagTempAtOffset_ = avgFlag;
            flagEnergy = truncToInt32(table->ambientEnergy(avgFlag));
            flagEnergyValid_ = true;
        }
    }

    const std::int16_t* in = reinterpret_cast<const std::int16_t*>(predecessor_->frame->pixels);
    std::int16_t* out = reinterpret_cast<std::int16_t*>(frame->pixels);
    // Limited by both frames, so neither buffer is overrun.
    const int n = std::min(pixelCount_, predecessor_->getPixelCount());

    if (samplePointLayout_) {
        if (!enabled) {
            copyPredecessorPixels();
            return S_OK;
        }
        // A failed sample-point load ends here, without writing to the output.
        if (slopes_.empty() || sampleCount_ <= 0) {
            return E_FAIL;
        }
        const bool centi = shared_->temperatureUnit > 1;
        const std::size_t s = static_cast<std::size_t>(sampleCount_);
        // The output lies within both the calibrated levels and the encoded tMin..tMax range. If
        // lower exceeds upper, every pixel gets upper.
        const std::int32_t lower =
            std::max<std::int32_t>(levels_[0], encodeTemperature(shared_->tMin, centi));
        const std::int32_t upper =
            std::min<std::int32_t>(levels_[s - 1], encodeTemperature(shared_->tMax, centi));
        for (int p = 0; p < n; ++p) {
            const std::int32_t v = in[p];
            const std::uint16_t* sp = &samples_[static_cast<std::size_t>(p) * s];
            std::int64_t value;
            if (v <= sp[0]) {
                value = levels_[0];
            } else if (v >= sp[s - 1]) {
                value = levels_[s - 1];
            } else {
                // std::upper_bound relies on each pixel's samples being ascending. It finds the
                // first sample above v, so j is the segment with sp[j] <= v < sp[j + 1].
                const std::size_t j =
                    static_cast<std::size_t>(std::upper_bound(sp, sp + s, v) - sp) - 1;
                // For example, sp[j] = 10000, v = 10100, slope 4096 and level 2000 give (100 *
                // 4096 >> 12) + 2000 = 2100.
                value = ((static_cast<std::int64_t>(v - sp[j]) * slopes_[p * s + j]) >> 12) +
                        levels_[j];
            }
            value = std::max<std::int64_t>(value, lower);
            value = std::min<std::int64_t>(value, upper);
            out[p] = static_cast<std::int16_t>(value);
        }
    } else {
        // The gain/offset path cannot run without coefficients.
        if (coefficientCount() == 0) {
            return E_FAIL;
        }
        const std::size_t count = static_cast<std::size_t>(std::max(n, 0));
        if (enabled) {
            // The flag energy is added to every pixel; it is 0 on revision2100 devices.
            const std::int32_t a = shared_->revision2100 ? 0 : flagEnergy.load();
            // Compact coefficients and a flag energy below 2^24 keep every sum inside 32 bits;
            // the 64-bit loop takes the rest.
            if (gainsCompact_ && offsetsCompact_ && a > -(1 << 24) && a < (1 << 24)) {
                // One shared high gain part, nearHigh_, plus each pixel's low part. The pixels
                // that differ are overwritten afterwards in 64 bits.
                if (gainsNear_) {
                    pixel::gainOffsetNear(in, static_cast<std::int16_t>(nearHigh_), gainLow_.data(),
                                          offsets16_.data(), a, kEnergyMin, kEnergyMax, out, count);
                    for (const std::int32_t p : nearExceptions_) {
                        // Exceptions beyond this frame's pixel count are skipped.
                        if (static_cast<std::size_t>(p) < count) {
                            out[p] = gainOffsetOf(in[p], gainAt(p), offsetAt(p), a);
                        }
                    }
                } else {
                    pixel::gainOffset(in, gainHigh8_.data(), gainLow_.data(), offsets16_.data(), a,
                                      kEnergyMin, kEnergyMax, out, count);
                }
            } else {
                for (std::size_t p = 0; p < count; ++p) {
                    out[p] = gainOffsetOf(in[p], gainAt(p), offsetAt(p), a);
                }
            }
        } else {
            // Disabled: pixels are only limited to the energy range.
            pixel::clamp(in, out, count, kEnergyMin, kEnergyMax);
        }
    }
    // Repair runs on the corrected output, after the correction.
    if (repairEnabled) {
        if (repairRebuild) {
            buildRepairList();
        }
        repairPixels();
    }
    return S_OK;
}

void OpCorr::updateDeviation() {
    // Forced, so throttle and step tests do not apply.
    dataReloaded = rebuildGain(true) || dataReloaded;
    if (table_ == nullptr || *table_ == nullptr || (*table_)->pointCount <= 0) {
        return;
    }
    const TemperatureTable* table = *table_;
    // energyOffset is clamped into a valid index of the table.
    const std::int32_t index = std::clamp(table->energyOffset, 0, table->pointCount - 1);
    const float raw = static_cast<float>(table->rawTemperatures[index]);
    float tt;
    // For example, raw 1250 gives 25.0 with unit 1 and 12.5 with unit 2.
    switch (shared_->temperatureUnit) {
        case 1:
            tt = (raw - 1000.0f) * 0.1f;
            break;
        case 2:
            tt = raw * 0.01f;
            break;
        default:
            tt = raw;
            break;
    }
    tableTempAtOffset_ = tt;
    // The flag temperature of the last offset update minus the table's temperature at its energy
    // offset.
    shared_->flagTempDeviation = flagTempAtOffset_ - tt;
}

void OpCorr::buildRepairList() {
    std::lock_guard<std::mutex> lock(repairMutex);
    // Cleared first, so a request made during the rebuild triggers another.
    repairRebuild = false;
    repairList.clear();
    const int w = width_;
    const int h = height_;
    const int n = pixelCount_;
    if (n <= 0) {
        return;
    }
    // The listed bits in the plane sized by init: no frame allocates.
    repairListed_.assign(static_cast<std::size_t>(n), false);
    const std::size_t s = static_cast<std::size_t>(std::max<std::int16_t>(sampleCount_, 0));
    // A pixel is defective when its last slope is 0 (flat last segment, or one sample) in the
    // sample-point layout, or when its plane-0 value is 0 in the gain layout.
    auto defective = [&](int p) {
        if (samplePointLayout_) {
            return s > 0 && slopes_.size() >= (static_cast<std::size_t>(p) + 1) * s &&
                   slopes_[(p + 1) * s - 1] == 0;
        }
        return !planes_.empty() && planes_[p] == 0;
    };
    int defectiveCount = 0;
    for (int p = 0; p < n; ++p) {
        defectiveCount += defective(p);
    }
    // The flag's few pixels in raster order, met in step with the scan below.
    int extra[kMaxExtraPixels];
    int extraCount = 0;
    // Only in-range pixels are kept, at most kMaxExtraPixels of them.
    for (int i = 0; i < extraPixelCount && i < kMaxExtraPixels; ++i) {
        if (extraPixels[i].pixel >= 0 && extraPixels[i].pixel < n) {
            extra[extraCount++] = extraPixels[i].pixel;
        }
    }
    std::sort(extra, extra + extraCount);
    // For example, 76800 pixels allow at most 1536 defects plus the extra count. The scan stops
    // once the list is full, so later pixels go unlisted.
    const std::size_t capacity =
        static_cast<std::size_t>(std::min(defectiveCount, n / 50) + extraPixelCount);
    int nextExtra = 0;
    for (int p = 0; p < n && repairList.size() < capacity; ++p) {
        // Skips extra pixels already passed; a duplicate is matched once.
        while (nextExtra < extraCount && extra[nextExtra] < p) {
            ++nextExtra;
        }
        const bool bad = defective(p);
        // Flag pixels are listed only while repairExtra is set.
        const bool fromExtra = repairExtra && nextExtra < extraCount && extra[nextExtra] == p;
        if (bad || fromExtra) {
            RepairEntry e{};
            e.x = p % w;
            e.y = p / w;
            e.pixel = p;
            // Marked only for pixels that are listed because they are flag pixels and not also
            // defective.
            e.fromExtraList = fromExtra && !bad;
            repairList.push_back(e);
            repairListed_.set(static_cast<std::size_t>(p));
        }
    }
    // Appended after the cap, so the list can exceed it by one.
    if (shared_->sampleList != nullptr) {
        RepairEntry e{};
        e.x = w - 1;
        e.y = h - 1;
        e.pixel = n - 1;
        repairList.push_back(e);
        repairListed_.set(static_cast<std::size_t>(n - 1));
    }

    // Up to 4 unlisted neighbours: the four direct ones first, then the diagonals, then rings at
    // distance 2 to 4.
    for (RepairEntry& e : repairList) {
        int count = 0;
        auto consider = [&](int nx, int ny) {
            // Neighbours come only from columns 0 to w - 2 and rows 0 to h - 2.
            if (count >= 4 || nx < 0 || nx >= w - 1 || ny < 0 || ny >= h - 1) {
                return;
            }
            const int q = ny * w + nx;
            // Listed pixels are skipped, so no repair averages in another listed pixel.
            if (!repairListed_.test(static_cast<std::size_t>(q))) {
                e.neighbours[count++] = q;
            }
        };
        const int x = e.x;
        const int y = e.y;
        consider(x - 1, y);
        consider(x + 1, y);
        consider(x, y - 1);
        consider(x, y + 1);
        consider(x - 1, y - 1);
        consider(x + 1, y - 1);
        consider(x - 1, y + 1);
        consider(x + 1, y + 1);
        // Each ring covers its full top and bottom rows, and its sides without the corners.
        for (int d = 2; d <= 4 && count < 4; ++d) {
            for (int i = x - d; i <= x + d; ++i) {
                consider(i, y - d);
            }
            for (int i = x - d; i <= x + d; ++i) {
                consider(i, y + d);
            }
            for (int j = y - d + 1; j <= y + d - 1; ++j) {
                consider(x - d, j);
            }
            for (int j = y - d + 1; j <= y + d - 1; ++j) {
                consider(x + d, j);
            }
        }
        if (count == 0) {
            // With no neighbour the pixel averages only itself, so it stays unchanged and the
            // divisor is never 0.
            e.neighbours[count++] = e.pixel;
        }
        e.neighbourCount = static_cast<std::uint8_t>(count);
    }
}

void OpCorr::repairPixels() {
    // Only this operator changes the list; reading it here needs no lock.
    std::int16_t* out = reinterpret_cast<std::int16_t*>(frame->pixels);
    // Neighbours are never listed pixels, so the order of repairs does not change the results.
    for (const RepairEntry& e : repairList) {
        std::int32_t sum = 0;
        for (int i = 0; i < e.neighbourCount; ++i) {
            // At most 4 int16 values, which cannot overflow int32.
            sum += out[e.neighbours[i]];
        }
        // Truncates toward zero: 10, 11, 11 and 11 give 43 / 4 = 10.
        out[e.pixel] = static_cast<std::int16_t>(sum / e.neighbourCount);
    }
}
