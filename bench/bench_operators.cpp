// Per-frame cost of the source unpack and of the two table operators, next to a plain copy of
// the same frame; the cost of a temperature table's lookups and LUT builds when a range or the
// radiation parameters change.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "imgproc/OpDevice.h"
#include "imgproc/OpEnergy2Temp.h"
#include "imgproc/OpEnergyNormalize.h"
#include "imgproc/OpSource.h"
#include "imgproc/PixelKernels.h"
#include "imgproc/TemperatureTable.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace {

struct Size {
    int outW, outH, rawW, rawH;
};
const Size kSizes[] = {{382, 288, 384, 290}, {640, 480, 640, 481}, {1024, 768, 1024, 769}};

OpFrameFormat frameFormat(int w, int h) {
    OpFrameFormat f;
    f.width = w;
    f.height = h;
    f.pixelCount = w * h;
    f.byteSize = w * h * 2;
    f.avgTimePerFrame = 200000;
    f.bitCount = 16;
    return f;
}

// A device frame under a root, owned here.
struct Graph {
    explicit Graph(int w, int h) : format(frameFormat(w, h)) {
        frame = OpBase::allocateOutputFrame(&format, 0);
        root.reset(new OpDevice(&shared));
        for (int i = 0; i < w * h; ++i) {
            frame->pixels[i] = static_cast<std::uint16_t>((i * 37) % 20000);
        }
    }
    ~Graph() {
        ops.clear();
        root.reset();
        OpBase::freeFrame(frame);
    }
    OpFrameFormat format;
    SharedParameterBlock shared;
    OpFrame* frame;
    std::unique_ptr<OpDevice> root;
    std::vector<std::unique_ptr<OpBase>> ops;
};

void BM_Memcpy(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    std::vector<std::uint16_t> a(static_cast<std::size_t>(s.outW) * s.outH, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size() * 2);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(s.outW) + "x" + std::to_string(s.outH));
}

void BM_SourceUnpack(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    const std::wstring dir = platform::makeTempDirectory("kelvix-bench");
    const std::string def =
        "[ImgProc format definition file]\nVersion = 1\n"
        "[Format]\nGuid = {11223344-5566-7788-99AA-BBCCDDEEFF00}\nName = Bench\n"
        "Channels = 1\nIn = " +
        std::to_string(s.rawW) + " " + std::to_string(s.rawH) +
        " 50\nOut = " + std::to_string(s.outW) + " " + std::to_string(s.outH) +
        " 50\nSFrames = 1\nDef = (0 " + std::to_string(s.outH) + " d:" + std::to_string(s.outW) +
        " s:" + std::to_string(s.rawW - s.outW) + ") (" + std::to_string(s.rawW * s.outH) +
        " 1 m:64)\n[Format end]\n";
    std::ofstream(platform::toNarrow(dir) + "/Formats.def") << def;

    Graph g(s.rawW, s.rawH);
    g.shared.formatsDirectory = dir.c_str();
    auto* source = new OpSource(g.root.get(), 1, L"# Source", &g.shared, 0);
    g.ops.emplace_back(source);
    const bool found = g.root->attach(g.frame) == S_OK && source->isFormatFound();
    platform::removeTree(dir);  // read once, at init
    if (!found) {
        state.SkipWithError("format not found");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.root->trigger());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(s.outW) + "x" + std::to_string(s.outH));
}

template <typename Op>
void BM_Lut(benchmark::State& state) {
    const Size& s = kSizes[state.range(0)];
    Graph g(s.outW, s.outH);
    auto* op = new Op(g.root.get(), &g.shared);
    g.ops.emplace_back(op);
    if (g.root->attach(g.frame) != S_OK) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<std::int16_t> table(lut::kSize);
    for (int i = 0; i < lut::kSize; ++i) {
        table[i] = static_cast<std::int16_t>(i / 2);
    }
    op->loadLut(table.data(), lut::kSize, 3000);
    g.frame->metadata->settleMarker = 0;  // every frame converts
    for (auto _ : state) {
        benchmark::DoNotOptimize(op->run());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(s.outW) + "x" + std::to_string(s.outH));
}

