// The video device on the simulated capture service and the sysfs registry: lookup by serial,
// instances and slots, formats, names, and frames on the capture thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SimVideo.h"
#include "common/TestEnv.h"
#include "kelvix/IRDeviceDS.h"
#include "kelvix/KelvixClient.h"
#include "kelvix/Logger.h"
#include "platform/Sysfs.h"
#include "platform/UsbRegistry.h"
#include "sdk/CallbackHandler.h"

namespace zol {
// Instances and their count are process-wide; each test starts from none.
struct IRDeviceDSTestAccess {
    // Clears the process-wide id counter and the serial registry so getId counts from zero in each
    // test.
    static void reset() {
        IRDeviceDS::_id = 0;
        IRDeviceDS::instances().clear();
    }
    // Returns whatever the registry holds for the serial, or null; the tests compare it with a
    // device's camera pointer.
    static const void* registered(unsigned long serial) {
        auto it = IRDeviceDS::instances().find(serial);
        return it == IRDeviceDS::instances().end() ? nullptr : it->second;
    }
    // The camera a device shares with the other devices of the same camera.
    static const void* cameraOf(IRDeviceDS* d) { return d ? d->camera.get() : nullptr; }
};
}  // namespace zol

namespace {

using zol::IRDeviceDS;
using zol::IRDeviceDSTestAccess;

// The default capability is 32x24 with a third field of 100,000, which the tests read back as 100
// Hz.
std::shared_ptr<sim::SimCamera> makeCamera(std::uint32_t serial, const std::wstring& name,
                                           std::vector<sim::SimVideoCapability> caps = {
                                               {32, 24, 100000}}) {
    auto cam = std::make_shared<sim::SimCamera>(serial);
    cam->video.friendlyName = name;
    cam->video.capabilities = std::move(caps);
    return cam;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

using kelvix_test::waitUntil;

class IRDeviceDSTest : public ::testing::Test {
  protected:
    void SetUp() override { IRDeviceDSTestAccess::reset(); }
    // Owned devices are deleted before the registry is reset, and before the members sim_ and
    // owned_ are destroyed, so no device outlives the simulated capture service.
    void TearDown() override {
        for (IRDeviceDS* d : owned_) {
            delete d;
        }
        IRDeviceDSTestAccess::reset();
    }

    IRDeviceDS* open(std::uint32_t serial, int formatIndex = -1) {
        zol::IRDeviceParams params;
        params.serial = serial;
        params.videoFormatIndex = formatIndex;
        // createInstance can write the chosen serial back into params, so the check below compares
        // the device with the serial that was actually taken.
        IRDeviceDS* d = IRDeviceDS::createInstance(params);
        if (d != nullptr) {
            EXPECT_EQ(params.serial, d->getSerial());
            // A request for a serial that is already registered can hand back an instance that is
            // already owned; the check keeps each pointer once, so TearDown deletes it only once.
            if (std::find(owned_.begin(), owned_.end(), d) == owned_.end()) {
                owned_.push_back(d);
            }
        }
        return d;
    }

    // The device must be in owned_; call this after deleting a device by hand so TearDown does not
    // delete it again.
    void forget(IRDeviceDS* d) { owned_.erase(std::find(owned_.begin(), owned_.end(), d)); }

    sim::ScopedSimVideo sim_;
    std::vector<IRDeviceDS*> owned_;
};

// The webcam is listed first but is only added to the capture service, so serial 0 must pass over
// it and take Camera A, the first attached camera.
TEST_F(IRDeviceDSTest, SerialZeroTakesTheFirstListedCameraAndWritesItsSerialBack) {
    platform::CaptureDevice webcam;
    webcam.friendlyName = L"Webcam";
    webcam.displayName = L"usb#vid_046d&pid_0825&mi_00#6&1&0&0000";
    sim_.capture.addDevice(webcam);
    sim_.attach(makeCamera(111, L"Camera A"));
    sim_.attach(makeCamera(222, L"Camera B"));

    zol::IRDeviceParams params;  // serial 0
    IRDeviceDS* a = IRDeviceDS::createInstance(params);
    ASSERT_NE(a, nullptr);
    // This instance is made without open(), so it is not in owned_; the unique_ptr deletes it when
    // the test ends instead of TearDown.
    std::unique_ptr<IRDeviceDS> owner(a);
    EXPECT_EQ(params.serial, 111u);
    EXPECT_EQ(a->getSerial(), 111u);
    EXPECT_TRUE(a->isOpen());
    EXPECT_TRUE(a->controlledViaHID());
    EXPECT_STREQ(a->getFriendlyName(), "Camera A");
    EXPECT_EQ(a->getWidth(), 32u);
    EXPECT_EQ(a->getHeight(), 24u);
    // Frequency is 10,000,000 divided by the capability's third field: 10,000,000 / 100,000 gives
    // 100.
    EXPECT_EQ(a->getFrequency(), 100u);
    EXPECT_EQ(a->getHwRev(), 0);
    EXPECT_EQ(a->getRawBufferSize(), 0u);
    // createInstance leaves the graph run once.
    EXPECT_EQ(sim_.capture.events().back(), "run graph");

    IRDeviceDS* b = open(222);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->getFriendlyName(), "Camera B");
    // No camera has serial 333, so no instance is made and getId stays at 2.
    EXPECT_EQ(open(333), nullptr);
    EXPECT_EQ(IRDeviceDS::getId(), 2);
}

TEST_F(IRDeviceDSTest, SameSerialRebuildsTheInstanceWhileSerialZeroCreatesAnother) {
    sim_.attach(makeCamera(111, L"Camera"));
    IRDeviceDS* first = open(111);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(IRDeviceDS::getId(), 1);
    // A second open of the same serial shares the first instance's camera and does not raise the
    // id count.
    EXPECT_EQ(IRDeviceDSTestAccess::cameraOf(open(111)), IRDeviceDSTestAccess::cameraOf(first));
    EXPECT_EQ(IRDeviceDS::getId(), 1);

    // Serial 0 builds a new instance even though camera 111 already has one, and the registry then
    // points at the new instance's camera.
    IRDeviceDS* second = open(0);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(IRDeviceDS::getId(), 2);
    EXPECT_EQ(IRDeviceDSTestAccess::registered(111), IRDeviceDSTestAccess::cameraOf(second));

    // A deleted instance leaves the registry, so the next request builds a new one instead of
    // reaching the deleted object; an older instance never removes the newer one's entry.
    delete first;
    forget(first);
    // Deleting the older instance leaves the entry in place because the second instance still uses
    // it.
    EXPECT_EQ(IRDeviceDSTestAccess::registered(111), IRDeviceDSTestAccess::cameraOf(second));
    delete second;
    forget(second);
    EXPECT_EQ(IRDeviceDSTestAccess::registered(111), nullptr);
    IRDeviceDS* third = open(111);
    ASSERT_NE(third, nullptr);
    // getId counts every instance made, deleted ones included, so the third creation reads 3.
    EXPECT_EQ(IRDeviceDS::getId(), 3);
    EXPECT_EQ(IRDeviceDSTestAccess::registered(111), IRDeviceDSTestAccess::cameraOf(third));
}

TEST_F(IRDeviceDSTest, FormatIndexSelectsCapabilityTwiceTheIndexWhenItExists) {
    sim_.attach(makeCamera(7, L"Camera",
                           {{10, 10, 333333},
                            {11, 11, 333333},
                            {12, 12, 333333},
                            {13, 13, 333333},
                            {14, 14, 370370}}));
    // Index 2 selects capability 4 (twice the index), the 14x14 format whose third field is
    // 370,370.
    IRDeviceDS* d = open(7, 2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getWidth(), 14u);
    EXPECT_EQ(d->getHeight(), 14u);
    EXPECT_EQ(d->getFrequency(), 27u);  // 10,000,000 / 370,370
    EXPECT_TRUE(contains(sim_.capture.events(), "format 4"));

    // Capability 6 does not exist among 5; negative indices keep the format in use too.
    for (int index : {3, -1}) {
        // Index 3 would need capability 6 and -1 is negative; both return an instance on the same
        // camera with the 14x14 format unchanged.
        ASSERT_EQ(IRDeviceDSTestAccess::cameraOf(open(7, index)),
                  IRDeviceDSTestAccess::cameraOf(d));
        EXPECT_EQ(d->getWidth(), 14u) << index;
        EXPECT_EQ(d->getFrequency(), 27u) << index;
    }
    // Another format is refused while an owner streams, taken once none does.
    zol::Logger::getInstance()->configure("kelvix", zol::Logger::ModeConsole, 0, 0);
    testing::internal::CaptureStderr();
    // The device left streaming by createInstance owns the camera, so asking for format 0 (10x10)
    // is refused with null.
    EXPECT_EQ(open(7, 0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Camera 7 streams 14x14 at 27 Hz for another owner: opening it with format "
                  "index 0 (10x10 at 30 Hz) is refused"),
              std::string::npos);
    // Once no owner streams, the same request succeeds and the shared camera switches to 10x10.
    for (IRDeviceDS* owner : owned_) {
        owner->stopStreaming();
    }
    ASSERT_NE(open(7, 0), nullptr);
    EXPECT_EQ(d->getWidth(), 10u);

    // Without a stream configuration the format stays as it is.
    sim_.capture.fail(sim::SimCaptureCall::StreamConfig, E_NOINTERFACE);
    ASSERT_EQ(IRDeviceDSTestAccess::cameraOf(open(7, 2)), IRDeviceDSTestAccess::cameraOf(d));
    EXPECT_EQ(d->getWidth(), 10u);
}

TEST_F(IRDeviceDSTest, GraphFiltersAreNamedAfterTheDeviceAndRunInOrder) {
    auto cam = makeCamera(5, L"Friendly");
    // The description is used for the device name and for the filter names in place of the
    // friendly name.
    cam->video.description = L"Camera";  // the description wins over the friendly name
    sim_.attach(cam);
    IRDeviceDS* d = open(5);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->getFriendlyName(), "Camera");
    auto ev = sim_.capture.events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0], "add source Camera1");
    EXPECT_EQ(ev[1], "add grabber SG Camera1");
    EXPECT_EQ(ev[2], "add renderer NR Camera1");

    sim_.capture.clearEvents();
    // Filters run from renderer to source and stop in the reverse order, as the event list below
    // shows.
    EXPECT_EQ(d->startStreaming(), 0);
    EXPECT_EQ(d->stopStreaming(), 0);
    EXPECT_EQ(sim_.capture.events(),
              (std::vector<std::string>{"run renderer", "run grabber", "run source", "stop source",
                                        "stop grabber", "stop renderer"}));
    sim_.capture.fail(sim::SimCaptureCall::RunFilter, E_FAIL);
    EXPECT_EQ(d->startStreaming(), -1);
    sim_.capture.fail(sim::SimCaptureCall::StopFilter, E_FAIL);
    EXPECT_EQ(d->stopStreaming(), -1);
    // Resetting both failures to S_OK lets the rest of the test, and the deletion in TearDown, run
    // normally.
    sim_.capture.fail(sim::SimCaptureCall::RunFilter, S_OK);
    sim_.capture.fail(sim::SimCaptureCall::StopFilter, S_OK);
}

