// The imager's frame path: metadata, buffers, instances, short samples, settings, the flag
// automation through frames, snapshots and the post-processing worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "KelvixFixture.h"
#include "imgproc/ImageProcessing.h"
#include "imgproc/ImagerMetadataRecord.h"
#include "platform/HResult.h"
#include "sdk/kelvix_callback.h"

namespace {

using kelvix_test::KelvixTest;

// What the callbacks of one test saw.
struct Seen {
    std::vector<float> centers;  // degrees Celsius at the image centre, per thermal frame
    // The flag state carried in each frame's metadata, in arrival order, so its indices line up
    // with centers.
    std::vector<zol::EnumFlagState> metaFlags;
    // Every state the flag-state callback reported, in the order it reported them.
    std::vector<zol::EnumFlagState> flagChanges;
    int events = 0;
    unsigned eventWidth = 0;
    // Becomes true once any event callback sees a nonzero energy pixel, and stays true for the
    // rest of the test.
    bool eventHadEnergy = false;
};

// Reads the pixel at row h/2, column w/2 and maps raw counts to degrees as (raw - 1000) / 10; for
// example 1250 gives 25.0 and 1400 gives 40.0. The unsigned short is promoted to int before the
// subtraction, so raw values below 1000 give negative degrees instead of wrapping around.
float centre(const unsigned short* d, unsigned w, unsigned h) {
    return (d[(h / 2) * w + w / 2] - 1000) / 10.0f;
}

// The user argument passed with the frame must point to a Seen; the metadata arrives by value.
void onThermal(unsigned short* d, unsigned w, unsigned h, zol::IRFrameMetadata m, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    s->centers.push_back(centre(d, w, h));
    s->metaFlags.push_back(m.flagState);
}

void onFlag(zol::EnumFlagState state, void* arg) {
    static_cast<Seen*>(arg)->flagChanges.push_back(state);
}

void onEvent(unsigned short* t, unsigned short* e, unsigned w, unsigned h, zol::IRFrameMetadata,
             void* arg) {
    auto* s = static_cast<Seen*>(arg);
    ++s->events;
    s->eventWidth = w;
    // The scan stops at the first nonzero energy pixel. Once an earlier event has set
    // eventHadEnergy, later events skip the scan entirely.
    for (unsigned i = 0; i < w * h && !s->eventHadEnergy; ++i) {
        s->eventHadEnergy = e[i] != 0;
    }
    (void)t;
}

// Drives an imager set up over HID with simulated frames spaced periodMs_ apart. Flag cycles are
// counted relative to base_, the value flagCycles() had before the first frame.
class KelvixFrames : public KelvixTest {
  protected:
    void start(zol::Kelvix& k) {
        // A fatal assertion inside a helper returns only from start, not from the test, so callers
        // carry on after a failed init.
        ASSERT_TRUE(initHid(k));
        k.setThermalFrameCallback(onThermal);
        k.setFlagStateCallback(onFlag);
        base_ = flagCycles();
    }
    // Frames until the first two flags are over (the second comes 3 s after the first).
    void settle(zol::Kelvix& k) {
        // Sixty frames at the default 100 ms cover 6 s, which is past the second flag at about 3
        // s. If periodMs_ is changed before settle, the span changes with it.
        for (int i = 0; i < 60; ++i) {
            feed(k, &seen_, periodMs_);
        }
        ASSERT_EQ(flagCycles() - base_, 2);
    }
    // Frames for `ms`; returns the flag cycles sent meanwhile.
    int run(zol::Kelvix& k, double ms) {
        const int before = flagCycles();
        // t advances by periodMs_ while t < ms, so run feeds ceil(ms / periodMs_) frames. For
        // example, run(k, 300) at 100 ms feeds three frames, and run(k, periodMs_) feeds exactly
        // one.
        for (double t = 0; t < ms; t += periodMs_) {
            feed(k, &seen_, periodMs_);
        }
        return flagCycles() - before;
    }

