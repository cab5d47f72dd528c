// Temperature tables as cameras write them: Planck radiance integrated over the detector's band,
// scaled to counts, one line per whole energy, temperatures rounded as the camera's tool did.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvix_test {

// A detector band in micrometres (equal ends: one wavelength) whose counts are a straight line
// in the band's radiance through e0 counts at t0 and e1 at t1 (degC).
class BandCamera {
  public:
    BandCamera(double loUm, double hiUm, double t0, double e0, double t1, double e1)
        : lo_(loUm), hi_(hiUm), t0_(t0), e0_(e0), l0_(radiance(t0)) {
        gain_ = (e1 - e0) / (radiance(t1) - l0_);
        for (int k = 0; k * kGridStep <= t1 - t0 + 2 * kGridMargin; ++k) {
            grid_.push_back(energy(t0 - kGridMargin + k * kGridStep));
        }
    }

    double energy(double tC) const { return e0_ + gain_ * (radiance(tC) - l0_); }

    // A table file of the whole energies from `from` to `to` degC (within the grid's margin of
    // t0..t1), temperatures rounded to `round` degC (0: kept to 1e-4).
    std::string table(double from, double to, double round) const {
        const int digits = round >= 1 ? 0 : round > 0 ? 1 : 4;
        const long scale = digits == 0 ? 1 : digits == 1 ? 10 : 10000;
        std::string text;
        for (std::size_t k = 1; k < grid_.size(); ++k) {
            const double ea = grid_[k - 1];
            const double eb = grid_[k];
            const double ta = t0_ - kGridMargin + (k - 1) * kGridStep;
            for (double e = std::floor(ea) + 1; e <= eb; ++e) {
                const double t = ta + (e - ea) / (eb - ea) * kGridStep;
                if (t < from || t > to) {
                    continue;
                }
                // Whole numbers only: formatting floating point would dominate the tests.
                const long v =
                    std::lround(round > 0 ? std::round(t / round) * round * scale : t * scale);
                char line[64];
                std::snprintf(line, sizeof line, "%ld\t%s%ld.%0*ld\n", static_cast<long>(e),
                              v < 0 ? "-" : "", std::labs(v) / scale, digits, std::labs(v) % scale);
                text += line;
            }
        }
        return text;
    }

  private:
    // Beyond t0..t1 the tables may reach; the course between grid points is straight to far
    // below 1e-4 degC.
    static constexpr double kGridMargin = 3.0;
    static constexpr double kGridStep = 0.1;

    double radiance(double tC) const {
        const auto planck = [tC](double um) {
            const double um2 = um * um;
            return 1.0 / (um2 * um2 * um * std::expm1(14387.77 / (um * (tC + 273.15))));
        };
        if (hi_ <= lo_) {
            return planck(lo_);
        }
        const int n = 16;  // Simpson; the integrand is smooth over any band
        const double h = (hi_ - lo_) / n;
        double sum = planck(lo_) + planck(hi_);
        for (int i = 1; i < n; ++i) {
            sum += planck(lo_ + i * h) * (i % 2 != 0 ? 4 : 2);
        }
        return sum * h / 3.0;
    }

    double lo_, hi_, t0_, e0_, l0_;
    double gain_ = 0.0;
    std::vector<double> grid_;
};

}  // namespace kelvix_test