TEST_F(IRDeviceDSTest, LongNamesAreCutToTheirBuffers) {
    const std::wstring longName(100, L'x');
    sim_.attach(makeCamera(5, longName));
    IRDeviceDS* d = open(5);
    ASSERT_NE(d, nullptr);
    // Every name is cut to 79 characters: the friendly name is 79 x's, the source name is 78 x's
    // plus "1", and the grabber and renderer names are a three-character prefix plus 76 x's.
    EXPECT_EQ(std::string(d->getFriendlyName()), std::string(79, 'x'));
    const auto ev = sim_.capture.events();
    EXPECT_EQ(ev[0], "add source " + std::string(78, 'x') + "1");
    EXPECT_EQ(ev[1], "add grabber SG " + std::string(76, 'x'));
    EXPECT_EQ(ev[2], "add renderer NR " + std::string(76, 'x'));
}

TEST_F(IRDeviceDSTest, DevicePathsMatchRegistryEntriesWhateverTheirCase) {
    auto cam = makeCamera(4711, L"Camera");
    // The path is upper case while the registry prefixes below are lower case, so matching must
    // ignore case.
    cam->video.devicePath = L"\\\\?\\USB#VID_0403&PID_DE37&MI_00#7&ABC&0&0000#{X}\\GLOBAL";
    sim_.capture.attach(cam);
    // Entries are tried in index order: a non-numeric name, an empty prefix and a prefix that
    // is not in the path are passed over.
    sim_.registry.addInstance(0x0403, 0xDE37, L"FTDI-X", L"7&abc&0");
    sim_.registry.addInstance(0x0403, 0xDE37, L"99", L"");
    sim_.registry.addInstance(0x0403, 0xDE37, L"98", L"7&def&0");
    sim_.registry.addInstance(0x0403, 0xDE37, L"4711", L"7&abc&0");
    // Serial 0 walks the entries in order: "FTDI-X" is not numeric, "99" has an empty prefix, "98"
    // has a prefix not in the path, and "4711" matches, so 4711 becomes the serial.
    IRDeviceDS* d = open(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getSerial(), 4711u);

    // The prefix counts only after the vendor and product ids.
    auto other = makeCamera(12, L"Other");
    // Here the prefix 7&fed&0 appears before vid_0403&pid_de37, so entry "12" does not match.
    other->video.devicePath = L"usb#7&fed&0#vid_0403&pid_de37&mi_00#x";
    // clear drops the first camera, so only this camera is listed and open(0) finds nothing.
    sim_.capture.clear();
    sim_.capture.attach(other);
    sim_.registry.addInstance(0x0403, 0xDE37, L"12", L"7&fed&0");
    EXPECT_EQ(open(0), nullptr);
}

