// The in-process bridge client: connecting (configuration, video device, calibration check and
// download, imager), frames from the capture thread into the newest-frame buffer, and getters
// that wait for a frame not handed out yet.
#include "kelvix/DirectBridgeClientUSB.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvix/IRCalibrationManager.h"
#include "kelvix/IRDeviceDS.h"
#include "kelvix/Kelvix.h"
#include "kelvix/Logger.h"
#include "platform/Strings.h"
#include "sdk/Log.h"
#include "sdk/RadiationLimits.h"
#include "sdk/VideoOpenResult.h"

namespace zol {

namespace {

constexpr auto kFrameWait = std::chrono::milliseconds(1000);

// The path cut to what a directory buffer of the calibration manager holds.
std::wstring boundedDir(const wchar_t* path) {
    // Copies the path and keeps at most kDirCapacity - 1 characters, one fewer than the buffer
    // holds. With a capacity of 8, a 10-character path keeps its first 7, and a 7-character path
    // is kept whole.
    std::wstring dir = path;
    if (dir.size() >= static_cast<std::size_t>(IRCalibrationManager::kDirCapacity)) {
        dir.resize(IRCalibrationManager::kDirCapacity - 1);
    }
    return dir;
}

}  // namespace

// The function-local static is built on the first call and shared by the whole process. connect
// registers the at-exit shutdown only when it runs on this instance.
DirectBridgeClientUSB* DirectBridgeClientUSB::getInstance() {
    static DirectBridgeClientUSB instance;
    return &instance;
}

DirectBridgeClientUSB::DirectBridgeClientUSB() = default;

// shutdown stops streaming and drops the device before params' strings are freed, so nothing still
// running reads them.
DirectBridgeClientUSB::~DirectBridgeClientUSB() {
    shutdown();
    params.releaseStrings();
}

void DirectBridgeClientUSB::shutdown() {
    // stateMutex keeps this from interleaving with connect or disconnect. releaseImager takes
    // imagerMutex itself, so the lock order is state, then imager.
    std::lock_guard<std::mutex> state(stateMutex);
    releaseImager();
    connected = false;
    device.reset();
}

// It is static so that std::atexit can take it. It only ever reaches the singleton, never another
// instance.
void DirectBridgeClientUSB::shutdownAtExit() {
    getInstance()->shutdown();
}

void DirectBridgeClientUSB::init(const std::string& xmlConfigPath, const std::string& formatsPath,
                                 const std::string& logPath) {
    // Paths are taken only while not connected. A call made while connected is ignored without
    // notice, and new paths take effect at the next connect after a disconnect.
    std::lock_guard<std::mutex> state(stateMutex);
    if (connected) {
        return;
    }
    xmlConfig = xmlConfigPath;
    formatsDir = formatsPath;
    logFile = logPath;
}

bool DirectBridgeClientUSB::isConnected() const {
    return connected;
}

bool DirectBridgeClientUSB::connect() {
    std::lock_guard<std::mutex> state(stateMutex);
    if (connected) {
        return true;
    }

    // With a log path, logging goes to that file and the console at Debug level. Without one, it
    // uses the fixed name with ModeFileOff, at Error level.
    if (!logFile.empty()) {
        Logger::getInstance()->configure(logFile, Logger::ModeFile | Logger::ModeConsole,
                                         Logger::Debug, Logger::Error);
    } else {
        Logger::getInstance()->configure("morvane.log", Logger::ModeFileOff | Logger::ModeConsole,
                                         Logger::Error, Logger::Error);
    }

    // The reader starts from null strings; the previous connection's are freed first.
    params.releaseStrings();
    if (!IRDeviceParamsReader::readXML(platform::toWide(xmlConfig).c_str(), params)) {
        return false;
    }
    // An explicit formats path overrides whatever the XML gave. The old array is deleted before it
    // is replaced.
    if (!formatsDir.empty()) {
        delete[] params.formatsPath;
        params.formatsPath = platform::newWideArray(platform::toWide(formatsDir));
    }

    // The serial is copied before createInstance so that every failure message names the serial
    // that was configured.
    const std::uint32_t configuredSerial = params.serial;
    IRDeviceDS* found = nullptr;
    // Failure arrives here in three ways: a thrown int code, null after a refusal, or null when
    // nothing was found. Each is logged differently, and each returns with connected still false.
    try {
        found = IRDeviceDS::createInstance(params);
    } catch (int code) {
        KLOG_ERROR("Video device of serial " << configuredSerial << " could not be opened (error 0x"
                                             << std::hex << static_cast<unsigned>(code) << ")");
        return false;
    }
    // lastVideoOpenRefused reports the calling thread's last createInstance, so it must be read on
    // this thread, right after that call.
    if (found == nullptr && lastVideoOpenRefused()) {
        KLOG_ERROR("UVC device with serial " << configuredSerial
                                             << " was refused to this client (the ERROR before "
                                                "says why)");
        return false;
    }
    if (found == nullptr) {
        KLOG_ERROR("UVC device with serial " << configuredSerial << " could not be found");
        return false;
    }
    // Replaces the device kept from before; for the same camera the new one shares it, so
    // deleting the old one leaves the camera open.
    device.reset(found);
    if (this == getInstance()) {
        // Registered after the video layer's statics exist, so it runs before they go.
        static const bool atExit = (std::atexit(&DirectBridgeClientUSB::shutdownAtExit), true);
        (void)atExit;
    }

    // The calibration manager is pointed at the configured directories, trimmed by boundedDir to
    // fit its buffers.
    IRCalibrationManager* calibration = IRCalibrationManager::getInstance();
    if (params.caliPath != nullptr) {
        calibration->setCalibrationDir(boundedDir(params.caliPath).c_str());
    }
    if (params.formatsPath != nullptr) {
        calibration->setFormatsDir(boundedDir(params.formatsPath).c_str());
    }
    // Makes sure the default data folder exists; the path itself is not needed.
    wchar_t unused[IRCalibrationManager::kDirCapacity];
    calibration->createConfigFilepath(unused, L"", IRCalibrationManager::kDirCapacity, L"", L"");
    // The result is a new[] wide string owned through unique_ptr<wchar_t[]>. Null or empty means
    // nothing is missing. Otherwise a download is attempted, and connect fails if the download
    // fails.
    std::unique_ptr<wchar_t[]> missing(calibration->checkCalibration(device->getSerial()));
    if (missing != nullptr && missing[0] != L'\0' &&
        !calibration->downloadCalibration(device->getSerial())) {
        return false;
    }

    // The imager is built in a local so that one failing init never becomes the member that
    // onRawFrame and the flag setters see.
    auto created = std::make_unique<Kelvix>();
    if (!created->init(&params, device->getFrequency(), device->getWidth(), device->getHeight(),
                       device->controlledViaHID(), 0, 0)) {
        return false;  // the imager's slot is freed with it
    }
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        // The buffer is sized from the imager's dimensions, and onThermalFrame drops any frame of
        // another size. For example, 160 by 120 gives 19200 entries.
        frameWidth = created->getWidth();
        frameHeight = created->getHeight();
        frameBuffer.assign(static_cast<std::size_t>(frameWidth) * frameHeight, 0);
        // Nothing from an earlier connection counts as new.
        lastReadCounter = frameCounter;
    }
    // The imager is wired before it is published, and the device gets its client only after imager
    // is set, so the capture thread finds a ready imager.
    created->setClient(this);
    {
        std::lock_guard<std::mutex> lock(imagerMutex);
        imager = std::move(created);
    }
    device->setClient(this);