    Seen seen_;
    int base_ = 0;
    double periodMs_ = 100.0;
};

TEST_F(KelvixFrames, FirstFrameFlagsThenTheFirstFrameAtOrAfterThreeSeconds) {
    zol::Kelvix k;
    start(k);
    // Set before the first frame, so every frame of this test is 40 ms after the previous one.
    periodMs_ = 40.0;
    feed(k, &seen_, periodMs_);
    EXPECT_EQ(flagCycles() - base_, 1);
    // The first flag restarted the interval; the frame at 3000 ms decides, the next one flags.
    for (int n = 1; n <= 75; ++n) {
        feed(k, &seen_, periodMs_);
        ASSERT_EQ(flagCycles() - base_, 1) << n;
    }
    feed(k, &seen_, periodMs_);
    EXPECT_EQ(flagCycles() - base_, 2);
    // Automation on with a 15 s minimum interval, temperatures constant: nothing more.
    EXPECT_EQ(run(k, 40000), 0);
}

TEST_F(KelvixFrames, DriftOfTwoTenthsAfterTheMinimumIntervalFlags) {
    zol::Kelvix k;
    start(k);
    settle(k);
    // No cycles in 20 s, because the scene and housing temperatures stay constant.
    EXPECT_EQ(run(k, 20000), 0);
    {
        // The simulated camera's state is changed only under its own mutex.
        std::lock_guard<std::mutex> lock(camera_->mutex());
        camera_->tempBox += 0.2f;
    }
    // By now the last flag is more than the 15 s minimum interval in the past, so 0.2 degrees of
    // box drift brings a cycle within three frames.
    EXPECT_EQ(run(k, 300), 1);
    // Within the next 10 s the minimum interval has not run out again, so no further drift flag is
    // sent.
    EXPECT_EQ(run(k, 10000), 0);
    k.setAutoFlag(false);
    EXPECT_FALSE(k.getAutoFlag());
    {
        std::lock_guard<std::mutex> lock(camera_->mutex());
        camera_->tempBox += 1.0f;
    }
    // With automation off, even a full degree of drift brings no cycle in 30 s.
    EXPECT_EQ(run(k, 30000), 0);
}

TEST_F(KelvixFrames, ManualFlagsAtOnceOrAfterTheDelay) {
    zol::Kelvix k;
    start(k);
    settle(k);
    k.forceFlagEvent(0);
    feed(k, &seen_, periodMs_);  // decides
    // forceFlagEvent(0) is decided on the frame after the call and sent on the one after that,
    // which is the single frame run feeds here.
    EXPECT_EQ(run(k, periodMs_), 1);

    k.forceFlagEvent(5000);
    // 4900 ms at 100 ms is 49 frames, all still inside the 5000 ms delay. The three frames after
    // them cross it and bring exactly one cycle.
    EXPECT_EQ(run(k, 4900), 0);
    EXPECT_EQ(run(k, 300), 1);
}

TEST_F(KelvixFrames, CallbacksHoldTheLastOpenFlagImageDuringACycle) {
    zol::Kelvix k;
    start(k);
    settle(k);
    ASSERT_NEAR(seen_.centers.back(), 25.0f, 0.5f);
    EXPECT_TRUE(k.isFlagOpen());
    // Each of the two cycles from settle reports closed and then open.
    const std::vector<zol::EnumFlagState> expectedChanges{zol::FlagClosed, zol::FlagOpen,
                                                          zol::FlagClosed, zol::FlagOpen};
    EXPECT_EQ(seen_.flagChanges, expectedChanges);

    k.forceFlagEvent(0);
    feed(k, &seen_, periodMs_);  // decides: the flag is pending from here on
    // The scene changes only after the flag has been decided, so any frame still showing 25
    // degrees is a held image.
    physics().setUniformScene(40.0f);
    // Clearing seen_ makes index 0 the first frame after the decision.
    seen_ = Seen();
    for (int i = 0; i < 16; ++i) {
        feed(k, &seen_, periodMs_);
    }
    ASSERT_EQ(seen_.centers.size(), 16u);
    // Pending, ten closed frames, the first open one: all show the old scene.
    int held = 0;
    // Counts the leading frames whose centre stays within 0.5 degrees of the old 25-degree scene.
    while (held < 16 && std::fabs(seen_.centers[held] - 25.0f) < 0.5f) {
        ++held;
    }
    // Twelve held frames: index 0 is the pending frame, indices 1 to 10 are the closed frames, and
    // index 11 is the first open one, as the metadata checks below confirm.
    EXPECT_EQ(held, 12);
    EXPECT_EQ(seen_.metaFlags[1], zol::FlagClosed);
    EXPECT_EQ(seen_.metaFlags[10], zol::FlagClosed);
    EXPECT_EQ(seen_.metaFlags[11], zol::FlagOpen);
    // By the sixteenth frame the image shows the new 40-degree scene.
    EXPECT_NEAR(seen_.centers.back(), 40.0f, 0.5f);
}

TEST_F(KelvixFrames, SnapshotsReachTheEventCallbackOrTriggerFlags) {
    zol::Kelvix k;
    start(k);
    settle(k);
    // Without an event callback a snapshot changes nothing.
    k.raiseSnapshotEvent();
    // 1000 ms is ten frames at the default period.
    EXPECT_EQ(run(k, 1000), 0);

    k.setThermalFrameEventCallback(onEvent);
    k.raiseSnapshotEvent();
    // With an event callback set, the snapshot goes to that callback once, still without a flag
    // cycle.
    EXPECT_EQ(run(k, 1000), 0);
    EXPECT_EQ(seen_.events, 1);
    // 160 is the thermal image width this fixture's imager delivers.
    EXPECT_EQ(seen_.eventWidth, 160u);
    EXPECT_TRUE(seen_.eventHadEnergy);
}

class KelvixFlagTrigger : public KelvixFrames {
  protected:
    // pifInMode is set after the base SetUp and before any test body initialises the imager, so
    // the init sees it.
    void SetUp() override {
        KelvixFrames::SetUp();
        params_.pifInMode = 1;
    }
};

TEST_F(KelvixFlagTrigger, SnapshotsBecomeFlags) {
    zol::Kelvix k;
    start(k);
    settle(k);
    k.setThermalFrameEventCallback(onEvent);
    k.raiseSnapshotEvent();
    // In this mode the snapshot becomes one flag cycle within three frames, and the event callback
    // is never called.
    EXPECT_EQ(run(k, 3 * periodMs_), 1);
    EXPECT_EQ(seen_.events, 0);
}

TEST_F(KelvixTest, FrameMetadataFromTheChainsRecord) {
    FrameMetadataRecord r{};
    r.recordSize = 78;
    r.frameCounter = 7;
    r.hwFrameCounter = 99;
    r.timestamp = 123456789;
    r.frameNumber = 42;
    r.tempChip = 40.5f;
    r.tempFlag = 31.0f;
    r.tempBox = 30.0f;
    r.digitalInputBits = 0xABCD0005;
    // 7 is not a known flag state and comes out as FlagUnknown. Likewise -1 below is unknown,
    // while 3 maps to FlagState3.
    r.flagState = 7;
    zol::IRFrameMetadata m = kelvix_callback::toFrameMetadata(&r);
    EXPECT_EQ(m.flagState, zol::FlagUnknown);
    EXPECT_EQ(m.recordSize, 78);
    EXPECT_EQ(m.frameCounter, 7u);
    EXPECT_EQ(m.hwFrameCounter, 99u);
    EXPECT_EQ(m.timestamp, 123456789);
    EXPECT_EQ(m.frameNumber, 42);
    EXPECT_FLOAT_EQ(m.tempChip, 40.5f);
    // Only the low 16 bits of digitalInputBits survive: 0xABCD0005 becomes 0x0005.
    EXPECT_EQ(m.digitalInputBits, 0x0005);
    r.flagState = 3;
    EXPECT_EQ(kelvix_callback::toFrameMetadata(&r).flagState, zol::FlagState3);
    r.flagState = -1;
    EXPECT_EQ(kelvix_callback::toFrameMetadata(&r).flagState, zol::FlagUnknown);

    // Through the instance's trampoline to its callback.
    zol::Kelvix k;
    ASSERT_TRUE(initPlayback(k));
    warmUp(k);
    Seen seen;
    k.setThermalFrameCallback(onThermal);
    // 1250 raw counts put 25.0 degrees at the centre.
    std::vector<unsigned short> pixels(160 * 120, 1250);
    r.flagState = 7;
    FrameDoneRecord done{pixels.data(), &r};
    // The user argument is stored directly in the per-instance table, at this imager's index. The
    // thermalFrame entry at the same index is then invoked with a FrameDoneRecord, just as the
    // chain would do.
    kelvix_callback::instanceUserArg[k.getInstanceIndex()] = &seen;
    kelvix_callback::thermalFrame[k.getInstanceIndex()](&done);
    ASSERT_EQ(seen.metaFlags.size(), 1u);
    // The out-of-range flag state is also mapped to FlagUnknown on the way through the trampoline.
    EXPECT_EQ(seen.metaFlags[0], zol::FlagUnknown);
}

TEST_F(KelvixTest, HandlersSizeTheirBuffersToWhatTheyAreGiven) {
    zol::Kelvix k;
    // Setting bispectral to 0 before init means the imager starts without a visible channel; the
    // check at the end relies on that.
    params_.bispectral = 0;
    ASSERT_TRUE(initPlayback(k));
    warmUp(k);  // frames refresh the image from here on
    Seen seen;
    kelvix_callback::instanceUserArg[k.getInstanceIndex()] = &seen;
    k.setThermalFrameCallback(onThermal);
    k.setThermalFrameEventCallback(onEvent);
    zol::IRFrameMetadata meta{};

    // A larger image than the first frame-init announced gets buffers of its size.
    k.onThermalFrameInit(320, 240, 16, 370370);
    std::vector<unsigned short> big(320 * 240, 1400);
    k.onThermalFrame(big.data(), meta);
    ASSERT_EQ(seen.centers.size(), 1u);
    // 1400 raw counts at the centre give (1400 - 1000) / 10 = 40.0.
    EXPECT_FLOAT_EQ(seen.centers[0], 40.0f);

    // A snapshot without energy image still reaches the event callback.
    k.onSnapshotEvent(big.data(), nullptr, nullptr, meta);
    EXPECT_EQ(seen.events, 1);
    // The event reports the width from the latest frame-init.
    EXPECT_EQ(seen.eventWidth, 320u);

    // An invalid visible size is ignored; a valid one makes the imager bispectral.
    FrameInitRecord visible{0, 100, 16, 0};
    kelvix_callback::visibleFrameInit[k.getInstanceIndex()](&visible);
    // -5 cast to uint32 becomes 4294967291. That height is refused too, and the imager stays
    // non-bispectral.
    visible = {100, static_cast<std::uint32_t>(-5), 16, 0};
    kelvix_callback::visibleFrameInit[k.getInstanceIndex()](&visible);
    EXPECT_FALSE(k.hasBispectralTechnology());
    // A plausible 64 by 48 size is accepted, switches on bispectral technology and sets the
    // visible width.
    visible = {64, 48, 16, 0};
    kelvix_callback::visibleFrameInit[k.getInstanceIndex()](&visible);
    EXPECT_TRUE(k.hasBispectralTechnology());
    EXPECT_EQ(k.getVisibleWidth(), 64u);
}

// Counts frames per user argument and instance.
struct Routed : zol::KelvixClient {
    // Frame counts keyed by the user argument that came with each frame.
    std::map<void*, int> byArg;
    void onRawFrame(unsigned char*, int) override {}
    void onThermalFrame(unsigned short*, unsigned, unsigned, zol::IRFrameMetadata,
                        void* arg) override {
        ++byArg[arg];
    }
    void onFlagStateChange(zol::EnumFlagState, void*) override {}
    void onProcessExit(void*) override {}
};

// A global, because the captureless lambda below converts to a plain function pointer and can
// reach only global state.
std::map<void*, int> callbackCounts;

TEST_F(KelvixTest, InstancesReceiveOnlyTheirOwnFramesAndArguments) {
    std::vector<std::unique_ptr<zol::Kelvix>> slots;
    for (int i = 0; i < 6; ++i) {
        slots.push_back(std::make_unique<zol::Kelvix>());
    }
    for (int i = 1; i < 5; ++i) {
        // Destroying slots 1 to 4 leaves slot 5 with index 5. Instance indices are fixed at
        // construction and are not compacted when earlier instances go.
        slots[i].reset();
    }
    zol::Kelvix& a = *slots[0];
    zol::Kelvix& b = *slots[5];
    ASSERT_EQ(b.getInstanceIndex(), 5u);
    ASSERT_TRUE(initPlayback(a));
    ASSERT_TRUE(initPlayback(b));
    warmUp(a);
    warmUp(b);
    callbackCounts.clear();
    auto count = [](unsigned short*, unsigned, unsigned, zol::IRFrameMetadata, void* arg) {
        ++callbackCounts[arg];
    };
    a.setThermalFrameCallback(count);
    b.setThermalFrameCallback(count);
    Routed clientA, clientB;
    a.setClient(&clientA);
    b.setClient(&clientB);
    int argA = 0, argB = 0;
    // Frames are interleaved: three for a, five for b, then one more for a. The expected totals
    // are 4 for a and 5 for b.
    for (int i = 0; i < 3; ++i) {
        feed(a, &argA);
    }
    for (int i = 0; i < 5; ++i) {
        feed(b, &argB);
    }
    feed(a, &argA);
    EXPECT_EQ(callbackCounts[&argA], 4);
    EXPECT_EQ(callbackCounts[&argB], 5);
    // Each client sees only its own imager's frames, each with that imager's argument.
    EXPECT_EQ(clientA.byArg, (std::map<void*, int>{{&argA, 4}}));
    EXPECT_EQ(clientB.byArg, (std::map<void*, int>{{&argB, 5}}));
}

// An application's imager and further ones of its camera (the C interface's, say): one whose
// range or chip heating differs is refused before it sends anything, one that agrees shares the
// camera but may not move it under the other, and leaves it as it is when it goes; the
// application's images keep the scene's temperature. Alone again, an imager may change range.
TEST_F(KelvixTest, FurtherImagersAgreeOnTheCameraAndLeaveItAsItIs) {
    physics().setUniformScene(37.0f);
    zol::Kelvix app;
    ASSERT_TRUE(initHid(app));
    app.setThermalFrameCallback(onThermal);
    Seen seen;
    warmUp(app, &seen);
    struct Further {
        int tMin, tMax, chipMode;
        bool accepted;
    } const cases[] = {
        {0, 250, 0, false}, {-20, 100, 2, false}, {-20, 100, 0, true}, {-20, 100, 0, true}};
    for (const Further& c : cases) {
        params_.tMin = c.tMin, params_.tMax = c.tMax, params_.tChipMode = c.chipMode;
        auto further = std::make_unique<zol::Kelvix>();
        // The report count is taken before init, so for a refused imager the check after reset
        // shows it sent nothing at all.
        std::size_t sent = camera_->hid.reports.size();
        testing::internal::CaptureStderr();
        EXPECT_EQ(initHid(*further), c.accepted) << c.tMin << " " << c.chipMode;
        // The refusal message appears in stderr exactly when the imager is refused.
        EXPECT_EQ(testing::internal::GetCapturedStderr().find(
                      "refused: imager 0 of that camera relies on -20..100 degC (FOV 23), chip "
                      "heating off") != std::string::npos,
                  !c.accepted);
        if (c.accepted) {
            warmUp(*further);
            // While the camera is shared, neither imager may change the range.
            EXPECT_FALSE(further->setTempRange(0, 250));
            EXPECT_FALSE(app.setTempRange(0, 250));
            // The report count is taken again after the accepted imager's warm-up, so the next
            // checks count only reports from enabling chip heating and from destroying the imager.
            sent = camera_->hid.reports.size();
            further->enableChipHeating(true);  // the first relies on it off
            EXPECT_EQ(camera_->hid.reports.size(), sent);
        }
        further.reset();
        // Destroying the further imager sends no reports, so the camera stays as the application
        // set it.
        EXPECT_EQ(camera_->hid.reports.size(), sent);
        seen.centers.clear();
        for (int i = 0; i < 5; ++i) {
            feed(app, &seen);
        }
        ASSERT_EQ(seen.centers.size(), 5u);
        // After each further imager, the application's frames still show the 37-degree scene.
        EXPECT_NEAR(seen.centers.back(), 37.0f, 0.5f) << c.tMin << " " << c.chipMode;
    }
    // Alone again, the application may change the range, and enabling chip heating now sends
    // reports.
    EXPECT_TRUE(app.setTempRange(0, 250));
    const std::size_t alone = camera_->hid.reports.size();
    app.enableChipHeating(true);
    EXPECT_GT(camera_->hid.reports.size(), alone);
}

TEST_F(KelvixTest, ShortSamplesAreNotWholeRawFrames) {
    // A truncated USB sample would be read past its end; a larger one has the format another
    // owner of the camera switched to. Both are dropped, with one ERROR.
    zol::Kelvix k;
    ASSERT_TRUE(initHid(k));
    warmUp(k);
    Seen seen;
    k.setThermalFrameCallback(onThermal);
    // Two bytes per pixel of the raw input image.
    const int bytes = static_cast<int>(2 * k.getWidthIn() * k.getHeightIn());
    ASSERT_GT(bytes, 0);
    EXPECT_TRUE(k.holdsRawFrame(bytes));
    testing::internal::CaptureStderr();
    // The sizes are two oversized samples, one a byte short, and -1. holdsRawFrame rejects each of
    // them and process drops each of them.
    for (const int size : {bytes + 64, bytes + 64, bytes - 1, -1}) {
        EXPECT_FALSE(k.holdsRawFrame(size));
        k.process(reinterpret_cast<unsigned char*>(raw_.data()), size, &seen);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("drops frames of"), std::string::npos);
    // find and rfind agree, so the drop message was logged exactly once for all four drops.
    EXPECT_EQ(log.find("drops frames of"), log.rfind("drops frames of"));
    k.process(reinterpret_cast<unsigned char*>(raw_.data()), bytes, &seen);
    EXPECT_EQ(seen.centers.size(), 1u);
}

TEST_F(KelvixTest, OperationsBeforeInitGiveNoValue) {
    zol::Kelvix k;
    // Before init, every temperature getter returns -100.
    EXPECT_FLOAT_EQ(k.getTempFlag(), -100.0f);
    EXPECT_FLOAT_EQ(k.getTempBox(), -100.0f);
    EXPECT_FLOAT_EQ(k.getTempChip(), -100.0f);
    EXPECT_FLOAT_EQ(k.getTempChipReference(), -100.0f);
    EXPECT_FALSE(k.isChipHeatingEnabled());
    EXPECT_FALSE(k.isFlagOpen());
    EXPECT_FALSE(k.setTempRange(-20, 100));
    EXPECT_EQ(k.getHWRevision(), 0u);
    std::vector<unsigned short> energy(160 * 120);
    unsigned short* e = energy.data();
    EXPECT_EQ(k.getEnergyBuffer(e), E_POINTER);
    std::vector<unsigned char> meta(128);
    unsigned char* m = meta.data();
    // getMetaData returns -1 before init.
    EXPECT_EQ(k.getMetaData(m, 128), -1);
    double d1, d2, d3, w1, w2;
    short s1, s2, s3;
    EXPECT_FALSE(k.getTemperatureTableParameters(&d1, &d2, &d3, &s1, &s2, &s3, &w1, &w2));
    // Nothing of these may reach a chain that does not exist.
    k.enableChipHeating(true);
    k.setTempChipReference(30);
    k.setRadiationParameters(0.9f, 1.0f, 20.0f);
    k.setUseMultiThreading(true);
    k.raiseSnapshotEvent();
    k.forceFlagEvent(0);
    // process is given no user argument, on an imager that has no chain.
    k.process(reinterpret_cast<unsigned char*>(raw_.data()), nullptr);
    // getVersion is static and returns "-1" here.
    EXPECT_EQ(zol::Kelvix::getVersion(), "-1");
}

TEST_F(KelvixTest, RangesRadiationAndChipReference) {
    zol::Kelvix k;
    ASSERT_TRUE(initHid(k));
    for (int i = 0; i < 5; ++i) {
        feed(k);
    }
    zol::RawdataHeader h;
    EXPECT_TRUE(k.setTempRange(0, 250));
    k.initRawdataHeader(h);
    // Range bounds are stored as raw counts in the same mapping that centre uses: (1000 - 1000) /
    // 10 = 0 and (3500 - 1000) / 10 = 250.
    EXPECT_EQ(+h.tempMinRange, 1000);
    EXPECT_EQ(+h.tempMaxRange, 3500);
    testing::internal::CaptureStderr();
    // -10..50 is refused with a stderr message, and the header keeps 0..250.
    EXPECT_FALSE(k.setTempRange(-10, 50));
    testing::internal::GetCapturedStderr();
    k.initRawdataHeader(h);
    EXPECT_EQ(+h.tempMinRange, 1000);
    EXPECT_EQ(+h.tempMaxRange, 3500);
    EXPECT_TRUE(k.setTempRange(-20, 100));

    auto metadata = [&k] {
        std::vector<unsigned char> bytes(200, 0xEE);
        unsigned char* p = bytes.data();
        // A 127-byte buffer is too small for the 128-byte record. The call returns -1 and leaves
        // the buffer untouched.
        EXPECT_EQ(k.getMetaData(p, 127), -1);
        EXPECT_EQ(bytes[0], 0xEE);
        EXPECT_EQ(k.getMetaData(p, 200), 128);
        // With 200 bytes, exactly 128 are written, and byte 128 keeps its fill value.
        EXPECT_EQ(bytes[128], 0xEE);
        ImagerMetadataRecord r;
        // The record is copied out with memcpy rather than read in place through a cast pointer.
        std::memcpy(&r, bytes.data(), sizeof r);
        return r;
    };
    ImagerMetadataRecord r = metadata();
    EXPECT_EQ(+r.recordSize, 128);
    EXPECT_EQ(+r.version, 1012);
    EXPECT_EQ(+r.serial, kSerial);

    k.setRadiationParameters(0.95f, 1.0f, -300.0f);  // ambient: housing (30) - 5
    r = metadata();
    // Emissivity is stored scaled by 1000, so 0.95 becomes 950. Ambient 25 degrees becomes 1250
    // raw counts.
    EXPECT_EQ(+r.emissivity, 950);
    EXPECT_EQ(+r.ambientRaw, 1250);
    testing::internal::CaptureStderr();
    k.setRadiationParameters(1.2f, 1.0f, 20.0f);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Radiation parameters must be in the range of [0;1] ... ignoring parameters"),
              std::string::npos);
    r = metadata();
    // The refused 1.2 changed nothing: emissivity stays 950.
    EXPECT_EQ(+r.emissivity, 950);
    const float refused[][3] = {
        {NAN, 1, 20}, {0.9f, NAN, 20}, {0.9f, -INFINITY, 20}, {0.9f, 1, INFINITY}};
    const char* named[] = {"(emissivity nan)", "(transmissivity nan)", "(transmissivity -inf)",
                           "Ambient temperature inf"};
    for (int i = 0; i < 4; ++i) {  // each refused: 950 and 1250 stay
        testing::internal::CaptureStderr();
        k.setRadiationParameters(refused[i][0], refused[i][1], refused[i][2]);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(named[i]), std::string::npos);
        // 950 + 1250 = 2200, so one sum shows that both values were kept.
        EXPECT_EQ(metadata().emissivity + metadata().ambientRaw, 2200) << named[i];
    }
    for (float housing : {NAN, -INFINITY}) {
        k.setRadiationParameters(0.9f, 1.0f, housing);
        // 2150 = 900 + 1250. A NaN or -inf ambient is accepted with the new emissivity, and
        // ambient falls back to the same 25 degrees as with -300. A +inf ambient, by contrast,
        // refuses the whole call.
        EXPECT_EQ(metadata().emissivity + metadata().ambientRaw, 2150) << housing;
    }
    k.setRadiationParameters(0.0f, 0.0f, 20.0f);
    r = metadata();
    EXPECT_EQ(+r.emissivity, 0);
    EXPECT_EQ(+r.transmissivity, 0);
    // Zero emissivity and transmissivity are accepted, and ambient 20 degrees is stored as 1200.
    EXPECT_EQ(+r.ambientRaw, 1200);

    // The requests 10, 60 and 40 come back as 20, 55 and 40.
    for (auto [asked, sent] : {std::pair<float, float>{10, 20}, {60, 55}, {40, 40}}) {
        k.setTempChipReference(asked);
        EXPECT_NEAR(k.getTempChipReference(), sent, 0.1f) << asked;  // in TEC counts
    }
    k.enableChipHeating(true);
    EXPECT_TRUE(k.isChipHeatingEnabled());

    std::vector<unsigned short> energy(160 * 120, 0);
    unsigned short* e = energy.data();
    EXPECT_EQ(k.getEnergyBuffer(e), 0);
    // The energy buffer is filled: its centre pixel is nonzero.
    EXPECT_NE(energy[160 * 60 + 80], 0);
    unsigned short* none = nullptr;
    EXPECT_EQ(k.getEnergyBuffer(none), E_POINTER);
    double d1, d2, d3, w1, w2;
    short s1, s2, s3;
    EXPECT_TRUE(k.getTemperatureTableParameters(&d1, &d2, &d3, &s1, &s2, &s3, &w1, &w2));
    // A null output pointer makes the call fail.
    EXPECT_FALSE(k.getTemperatureTableParameters(nullptr, &d2, &d3, &s1, &s2, &s3, &w1, &w2));
}

