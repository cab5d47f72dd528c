// Temperature tables as cameras write them: counts straight in the radiance integrated over the
// detector's band lo..hi um (equal: one wavelength) through e0 at t0 and e1 at t1 degC; a line per
// whole energy from `from` to `to` degC, temperatures rounded to `round` degC (0: kept).
#pragma once
#include <cmath>
#include <string>
namespace kelvix_test {
struct BandCamera {
    double lo, hi, t0, e0, t1, e1;
    double band(double t) const {  // Simpson over 8 steps; the scale cancels in the counts
        double sum = 0;
        for (int i = 0; i <= 8; ++i) {
            const double u = lo + (hi - lo) * i / 8;
            sum += (i % 8 ? 2 + i % 2 * 2 : 1) / std::pow(u, 5) /
                   std::expm1(14387.77 / u / (t + 273.15));
        }
        return sum;
    }
    double energy(double t) const {
        return e0 + (e1 - e0) * (band(t) - band(t0)) / (band(t1) - band(t0));
    }
    std::string table(double from, double to, double round) const {
        std::string text;  // the energy is straight to 0.002 degC between steps of 0.5 degC
        double ta = from, ea = energy(ta), eb = energy(ta + 0.5);
        for (double e = std::ceil(ea), last = energy(to); e <= last; ++e) {
            for (; eb < e; ta += 0.5, ea = eb, eb = energy(ta + 0.5)) {
            }
            const double t = ta + (e - ea) / (eb - ea) * 0.5;
            text += std::to_string(static_cast<long>(e)) + " " +
                    std::to_string(round > 0 ? std::round(t / round) * round : t) + "\n";
        }
        return text;
    }
};
}  // namespace kelvix_test