    // A nonzero result is a failure. failConnect stops what did start and frees the imager, while
    // the device stays kept.
    if (device->startStreaming() != 0) {
        KLOG_ERROR(
            "Error occurred in starting stream ... aborting. You may need to reconnect the "
            "camera.");
        return failConnect();
    }
    // connected is set last, so the getters never wait on a connection that is only partly built.
    connected = true;
    return true;
}

// A stream that did not start may still have started parts of the graph.
bool DirectBridgeClientUSB::failConnect() {
    releaseImager();
    return false;
}

// This works in three steps: check under the lock, stop the stream without it, then take the
// imager under it. The Kelvix is destroyed at return, after imagerMutex is released.
void DirectBridgeClientUSB::releaseImager() {
    std::unique_ptr<Kelvix> released;  // deleted on return, outside the lock
    {
        std::lock_guard<std::mutex> lock(imagerMutex);
        if (imager == nullptr) {
            return;
        }
    }
    // Stopping joins the capture thread, which may be waiting for the imager lock: not held.
    if (device != nullptr) {
        device->stopStreaming();
    }
    {
        std::lock_guard<std::mutex> lock(imagerMutex);
        released = std::move(imager);
    }
}

// Returns false if not connected. The device stays open, and the next connect replaces it.
bool DirectBridgeClientUSB::disconnect() {
    std::lock_guard<std::mutex> state(stateMutex);
    if (!connected) {
        return false;
    }
    releaseImager();
    connected = false;
    return true;
}