// Each form of the table lookup on an energy image (a gradient with noise); the label names the
// form the library took on this processor.
void BM_LookupForm(benchmark::State& state) {
    const auto form = static_cast<pixel::LookupForm>(state.range(0));
    const Size& s = kSizes[state.range(1)];
    if (!pixel::runs(form)) {
        state.SkipWithError("form not available");
        return;
    }
    const std::size_t n = static_cast<std::size_t>(s.outW) * s.outH;
    std::vector<std::int16_t> table(pixel::kTableEntries), in(n), out(n);
    for (std::size_t u = 0; u < table.size(); ++u) {
        table[u] = static_cast<std::int16_t>(u / 3);
    }
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        in[i] = static_cast<std::int16_t>(7000 + i % static_cast<std::size_t>(s.outW) * 6 +
                                          (noise >> 27));
    }
    for (auto _ : state) {
        pixel::lookupIn(form, in.data(), table.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(s.outW) + "x" + std::to_string(s.outH) + " " +
                   pixel::lookupFormName(form) + (form == pixel::lookupForm() ? " (taken)" : ""));
}

// The energy of every LUT entry's temperature, as the normalisation in the file's energies asks
// for it, on a table with a temperature of its own per line and on one rounded to 1 degC.
void BM_TemperatureToEnergy(benchmark::State& state) {
    SharedParameterBlock shared;
    TemperatureTable table(&shared);
    table.pointCount = 16000;
    table.energies.resize(table.pointCount);
    table.rawTemperatures.resize(table.pointCount);
    for (int i = 0; i < table.pointCount; ++i) {
        const double t = -45.0 + 170.0 * std::sqrt(i / 16000.0);  // a camera's curve, steepening
        table.temperatures.push_back(static_cast<float>(state.range(0) != 0 ? std::round(t) : t));
        table.energies[i] = i;
    }
    for (auto _ : state) {
        double sum = 0.0;
        for (int i = 0; i < lut::kSize; ++i) {
            sum += table.temperatureToEnergy(-45.0f + i * (170.0f / lut::kSize));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetLabel(state.range(0) != 0 ? "rounded to 1 degC" : "a temperature per line");
}

// What a normalised range asks of its file's table (16000 lines, a temperature of its own per
// line or rounded to 1 degC): the normalisation LUT when the range loads, and the file table's
// own LUT, its runs spread, when the radiation parameters change below emissivity 1.
void BM_NormalizationLuts(benchmark::State& state) {
    SharedParameterBlock shared;
    shared.tMin = shared.tMinExt = -20.0f;
    shared.tMax = shared.tMaxExt = 100.0f;
    TemperatureTable table(&shared);
    table.pointCount = 16000;
    for (int i = 0; i < table.pointCount; ++i) {
        const double t = -45.0 + 170.0 * std::sqrt(i / 16000.0);
        table.temperatures.push_back(static_cast<float>(state.range(0) != 0 ? std::round(t) : t));
        table.rawTemperatures.push_back(encodeTemperature(table.temperatures.back(), false));
        table.energies.push_back(i);
    }
    const TableModel model{25.0, 100.0, 6000, 12000, 9.5};
    table.sourceModel = model;
    std::unique_ptr<std::int16_t[]> lut;
    int count = 0, offset = 0;
    for (auto _ : state) {
        if (state.range(1) == 0) {
            table.buildNormalizationLut(model, -20.0f, 100.0f, false, lut, &count, &offset);
            benchmark::DoNotOptimize(lut.get());
        } else {
            TemperatureTable file(table);
            file.spreadRuns(false);
            file.applyRadiation(RadiationRecord{}, 0.7f, false);
            benchmark::DoNotOptimize(file.lut.data());
        }
    }
    state.SetLabel(std::string(state.range(1) == 0 ? "normalisation LUT, " : "file-scale LUT, ") +
                   (state.range(0) != 0 ? "rounded to 1 degC" : "a temperature per line"));
}

}  // namespace

BENCHMARK(BM_NormalizationLuts)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TemperatureToEnergy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupForm)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SourceUnpack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lut, OpEnergyNormalize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lut, OpEnergy2Temp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
