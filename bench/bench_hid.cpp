// Latency of a HID query on the simulated camera (real clock, a read without input waits as the
// kernel's does): alone, right after a setter, and the first one after a connection's first
// setter; for a camera that answers setters at once, 2 ms late, or never.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "SimCamera.h"
#include "SimHid.h"
#include "kelvix/HIDDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSerial = 4711;

struct Camera {
    explicit Camera(int setterAnswerMs) : cam(std::make_shared<sim::SimCamera>(kSerial, 30)) {
        cam->hid.setterAnswerMs = setterAnswerMs;
        cam->hid.silenceWaits = true;
        cam->hid.reports.reserve(1 << 20);
        backend.addCamera(cam);
    }
    bool open(HIDDevice& dev) {
        DEVICE_DESCRIPTION d;
        d.vendorId = 0x0403;
        d.productId = 0xDE37;
        d.serialNumber = kSerial;
        return dev.OpenHIDDevice(&d);
    }
    void forgetReports() {
        std::lock_guard<std::mutex> lock(cam->mutex());
        cam->hid.reports.clear();
    }

    std::shared_ptr<sim::SimCamera> cam;
    sim::SimHidBackend backend;
    platform::ScopedHidBackend scoped{backend};
};

// Times one GetFlag; true when it gave the camera's state.
bool timeQuery(benchmark::State& state, HIDDevice& dev) {
    std::uint8_t flag = 2;
    const auto start = Clock::now();
    const int result = dev.GetFlag(&flag);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    return result == 0 && flag == 1;
}

// range(0): setters' answers at once (0), this late (ms), never (-1); range(1): 0 query alone,
// 1 right after a setter, 2 the first query after a fresh connection's first setter.
void BM_Query(benchmark::State& state) {
    Camera camera(static_cast<int>(state.range(0)));
    HIDDevice dev;
    if (!camera.open(dev)) {
        state.SkipWithError("no camera");
        return;
    }
    dev.SetFlag(true);
    std::int64_t wrong = 0;
    for (auto _ : state) {
        if (state.range(1) == 2) {
            state.PauseTiming();
            dev.CloseHIDDevice();
            camera.open(dev);
            state.ResumeTiming();
        }
        if (state.range(1) != 0) {
            dev.SetFlag(true);
        }
        wrong += timeQuery(state, dev) ? 0 : 1;
        if (state.iterations() % 4096 == 0) {
            camera.forgetReports();
        }
    }
    state.counters["wrong"] =
        benchmark::Counter(static_cast<double>(wrong), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_Query)
    ->ArgsProduct({{0, 2, -1}, {0, 1, 2}})
    ->ArgNames({"setterAnswerMs", "after"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