TEST_F(KelvixTest, RecordingHeaderOfTheRawStream) {
    platform::LocalTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 2;
    clock_.setLocalTime(t);
    zol::Kelvix k;
    params_.framerate = 9.0f;
    ASSERT_TRUE(initPlayback(k, 27));
    zol::RawdataHeader h;
    k.initRawdataHeader(h);
    EXPECT_EQ(+h.headerSize, 52);
    EXPECT_EQ(+h.version, 1001);
    // Date and time are written as 8 and 6 characters of zero-padded two-digit fields, for example
    // hour 9, minute 5, second 2 becomes "090502".
    EXPECT_EQ(std::string(h.date, 8), "20260307");
    EXPECT_EQ(std::string(h.time, 6), "090502");
    EXPECT_EQ(+h.serial, kSerial);
    EXPECT_EQ(+h.width, 160u);
    EXPECT_EQ(+h.height, 121u);
    EXPECT_EQ(+h.bitCount, 16);
    EXPECT_EQ(+h.avgTimePerFrame, 370370);
    EXPECT_EQ(+h.optics, 23);
    // 800 and 2000 raw counts are -20 and 100 degrees, the default range.
    EXPECT_EQ(+h.tempMinRange, 800);
    EXPECT_EQ(+h.tempMaxRange, 2000);
    EXPECT_EQ(+h.hwRev, kHwRev);
    EXPECT_EQ(+h.fwRev, kFwRev);
    EXPECT_EQ(+h.gpsStringBufferSize, 80);
}