void DirectBridgeClientUSB::onRawFrame(unsigned char* raw, int size) {
    // Runs on the capture thread. Holding imagerMutex keeps the imager from being released in the
    // middle of process.
    std::lock_guard<std::mutex> lock(imagerMutex);
    if (imager != nullptr) {
        imager->process(raw, size, nullptr);
    }
}

void DirectBridgeClientUSB::onThermalFrame(unsigned short* data, unsigned int width,
                                           unsigned int height, IRFrameMetadata meta, void* arg) {
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        const std::size_t pixels = static_cast<std::size_t>(width) * height;
        // A null or wrongly sized frame is dropped without counting, so waiting getters keep
        // waiting. The counter and the copy change under one lock, so a reader never sees one
        // without the other.
        if (data == nullptr || pixels != frameBuffer.size()) {
            return;
        }
        ++frameCounter;
        std::memcpy(frameBuffer.data(), data, pixels * sizeof(std::uint16_t));
    }
    // The notification comes after unlocking, so the woken getter can take frameMutex at once.
    frameSignal.notify_one();
}

// The caller holds frameMutex through lock, and wait_for releases it while waiting. On success the
// current count is marked read. For example, with counter 5 and last read 4, the call returns true
// and sets last read to 5, and the next call waits for 6. A frame is therefore handed out once
// across all getters.
bool DirectBridgeClientUSB::waitForFrame(std::unique_lock<std::mutex>& lock) {
    // A wake-up without a new frame is no image.
    if (!frameSignal.wait_for(lock, kFrameWait,
                              [this] { return frameCounter != lastReadCounter; })) {
        return false;
    }
    lastReadCounter = frameCounter;
    return true;
}

std::pair<bool, ThermalImage*> DirectBridgeClientUSB::getThermalImage() {
    // On success the caller owns the returned pointer. frameCounter is left at 0.
    if (!connected) {
        return {false, nullptr};
    }
    std::unique_lock<std::mutex> lock(frameMutex);
    auto image = std::make_unique<ThermalImage>();
    image->frameCounter = 0;
    image->width = frameWidth;
    image->height = frameHeight;
    if (!waitForFrame(lock)) {
        return {false, nullptr};
    }
    // The whole buffer is copied while frameMutex is held, so the capture thread cannot overwrite
    // it during the copy.
    image->data = frameBuffer;
    return {true, image.release()};
}

void DirectBridgeClientUSB::renderPalette(std::vector<std::uint16_t>& frame, unsigned width,
                                          unsigned height, PaletteImage& image) {
    // builderMutex serialises the shared builder and the palette settings. frameMutex is not held
    // here, so rendering does not hold up incoming frames.
    std::lock_guard<std::mutex> lock(builderMutex);
    imageBuilder.setPaletteScalingMethod(static_cast<EnumTervanPaletteScalingMethod>(paletteScale));
    imageBuilder.setPalette(static_cast<EnumTervanColoringPalette>(palette));
    imageBuilder.setData(width, height, frame.data());
    // image.width is the builder's stride, not the frame width, and rgb holds stride × height × 3
    // bytes. For example, stride 160 and height 120 give 57600 bytes.
    image.width = imageBuilder.getStride();
    image.height = height;
    image.rgb.assign(static_cast<std::size_t>(image.width) * height * 3, 0);
    // The buffer is empty when the stride or the height is 0, and then no conversion runs.
    if (!image.rgb.empty()) {
        imageBuilder.convertTemperatureToPaletteImage(image.rgb.data(), false);
    }
}