TEST_F(IRDeviceDSTest, DevicesWithoutPropertiesNameOrPathArePassedOver) {
    auto noBag = makeCamera(1, L"Camera");
    noBag->video.propertyBag = false;
    auto noName = makeCamera(2, L"");
    sim_.attach(noBag);
    sim_.attach(noName);
    // Neither the device without a property bag nor the device with an empty name qualifies, so
    // serial 0 finds no camera at all.
    EXPECT_EQ(open(0), nullptr);
    sim_.attach(makeCamera(3, L"Camera"));
    IRDeviceDS* d = open(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getSerial(), 3u);
}

TEST_F(IRDeviceDSTest, SeventeenthLiveInstanceIsRefusedButRegisteredOnesStillRebuild) {
    zol::Logger::getInstance()->configure("kelvix", zol::Logger::ModeConsole, 0,
                                          zol::Logger::Error);
    sim_.attach(makeCamera(1, L"Camera"));
    std::vector<IRDeviceDS*> made;
    // Sixteen live instances fill every slot; the id count reaches 16.
    for (int i = 0; i < 16; ++i) {
        made.push_back(open(0));
        ASSERT_NE(made.back(), nullptr);
    }
    EXPECT_EQ(IRDeviceDS::getId(), 16);
    testing::internal::CaptureStderr();
    // The seventeenth live instance is refused, logged at error level, and not counted in getId.
    EXPECT_EQ(open(0), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Reached maximum number of instances --> return NULL"), std::string::npos);
    EXPECT_EQ(IRDeviceDS::getId(), 16);
    // At the limit, serial 1, which is already registered, still returns an instance on the
    // existing camera.
    EXPECT_EQ(IRDeviceDSTestAccess::cameraOf(open(1)), IRDeviceDSTestAccess::cameraOf(made.back()));
    // A deleted instance gives its slot back.
    delete made[3];
    forget(made[3]);
    // Deleting one instance frees its slot, so one more creation succeeds (id count 17), and the
    // next one is refused again.
    EXPECT_NE(open(0), nullptr);
    EXPECT_EQ(IRDeviceDS::getId(), 17);
    EXPECT_EQ(open(0), nullptr);

    testing::internal::CaptureStderr();
    // getFrame is not implemented for this device; the call returns that code and logs a line
    // tagged "[IRDeviceDS:".
    EXPECT_EQ(made[0]->getFrame(nullptr, nullptr), zol::IRDEVICE_NOT_IMPLEMENTED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[IRDeviceDS:"), std::string::npos);
}

TEST_F(IRDeviceDSTest, FailingPlatformCallsThrowTheirResultCodes) {
    sim_.attach(makeCamera(9, L"Camera"));
    sim_.capture.fail(sim::SimCaptureCall::ListDevices, E_ACCESSDENIED);
    // The inner catch checks the thrown int against the injected result code, then rethrows so
    // EXPECT_THROW sees the int.
    EXPECT_THROW(
        try { open(9); } catch (int code) {
            EXPECT_EQ(code, E_ACCESSDENIED);
            throw;
        },
        int);
    sim_.capture.fail(sim::SimCaptureCall::ListDevices, S_OK);

    // Each of these calls fails in turn during construction; every failure must throw its code and
    // leave serial 9 unregistered.
    const sim::SimCaptureCall calls[] = {
        sim::SimCaptureCall::CreateGraph, sim::SimCaptureCall::SampleGrabber,
        sim::SimCaptureCall::SampleCallback, sim::SimCaptureCall::NullRenderer,
        sim::SimCaptureCall::Render};
    for (auto call : calls) {
        sim_.capture.fail(call, E_OUTOFMEMORY);
        int code = 0;
        try {
            open(9);
        } catch (int c) {
            code = c;
        }
        EXPECT_EQ(code, E_OUTOFMEMORY) << static_cast<int>(call);
        // The half-built instance is gone and not registered.
        EXPECT_EQ(IRDeviceDSTestAccess::registered(9), nullptr);
        sim_.capture.fail(call, S_OK);
    }
    // Registering the callback must succeed outright.
    sim_.capture.fail(sim::SimCaptureCall::SampleCallback, S_FALSE);
    EXPECT_THROW(open(9), int);
    sim_.capture.fail(sim::SimCaptureCall::SampleCallback, S_OK);

    // A graph that does not run is stopped again, and the device is still returned.
    sim_.capture.fail(sim::SimCaptureCall::RunGraph, E_FAIL);
    sim_.capture.clearEvents();
    EXPECT_NE(open(9), nullptr);
    EXPECT_EQ(sim_.capture.events().back(), "stop graph");
}

TEST(CallbackHandler, AnswersOnlyItsTwoInterfacesAndIsNotReferenceCounted) {
    zol::CallbackHandler handler;
    void* object = nullptr;
    // The handler returns itself for its sample grabber callback and IUnknown interfaces.
    EXPECT_EQ(handler.QueryInterface(platform::IID_ISampleGrabberCB, &object), S_OK);
    EXPECT_EQ(object, static_cast<zol::ISampleGrabberCB*>(&handler));
    object = nullptr;
    EXPECT_EQ(handler.QueryInterface(platform::IID_IUnknown, &object), S_OK);
    EXPECT_EQ(object, static_cast<platform::IUnknown*>(&handler));
    // A GUID that matches neither interface is refused with E_NOINTERFACE.
    const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(handler.QueryInterface(other, &object), E_NOINTERFACE);
    EXPECT_EQ(handler.AddRef(), 1u);
    EXPECT_EQ(handler.Release(), 2u);
    EXPECT_EQ(handler.SampleCB(0.0, nullptr), 0);
}

// The sysfs registry against video paths built from the same tree: two cameras on one hub
// whose kernel names contain each other, after the nodes of ports 1-10 and 11-1 (no numeric
// serial), whose kernel names hold the first camera's.
class IRDeviceDSSysfsTest : public kelvix_test::TempDirTest {};

TEST_F(IRDeviceDSSysfsTest, SysfsRegistryMapsVideoPathsToTheirCamerasSerials) {
    // This fixture is not IRDeviceDSTest, so it resets the process-wide registry itself at the
    // start and at the end.
    IRDeviceDSTestAccess::reset();
    const std::string root = path("sys");
    namespace fs = std::filesystem;
    auto mk = [](const std::string& p) { fs::create_directories(p); };
    auto put = [this](const std::string& name, const std::string& text) { writeFile(name, text); };
    // Four USB devices share vendor 0403 and product de37; "1-10" has an empty serial and "11-1" a
    // non-numeric one, and both kernel names contain "1-1".
    for (auto [kernel, serial] : {std::pair<std::string, std::string>{"1-1", "11111111"},
                                  {"1-1.2", "22222222"},
                                  {"1-10", ""},
                                  {"11-1", "ABC"}}) {
        const std::string dev = "sys/bus/usb/devices/" + kernel;
        mk(path(dev + "/" + kernel + ":1.0"));
        put(dev + "/idVendor", "0403\n");
        put(dev + "/idProduct", "de37\n");
        put(dev + "/serial", serial + "\n");
    }
    mk(root + "/class/video4linux/video0");
    mk(root + "/class/video4linux/video2");
    // Each video node's device link points at a USB interface directory, from which the registry
    // finds the USB device's serial.
    fs::create_directory_symlink(root + "/bus/usb/devices/1-1.2/1-1.2:1.0",
                                 root + "/class/video4linux/video0/device");
    fs::create_directory_symlink(root + "/bus/usb/devices/1-1/1-1:1.0",
                                 root + "/class/video4linux/video2/device");

    // The registry reads the temporary tree under root in place of /sys.
    platform::SysfsUsbRegistry registry(root);
    sim::ScopedSimVideo sim;
    platform::ScopedUsbRegistry sysfs(registry);  // in place of the simulated one
    // The nodes video4 and video5 are listed before the real cameras, so a lookup by serial must
    // pass over cameras whose kernel names only contain "1-1".
    for (auto [node, kernel] :
         {std::pair<std::string, std::string>{"video4", "1-10"}, {"video5", "11-1"}}) {
        mk(root + "/class/video4linux/" + node);
        fs::create_directory_symlink(root + "/bus/usb/devices/" + kernel + "/" + kernel + ":1.0",
                                     root + "/class/video4linux/" + node + "/device");
        auto other = makeCamera(1, L"Other");
        other->video.devicePath = platform::sysfs::videoDevicePath(root, "/dev/" + node);
        sim.capture.attach(other);
    }
    auto near = makeCamera(11111111, L"Near");
    near->video.devicePath = platform::sysfs::videoDevicePath(root, "/dev/video2");
    auto far = makeCamera(22222222, L"Far");
    far->video.devicePath = platform::sysfs::videoDevicePath(root, "/dev/video0");
    // Far is attached before Near, so the serial, not the listed order, decides which camera each
    // request gets.
    sim.capture.attach(far);
    sim.capture.attach(near);

    for (std::uint32_t serial : {11111111u, 22222222u}) {
        zol::IRDeviceParams params;
        params.serial = serial;
        // unique_ptr deletes each device at the end of its iteration, before the next serial is
        // opened.
        std::unique_ptr<IRDeviceDS> d(IRDeviceDS::createInstance(params));
        ASSERT_NE(d, nullptr) << serial;
        EXPECT_STREQ(d->getFriendlyName(), serial == 11111111u ? "Near" : "Far");
    }
    IRDeviceDSTestAccess::reset();
}

// ---- frames on the capture thread ----

struct Seen {
    // Fields are atomic because the capture thread writes them while the test thread reads them.
    std::atomic<int> frames{0};
    std::atomic<int> size{0};
    std::atomic<zol::IRDevice*> device{nullptr};
    std::atomic<std::uint32_t> lastCounter{0};
    std::atomic<bool> counterIncreases{true};
    // -1 means no frame header has been read yet.
    std::atomic<int> flagState{-1};
    std::thread::id thread;
    std::atomic<bool> sameThread{true};
    std::mutex m;

    void reset() {
        frames = 0;
        size = 0;
        device = nullptr;
        lastCounter = 0;
        counterIncreases = true;
        flagState = -1;
        sameThread = true;
    }

    void see(unsigned char* data, int n, zol::IRDevice* dev) {
        sim::SimFrameHeader h;
        // Only frames that carry a simulated header are checked for order and content.
        if (sim::readSimFrameHeader(data, static_cast<std::size_t>(n), h)) {
            // Counters must rise strictly; a repeated or lower counter clears counterIncreases.
            if (h.frameCounter <= lastCounter.load()) {
                counterIncreases = false;
            }
            lastCounter = h.frameCounter;
            flagState = h.flagState;
            // The first pixel after the header (two bytes per header word) must match simPixel for
            // that counter in its low byte, or the frame is treated as out of order.
            if (data[2 * sim::kSimHeaderWords] != (sim::simPixel(0, h.frameCounter) & 0xFF)) {
                counterIncreases = false;
            }
        }
        size = n;
        device = dev;
        {
            // The lock guards thread, which is not atomic, while the first frame records which
            // thread delivers frames.
            std::lock_guard<std::mutex> lock(m);
            if (frames == 0) {
                thread = std::this_thread::get_id();
            } else if (thread != std::this_thread::get_id()) {
                sameThread = false;
            }
        }
        ++frames;
    }
};

// The raw frame callbacks are plain functions with no context, so what they see is kept in
// globals.
Seen seenA, seenB;
void callbackA(unsigned char* d, int n, zol::IRDevice* dev) {
    seenA.see(d, n, dev);
}
void callbackB(unsigned char* d, int n, zol::IRDevice* dev) {
    seenB.see(d, n, dev);
}

class RecordingClient : public zol::KelvixClient {
  public:
    void onRawFrame(unsigned char* data, int size) override {
        ++inCall;  // a slow client's frames meet replacements in progress
        // delay keeps a call running long enough for replacements to overlap it; inCall counts the
        // calls in progress.
        std::this_thread::sleep_for(delay);
        seen.see(data, size, nullptr);
        --inCall;
    }
    void onThermalFrame(unsigned short*, unsigned int, unsigned int, zol::IRFrameMetadata,
                        void*) override {}
    void onFlagStateChange(zol::EnumFlagState, void*) override {}
    void onProcessExit(void*) override {}
    Seen seen;
    std::atomic<int> inCall{0};
    std::chrono::milliseconds delay{0};
};

class IRDeviceDSThreaded : public IRDeviceDSTest {
  protected:
    void SetUp() override {
        IRDeviceDSTest::SetUp();
        // The globals outlive each test, so they are cleared before every threaded test.
        seenA.reset();
        seenB.reset();
    }
};

TEST_F(IRDeviceDSThreaded, FramesReachCallbackAndClientOnTheCaptureThreadUntilStopped) {
    auto cam = sim_.attach(makeCamera(21, L"Camera", {{16, 8, 20000}}));  // 500 frames/s
    {
        // The flag state is set under the camera's mutex because the capture thread reads it for
        // each frame header.
        std::lock_guard<std::mutex> lock(cam->mutex());
        cam->flagState = 1;
    }
    IRDeviceDS* d = open(21);
    ASSERT_NE(d, nullptr);
    RecordingClient client;
    d->setCallback(callbackA);
    d->setClient(&client);
    ASSERT_EQ(d->startStreaming(), 0);
    ASSERT_TRUE(waitUntil([&] { return seenA.frames >= 5 && client.seen.frames >= 5; }));
    ASSERT_EQ(d->stopStreaming(), 0);

    const int callbackFrames = seenA.frames;
    const int clientFrames = client.seen.frames;
    // 30 ms is about 15 frame intervals at 500 frames/s, enough for a frame to show up if delivery
    // had not stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(seenA.frames, callbackFrames);  // nothing after stop returned
    EXPECT_EQ(client.seen.frames, clientFrames);

    EXPECT_EQ(seenA.device.load(), d);
    // 16x8 pixels at 2 bytes each gives 256 bytes per frame.
    EXPECT_EQ(seenA.size, 16 * 8 * 2);
    EXPECT_EQ(client.seen.size, 16 * 8 * 2);
    EXPECT_EQ(seenA.flagState, 1);
    EXPECT_TRUE(seenA.counterIncreases);
    EXPECT_TRUE(seenA.sameThread);
    // Frames come from one capture thread that is not the test thread, and the callback and the
    // client see the same thread.
    EXPECT_NE(seenA.thread, std::this_thread::get_id());
    EXPECT_EQ(seenA.thread, client.seen.thread);

    // Deleting a streaming device stops delivery before the device is gone.
    ASSERT_EQ(d->startStreaming(), 0);
    ASSERT_TRUE(waitUntil([&] { return seenA.frames > callbackFrames; }));
    // Deleting the device while it streams must end delivery before the device is gone.
    delete d;
    forget(d);
}

TEST_F(IRDeviceDSThreaded, EachInstanceKeepsItsOwnCallbackSlotUpToTheSixteenth) {
    sim_.attach(makeCamera(31, L"Camera", {{16, 8, 20000}}));
    IRDeviceDS* first = open(0);
    for (int i = 0; i < 14; ++i) {
        ASSERT_NE(open(0), nullptr);
    }
    // One instance before the loop plus 14 in it makes this the sixteenth, so it uses slot 15.
    IRDeviceDS* last = open(0);  // the sixteenth: slot 15
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(IRDeviceDS::getId(), 16);
    first->setCallback(callbackA);
    last->setCallback(callbackB);
    ASSERT_EQ(first->startStreaming(), 0);
    ASSERT_EQ(last->startStreaming(), 0);
    ASSERT_TRUE(waitUntil([&] { return seenA.frames >= 3 && seenB.frames >= 3; }));
    first->stopStreaming();
    last->stopStreaming();
    // Each callback receives the instance that set it, so the first and last slots stay apart.
    EXPECT_EQ(seenA.device.load(), first);
    EXPECT_EQ(seenB.device.load(), last);
}

// Two owners of one camera; the client set through one is replaced, cleared, or goes with its
// owner while frames flow: once that returns, it is out of use, and the camera goes on for the
// other owner until the last owner is gone.
TEST_F(IRDeviceDSThreaded, ReplacedClientsAndDeletedOwnersAreOutOfUseOnReturn) {
    sim_.attach(makeCamera(51, L"Camera", {{16, 8, 20000}}));
    RecordingClient old[3], next;
    // way 0 replaces the client, way 1 clears it, and way 2 deletes the owner that set it.
    for (int way = 0; way < 3; ++way) {  // replace, clear, delete the owner that set it
        IRDeviceDS* owner = open(51);
        IRDeviceDS* other = open(51);
        ASSERT_NE(owner, other);
        // With a 30 ms delay the client is still inside a call when the change below happens.
        old[way].delay = std::chrono::milliseconds(30);
        other->setClient(&old[way]);
        owner->setCallback(callbackA);
        ASSERT_EQ(owner->startStreaming(), 0);
        // Waits until the slow client is mid-call, so the change overlaps a frame in progress.
        ASSERT_TRUE(waitUntil([&] { return old[way].inCall > 0; })) << way;
        if (way < 2) {
            other->setClient(way == 0 ? &next : nullptr);
        } else {
            delete other;
            forget(other);
        }
        // The change returns only after the call in progress has finished, so nothing is still
        // inside the old client.
        EXPECT_EQ(old[way].inCall, 0) << way;
        const int oldFrames = old[way].seen.frames, delivered = seenA.frames;
        // Frames keep flowing to owner's callback, showing that the camera continues for the
        // remaining owner.
        ASSERT_TRUE(waitUntil([&] { return seenA.frames > delivered + 3; })) << way;
        EXPECT_EQ(old[way].seen.frames, oldFrames) << way;  // the next open rebuilds the graph
    }
    EXPECT_GT(next.seen.frames, 0);
    // Every open after the first rebuilds on the registered serial 51, so the id count stays at 1.
    EXPECT_EQ(IRDeviceDS::getId(), 1);
    ASSERT_EQ(owned_.front()->startStreaming(), 0);
    // Owners are deleted one at a time, and the registry entry stays until the last owner is gone.
    for (; !owned_.empty(); owned_.erase(owned_.begin())) {  // the streaming owner goes first
        EXPECT_NE(IRDeviceDSTestAccess::registered(51), nullptr);
        delete owned_.front();
    }
    EXPECT_EQ(IRDeviceDSTestAccess::registered(51), nullptr);
}

// Owners of one camera set their callbacks from two threads while frames flow: a function gets
// frames only with the device that set it. What an owner set is out of use once it stops or
// goes, and the other owner's is back in force. Throws are reported and frames go on.
std::atomic<zol::IRDevice*> ownerA{nullptr}, ownerB{nullptr};
std::atomic<int> strangers{0};
void pairA(unsigned char* d, int n, zol::IRDevice* dev) {
    // Counts frames that reach a callback with a device other than the one that set it; it must
    // stay 0.
    strangers += dev != ownerA;
    seenA.see(d, n, dev);
    // The throw checks that a failing callback is logged with its text and that frames keep
    // coming.
    throw "raw";
}
void pairB(unsigned char* d, int n, zol::IRDevice* dev) {
    strangers += dev != ownerB;
    seenB.see(d, n, dev);
}

TEST_F(IRDeviceDSThreaded, CallbacksKeepTheirDevicesAndOwnersGiveThemBack) {
    zol::Logger::getInstance()->configure("kelvix", zol::Logger::ModeConsole, 0, 2);
    sim_.attach(makeCamera(61, L"Camera", {{16, 8, 20000}}));
    auto flowsTo = [](Seen& s) {
        const int n = s.frames;
        return waitUntil([&] { return s.frames > n + 3; });
    };
    testing::internal::CaptureStderr();
    for (int round = 0; round < 10; ++round) {
        IRDeviceDS* a = open(61);
        IRDeviceDS* b = open(61);
        ownerA = a;
        ownerB = b;
        RecordingClient clientA, clientB;
        a->setClient(&clientA);
        b->setClient(&clientB);
        std::atomic<int> ready{0};
        // Each thread bumps ready and spins until both have arrived, so the two setCallback calls
        // run at the same time.
        auto race = [&ready](IRDeviceDS* owner, zol::IRRawFrameCallback callback) {
            for (++ready; ready < 2;) {
            }
            owner->setCallback(callback);
        };
        std::thread setter(race, b, pairB);
        race(a, pairA);
        setter.join();
        // The first pass stops b's stream and the second deletes b; after either, b's callback and
        // client get no more frames while a's go on.
        for (const bool stop : {true, false}) {  // b stops streaming, then b goes
            ASSERT_TRUE(flowsTo(clientB.seen));
            // The comma expression deletes b and yields 0, so both passes compare against 0.
            EXPECT_EQ(stop ? b->stopStreaming() : (delete b, 0), 0);
            const int framesB = seenB.frames + clientB.seen.frames;
            ASSERT_TRUE(flowsTo(seenA) && flowsTo(clientA.seen)) << round;
            EXPECT_EQ(seenB.frames + clientB.seen.frames, framesB);
            // After the stop pass b streams again, so the delete pass starts with both owners
            // streaming.
            EXPECT_EQ(stop ? b->startStreaming() : 0, 0);
        }
        forget(b);
        delete a;
        forget(a);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strangers, 0);
    EXPECT_NE(log.find("raw frame callback of camera 61 threw \"raw\""), std::string::npos);
    // Setting clientA and clientB through two owners of one camera logs that one client replaces
    // the other.
    EXPECT_NE(log.find("replaces the client another owner set"), std::string::npos);
}

TEST_F(IRDeviceDSThreaded, RunWaitsUntilExitFromAnotherThread) {
    sim_.attach(makeCamera(41, L"Camera"));
    IRDeviceDS* d = open(41);
    ASSERT_NE(d, nullptr);
    // An exit before any run is lost: the later run still waits.
    d->exit();
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        d->run();
        returned = true;
    });
    // 50 ms with no return shows that run blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    // exit may come before run has opened the event; repeat it until run returns.
    EXPECT_TRUE(waitUntil([&] {
        d->exit();
        return returned.load();
    }));
    waiter.join();

    // The event was reset: a second run waits again.
    returned = false;
    std::thread again([&] {
        d->run();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
    EXPECT_TRUE(waitUntil([&] {
        d->exit();
        return returned.load();
    }));
    again.join();
}

}  // namespace