class KelvixThreaded : public KelvixTest {};

// State shared between the worker's callbacks and the test thread, guarded by mutex. cv wakes the
// test thread on each arrival.
struct ThreadSeen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::thread::id> threads;
    int exits = 0;
};

TEST_F(KelvixThreaded, ThermalFramesArriveOnTheWorker) {
    zol::Kelvix k;
    ASSERT_TRUE(initPlayback(k));
    warmUp(k);
    k.setUseMultiThreading(true);
    ThreadSeen seen;
    k.setThermalFrameCallback(
        [](unsigned short*, unsigned, unsigned, zol::IRFrameMetadata, void* arg) {
            auto* s = static_cast<ThreadSeen*>(arg);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->threads.push_back(std::this_thread::get_id());
            s->cv.notify_all();
        });
    k.setProcessExitCallback([](void* arg) {
        auto* s = static_cast<ThreadSeen*>(arg);
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->exits;
    });
    // The worker takes the newest frame: wait for each before the next.
    for (int i = 0; i < 5; ++i) {
        feed(k, &seen);
        std::unique_lock<std::mutex> lock(seen.mutex);
        // Waits up to 10 s for each frame's callback.
        ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return seen.threads.size() == std::size_t(i + 1); }));
    }
    std::lock_guard<std::mutex> lock(seen.mutex);
    // Every thermal callback ran on a thread other than the test's own.
    for (std::thread::id id : seen.threads) {
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_GE(seen.exits, 4);
}

