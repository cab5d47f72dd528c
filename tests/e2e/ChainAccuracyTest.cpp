// The whole chain on the simulated camera reports the blackbody's temperature in both ranges,
// through flags and chip drift, with dead pixels repaired.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "common/BandTable.h"
#include "e2e/ChainFixture.h"
#include "imgproc/OpEnergy2Temp.h"
#include "imgproc/OpEnergyNormalize.h"

using e2e::ChainOnSimCamera;

namespace {

void print(const char* what, double mean, double maxAbs, int pixels) {
    std::printf("[ accuracy ] %s: mean error %+.3f degC, max |error| %.3f degC over %d pixels\n",
                what, mean, maxAbs, pixels);
}

}  // namespace

// The camera looks at a blackbody in front of a gradient; after the first flag the chain must
// report the blackbody's temperature, and go on doing so through flags and range changes.
TEST_F(ChainOnSimCamera, ReportsBlackbodyInBothRanges) {
    start();
    physics_->setBlackbodyScene(30.0f, 15.0f, 45.0f);
    ASSERT_EQ(frames(60), S_OK);
    ASSERT_EQ(sink_.width, 160);
    ASSERT_EQ(sink_.height, 120);
    Accuracy a = centralError(30.0);
    print("30 degC, -20..100", a.mean, a.maxAbs, a.pixels);
    EXPECT_LT(a.maxAbs, 0.5);

    // A range change is followed by a flag (new skim and filter); then the reading holds for
    // ten seconds.
    ASSERT_EQ(changeRange(0.0f, 250.0f), S_OK);
    physics_->setBlackbodyScene(80.0f, 40.0f, 120.0f);
    chain_.applyFlagCycles();
    ASSERT_EQ(frames(30), S_OK);
    a = centralError(80.0);
    EXPECT_LT(a.maxAbs, 0.5);
    ASSERT_EQ(frames(300), S_OK);
    a = centralError(80.0);
    print("80 degC, 0..250", a.mean, a.maxAbs, a.pixels);
    EXPECT_LT(a.maxAbs, 0.5);
}

// A noisy camera: flag cycles every 30 s while the housing and chip warm up for ten minutes: the
// offsets of each flag and the drift tracking between flags keep the reading.
TEST_F(ChainOnSimCamera, KeepsReadingThroughFlagsAndChipDrift) {
    start(160, 120, 1.5);  // with temporal noise of 1.5 counts (3 energy counts)
    physics_->setBlackbodyScene(30.0f, 15.0f, 45.0f);
    const float chip0 = camera_->tempChip;
    ASSERT_EQ(frames(60), S_OK);
    double worst = 0.0, worstMean = 0.0;
    int checks = 0;
    const double drift = kPeriod / 1e7;
    for (int second = 0; second < 600; ++second) {
        if (second % 30 == 29) {
            chain_.applyFlagCycles();
        }
        ASSERT_EQ(frames(30, drift), S_OK);
        if (camera_->flagState == 0 && sink_.flagState == 0 && second % 10 == 9) {
            const Accuracy a = centralError(30.0);
            worst = std::max(worst, a.maxAbs);
            worstMean = std::max(worstMean, std::abs(a.mean));
            ++checks;
            EXPECT_LT(a.maxAbs, 0.5) << "after " << second + 1 << " s, chip " << camera_->tempChip;
        }
    }
    std::printf(
        "[ accuracy ] drift: chip %.2f -> %.2f degC, box %.2f degC; worst mean %.3f, "
        "worst max |error| %.3f degC over %d checks\n",
        chip0, camera_->tempChip, camera_->tempBox, worstMean, worst, checks);
    EXPECT_GT(checks, 40);
    EXPECT_GT(camera_->tempChip - chip0, 3.0f);
}

// Dead pixels (stuck at 0 or full scale) read as the scene around them.
TEST_F(ChainOnSimCamera, RepairsDeadPixels) {
    start();
    physics_->setBlackbodyScene(30.0f, 15.0f, 45.0f);
    ASSERT_EQ(frames(60), S_OK);
    const int w = sink_.width, h = sink_.height;
    ASSERT_FALSE(physics_->deadPixels().empty());
    double worst = 0.0;
    for (int p : physics_->deadPixels()) {
        const int x = p % w, y = p / w;
        const bool inside = x >= w / 4 && x < 3 * w / 4 && y >= h / 4 && y < 3 * h / 4;
        const double scene = inside ? 30.0 : 15.0 + 30.0 * x / (w - 1);
        const double e = std::abs(celsius(sink_.pixels[p]) - scene);
        worst = std::max(worst, e);
        EXPECT_LT(e, 1.0) << "pixel " << x << "," << y;
    }
    std::printf("[ accuracy ] dead pixels: %zu repaired, worst error %.3f degC\n",
                physics_->deadPixels().size(), worst);
}