std::pair<bool, PaletteImage*> DirectBridgeClientUSB::getPaletteImage() {
    if (!connected) {
        return {false, nullptr};
    }
    auto image = std::make_unique<PaletteImage>();
    image->frameCounter = 0;
    image->channels = 3;
    image->bytesPerChannel = 1;
    // The frame is copied under frameMutex and rendered after that lock is released.
    std::vector<std::uint16_t> copy;
    unsigned width, height;
    {
        std::unique_lock<std::mutex> lock(frameMutex);
        image->height = frameHeight;
        if (!waitForFrame(lock)) {
            return {false, nullptr};
        }
        copy = frameBuffer;
        width = frameWidth;
        height = frameHeight;
    }
    renderPalette(copy, width, height, *image);
    return {true, image.release()};
}

std::pair<bool, ThmPalImage> DirectBridgeClientUSB::getThmPalImage() {
    // On failure both pointers are null. On success the caller owns both.
    const ThmPalImage none{nullptr, nullptr};
    if (!connected) {
        return {false, none};
    }
    auto thermal = std::make_unique<ThermalImage>();
    auto paletteImage = std::make_unique<PaletteImage>();
    {
        std::unique_lock<std::mutex> lock(frameMutex);
        thermal->frameCounter = 0;
        thermal->width = frameWidth;
        thermal->height = frameHeight;
        paletteImage->height = frameHeight;
        if (!waitForFrame(lock)) {
            return {false, none};
        }
        thermal->data = frameBuffer;
    }
    // Both images are rendered from thermal's own copy, so they come from the same frame.
    renderPalette(thermal->data, thermal->width, thermal->height, *paletteImage);
    return {true, {thermal.release(), paletteImage.release()}};
}

// The value is only stored and is applied at the next render. The call always returns 0.
int DirectBridgeClientUSB::setPalette(int p) {
    std::lock_guard<std::mutex> lock(builderMutex);
    palette = p;
    return 0;
}

int DirectBridgeClientUSB::setPaletteScale(int scale) {
    std::lock_guard<std::mutex> lock(builderMutex);
    paletteScale = scale;
    return 0;
}

// Returns -1 while no imager exists, that is, before a connect succeeds or after a release.
int DirectBridgeClientUSB::triggerFlag() {
    std::lock_guard<std::mutex> lock(imagerMutex);
    if (imager == nullptr) {
        return -1;
    }
    imager->forceFlagEvent(0);
    return 0;
}

int DirectBridgeClientUSB::setFlagAutoMode(bool automatic) {
    std::lock_guard<std::mutex> lock(imagerMutex);
    if (imager == nullptr) {
        return -1;
    }
    imager->setAutoFlag(automatic);
    return 0;
}

int DirectBridgeClientUSB::setTempRange(int tMin, int tMax) {
    std::lock_guard<std::mutex> lock(imagerMutex);
    if (imager == nullptr) {
        return -1;
    }
    imager->setTempRange(tMin, tMax);
    return 0;
}

int DirectBridgeClientUSB::setRadiationParameters(float emissivity, float transmissivity,
                                                  float tAmbient) {
    std::lock_guard<std::mutex> lock(imagerMutex);
    if (imager == nullptr) {
        return -1;
    }
    // The values are passed to the imager first. The result then depends only on whether
    // radiationParametersRefusal returns an empty string.
    imager->setRadiationParameters(emissivity, transmissivity, tAmbient);
    // Refused values leave the imager as it was: not a success.
    return radiationParametersRefusal(emissivity, transmissivity, tAmbient).empty() ? 0 : -1;
}

}  // namespace zol