// An application replaces its client while the worker is inside it: when the replacement
// returns, the old client is out of the imager's hands and may go.
TEST_F(KelvixThreaded, AReplacedClientIsNoLongerInUse) {
    struct SlowClient : zol::KelvixClient {
        void onRawFrame(unsigned char*, int) override {}
        void onThermalFrame(unsigned short*, unsigned, unsigned, zol::IRFrameMetadata,
                            void*) override {
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = true;
        }
        void onFlagStateChange(zol::EnumFlagState, void*) override {}
        void onProcessExit(void*) override {}
        // Atomics, because they are written on the worker and read on the test thread.
        std::atomic<bool> entered{false}, left{false};
    };
    zol::Kelvix k;
    ASSERT_TRUE(initPlayback(k));
    warmUp(k);
    k.setUseMultiThreading(true);
    auto client = std::make_unique<SlowClient>();
    k.setClient(client.get());
    feed(k);
    // Waits until the worker is inside the slow callback.
    ASSERT_TRUE(kelvix_test::waitUntil([&] { return client->entered.load(); }));
    k.setClient(nullptr);
    // setClient(nullptr) has returned only after the client's callback finished.
    EXPECT_TRUE(client->left);
    client.reset();
    // Another frame after the client is destroyed must not reach it.
    feed(k);
}