// The chip ramps 1.5 degC/min, flags every 15 s, no skim steps: tracking starts at the third.
TEST_F(ChainOnSimCamera, DriftTrackingStartsWhileTheChipRamps) {
    start();
    chain_.getFlag()->correctionMode = 0;
    for (int flags = 1; flags <= 4; ++flags, chain_.applyFlagCycles()) {
        for (int i = 0; i < 450; ++i, camera_->tempChip += 1.5f / 60 / 30) {
            ASSERT_EQ(frame(), S_OK);
        }
        EXPECT_EQ(chain_.getFlag()->getFlagCycleCount(), flags);
    }
}

// A normalised range whose table (written here from its Planck line) starts at 125 degC: flag,
// housing and dim objects lie below it. An energy error weighs 1 / x in an object's reading.
TEST_F(ChainOnSimCamera, NormalisedTableAboveTheFlagReadsTrue) {
    serial_ = kSerial + 7;
    sim::CalibrationSet set = sim::CalibrationSet::standard();
    set.optics[0].ranges[2].normalize = true;
    ASSERT_NO_FATAL_FAILURE(start(sim::SimPhysics::Config(), set));
    const sim::RadiometricModel& m = set.optics[0].ranges[2].model;
    std::string prn;
    for (long e = std::lround(m.energy(125.0)); e <= std::lround(m.energy(925.0)); ++e) {
        prn += std::to_string(e) + " " + std::to_string(m.temperature(e)) + "\n";
    }
    writeFile("Kennlinie-" + std::to_string(serial_) + "-23-150-900.prn", prn);
    ASSERT_EQ(changeRange(150.0f, 900.0f), S_OK);
    const float flagAndX[][2] = {{15, 1}, {15, 0.5f}, {24, 1}, {24, 0.5f}, {36, 1}, {36, 0.5f}};
    for (const auto& c : flagAndX) {
        camera_->tempFlag = camera_->tempBox = c[0];
        physics_->setRadiation(c[1], 20.0);
        chain_.setRadiationParameters(0, RadiationParameters{0, c[1], 1.0f, c[0], 20.0f, 0, 0});
        ASSERT_EQ(frames(600), S_OK);  // the drift tracking settles (5 s), then a flag
        chain_.applyFlagCycles();
        for (float scene : {150.0f, 525.0f, 900.0f}) {
            physics_->setBlackbodyScene(scene, scene - 10.0f, scene + 10.0f);
            ASSERT_EQ(frames(30), S_OK);
            EXPECT_NEAR(centralError(scene).mean, 0.0, 0.2 / c[1]) << c[0] << " " << scene;
        }
    }
}

// Normalised ranges on camera tables (8-14 um band; exact, or rounded to 0.1 and 1 degC so that
// runs of lines share a temperature) read true between the lines, at emissivity 1 and 0.7. Below
// a table from 120 degC, surroundings follow its own line (not the model's gain): 1 degC at 0.7.
TEST_F(ChainOnSimCamera, NormalisedCameraTablesReadBetweenTheirLines) {
    serial_ = kSerial + 8;
    sim::CalibrationSet set = sim::CalibrationSet::standard();
    for (sim::SimRangeSpec& r : set.optics[0].ranges) {
        r.normalize = true;
    }
    set.optics[0].ranges[2].model.table = {200, 900, 1000, 20000, 10.0};  // 13 / degC at 150
    ASSERT_NO_FATAL_FAILURE(start(sim::SimPhysics::Config(), set));
    const auto read = [](const auto* op, long v) {
        return op->getLut()[std::clamp<long>(v + op->getOffset(), 0, lut::kSize - 1)];
    };
    const float ranges[][3] = {{-20, 100, -50}, {0, 250, -30}, {150, 900, -30}, {150, 900, 120}};
    for (const auto& [lo, hi, from] : ranges) {
        const kelvix_test::BandCamera c{8, 14, lo - 5.0, 2000, hi + 5.0, 20000};
        for (const double round : {0.0, 0.1, 1.0}) {
            writeFile("Kennlinie-" +
                          sim::CalibrationSetWriter::fileStem(serial_, 23, "", lo, hi, 0) + ".prn",
                      c.table(from, hi + 30.0, round));
            ASSERT_EQ(changeRange(lo, hi), S_OK);
            for (const float x : {1.0f, 0.7f}) {
                chain_.setRadiationParameters(0, {0, x, 1.0f, 25.0f, 20.0f, 0, 0});
                for (double t = lo; t <= hi; t += 0.1) {
                    const long e = std::lround(x * c.energy(t) + (1 - x) * c.energy(20));
                    const int raw =
                        read(chain_.getEnergy2Temp(0), read(chain_.getEnergyNormalize(0), e));
                    ASSERT_NEAR(decodeTemperature(raw, false), t,
                                (from > 20 && x < 1 ? 1.0 : 0.2) / x + 1e-6)
                        << from << " " << round << " " << x;
                }
            }
        }
    }
}
