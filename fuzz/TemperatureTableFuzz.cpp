// Fuzz target: the temperature-table file reader, then the reference fit, the normalisation and
// the radiation LUT on whatever it accepted.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imgproc/TemperatureTable.h"
#include "support/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring path = kelvix_fuzz::writeInputFile(data, size, "Kennlinie-fuzz.prn");
    SharedParameterBlock shared;
    shared.tMin = shared.tMinExt = -20.0f;
    shared.tMax = shared.tMaxExt = 100.0f;
    shared.revision2100 = size > 0 && (data[0] & 1);
    TemperatureTable table(&shared);
    if (table.loadFile(path, false) != S_OK) {
        if (table.pointCount != 0) {
            __builtin_trap();
        }
        return 0;
    }
    // Every point has its three values and the table starts at energy 0 or below.
    if (table.pointCount < 8 ||
        table.energies.size() != static_cast<std::size_t>(table.pointCount) ||
        table.temperatures.size() != table.energies.size() ||
        table.rawTemperatures.size() != table.energies.size() || table.energies[0] > 0.0) {
        __builtin_trap();
    }
    float start = 0.0f;
    table.findRisingStart(start);
    TableModel model;
    if (table.fitReferencePoints(model) == S_OK) {
        // A fitted table answers for each reference from its points or at most 2 degC beyond.
        const double first = table.temperatures[0];
        const double last = table.temperatures[table.pointCount - 1];
        for (const double ref : {table.refT1, table.refT2, table.refT3}) {
            if (!((ref >= first && ref <= last) || std::fabs(ref - first) <= 2.0 ||
                  std::fabs(ref - last) <= 2.0) ||
                !std::isfinite(model.lambda)) {
                __builtin_trap();
            }
        }
        // Normalised onto its own line, its runs spread: every point keeps a temperature within
        // the table's own.
        TemperatureTable file(table);
        file.sourceModel = model;
        std::unique_ptr<std::int16_t[]> lut;
        int count = 0, offset = 0;
        file.buildNormalizationLut(model, -20.0f, 100.0f, false, lut, &count, &offset);
        file.spreadRuns(false);
        const auto [low, high] =
            std::minmax_element(table.temperatures.begin(), table.temperatures.end());
        for (const float t : file.temperatures) {
            if (!(t >= *low && t <= *high)) {
                __builtin_trap();
            }
        }
    }
    RadiationRecord radiation;
    table.applyRadiation(radiation, 0.9f, false);
    if (table.lut.size() != static_cast<std::size_t>(lut::kSize)) {
        __builtin_trap();
    }
    return 0;
}