// Globals, because the captureless callbacks below cannot capture the test's locals.
std::atomic<int> frames{0}, exits{0};

struct ThrowingClient : Routed {
    void onThermalFrame(unsigned short*, unsigned, unsigned, zol::IRFrameMetadata, void*) override {
        throw std::string("client");
    }
};

// Callbacks that throw, in both threading modes: frames go on through flag cycles (a string
// literal from the flag-state callback must not reach the chain's own handlers) and each throw
// is reported once. Then a slow one: a caller waits for the frame in progress, not for those
// the capture thread, asking again at once, delivers after it asked.
TEST_F(KelvixThreaded, ThrowingOrSlowCallbacksCostNoFramesAndNoTurns) {
    for (const bool multi : {false, true}) {
        frames = exits = 0;
        zol::Kelvix k;
        ASSERT_TRUE(initPlayback(k));
        k.setUseMultiThreading(multi);
        k.setThermalFrameCallback(
            [](unsigned short*, unsigned, unsigned, zol::IRFrameMetadata, void*) {
                // Each frame throws its own number, so the log line for "1" can appear only once.
                throw std::runtime_error(std::to_string(++frames));
            });
        k.setFlagStateCallback([](zol::EnumFlagState, void*) { throw "flag"; });
        // The counter is incremented before the throw, so exits still counts every frame.
        k.setProcessExitCallback([](void*) { throw ++exits; });
        ThrowingClient client;
        k.setClient(&client);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 24; ++i) {
            if (i % 8 == 0) {
                physics().beginFlagCycle(3);
            }
            // The exit count taken before the feed lets the wait below see this frame's exit
            // callback.
            const int passed = exits;
            feed(k);
            // The worker takes the newest frame: each one before the next.
            ASSERT_TRUE(kelvix_test::waitUntil([&] { return exits > passed; }));
        }
        const std::string log = testing::internal::GetCapturedStderr();
        // At least half of the 24 frames reach the thermal callback despite the flag cycles.
        EXPECT_GE(frames, 12) << multi;
        for (const std::string line :
             {"thermal frame callback of camera 4200123 threw \"1\"",
              "flag state callback of camera 4200123 threw \"flag\"",
              "process exit callback of camera 4200123 threw the int 1",
              "client (onThermalFrame) of camera 4200123 threw \"client\""}) {
            EXPECT_NE(log.find(line), std::string::npos) << line;
            // find and rfind agree, so each line appears exactly once in the log.
            EXPECT_EQ(log.find(line), log.rfind(line)) << line;
        }

        // A 10 ms callback keeps a frame in progress most of the time.
        k.setThermalFrameCallback(
            [](unsigned short*, unsigned, unsigned, zol::IRFrameMetadata, void*) {
                ++frames;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        std::atomic<bool> done{false};
        std::thread capture([&] {
            // The capture thread processes frames back to back, advancing the simulated clock by
            // one frame period each time.
            for (; !done; clock_.advanceMs(1000.0 / kRate)) {
                k.process(reinterpret_cast<unsigned char*>(raw_.data()), nullptr);
            }
        });
        // The frame in progress, and one that may begin between the count and the call.
        for (int i = 0; i < 30; ++i) {
            const int before = frames;
            k.getTempBox();
            // Each getTempBox waits at most for the frame in progress and one that starts just
            // before the call.
            EXPECT_LE(frames - before, 2) << multi;
        }
        // The capture thread is stopped and joined while k still exists.
        done = true;
        capture.join();
        // client is declared after k and is destroyed first. Clearing it here leaves k no pointer
        // to it when the loop ends.
        k.setClient(nullptr);
    }
}

}  // namespace
