// Latency of an image request over the bridge on loopback: the TCP client asks, the daemon's end
// answers at once with a thermal (range(1) 0) or palette (1) image of range(0) x 3/4 range(0)
// pixels, or takes a setting and then answers a thermal image request (2). The median of the
// requests is the counter "median_ms".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/LoopbackPort.h"
#include "kelvix/DirectBridge.h"
#include "kelvix/DirectBridgeClient.h"
#include "kelvix/DirectBridgeClientTCP.h"

namespace {

using Clock = std::chrono::steady_clock;

// A command word the daemon's end takes as the end of the bench.
constexpr unsigned kStop = 0xB0B0;

void BM_ImageRequest(benchmark::State& state) {
    const auto width = static_cast<unsigned>(state.range(0));
    const unsigned height = width * 3 / 4;
    const std::int64_t kind = state.range(1);
    const int port = kelvix_test::freeLoopbackPort();
    zol::DirectBridge daemon(port);
    std::thread serving([&] {
        std::vector<unsigned short> thermal(static_cast<std::size_t>(width) * height, 3000);
        std::vector<unsigned char> rgb(thermal.size() * 3, 128);
        if (!daemon.connect()) {
            return;
        }
        for (unsigned counter = 1;; ++counter) {
            const unsigned command = daemon.waitForCommand();
            if (command == 0) {
                daemon.sendThermalImage(thermal.data(), width, height, counter);
            } else if (command == 1) {
                daemon.sendPaletteImage(rgb.data(), width, height, counter);
            } else if (command == 3) {
                daemon.receiveConfig();
            } else if (command == kStop) {
                return;
            }
        }
    });
    zol::DirectBridgeClientTCP client;
    client.init("127.0.0.1", port);
    if (!client.connectBlocked()) {
        state.SkipWithError("no connection");
        daemon.close();
        serving.join();
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        bool ok = kind != 2 || client.setPalette(1) == 0;
        if (kind == 1) {
            const std::pair<bool, zol::PaletteImage*> image = client.getPaletteImage();
            ok = image.first;
            delete image.second;
        } else {
            const std::pair<bool, zol::ThermalImage*> image = client.getThermalImage();
            ok = ok && image.first;
            delete image.second;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    client.sendCommand(kStop);
    serving.join();
    client.release();
    if (!ms.empty()) {
        std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
    }
}
BENCHMARK(BM_ImageRequest)
    ->ArgsProduct({{160, 640}, {0, 1, 2}})
    ->ArgNames({"width", "kind"})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
