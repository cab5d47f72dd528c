// One record per process of which imager relies on which camera settings, under one mutex.
#include "sdk/CameraSettings.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

namespace zol {

namespace {

// One entry per imager, found by its address; `index` serves only to name it in a refusal, and
// `serial` ties the entry to a camera.
struct Claim {
    const void* imager;
    unsigned index;
    std::uint32_t serial;
    CameraSettings settings;
};

// Never destroyed: imagers may still be released by other static objects at exit.
struct Claims {
    std::mutex mutex;
    std::vector<Claim> claims;
};

Claims& claims() {
    static Claims* c = new Claims;
    return *c;
}

}  // namespace

CameraSettings CameraSettings::of(int fov, int tMin, int tMax, int chipMode, float chipFixed) {
    CameraSettings s;
    s.fov = fov;
    s.tMin = tMin;
    s.tMax = tMax;
    // Normalizes so that `==` compares only what matters. For example, `of(23, -20, 100, 5,
    // 40.0f)` gives chipMode 0 and chipFixed 0, and `of(23, -20, 100, 1, 40.0f)` also drops the
    // 40.
    s.chipMode = chipMode == 1 || chipMode == 2 ? chipMode : 0;
    s.chipFixed = s.chipMode == 2 ? chipFixed : 0.0f;
    return s;
}

bool CameraSettings::operator==(const CameraSettings& other) const {
    return fov == other.fov && tMin == other.tMin && tMax == other.tMax &&
           chipMode == other.chipMode && chipFixed == other.chipFixed;
}

std::string CameraSettings::text() const {
    std::ostringstream s;
    s << tMin << ".." << tMax << " degC (FOV " << fov << "), chip heating ";
    if (chipMode == 1) {
        s << "automatic";
    } else if (chipMode == 2) {
        s << "fixed at " << chipFixed << " degC";
    } else {
        s << "off";
    }
    return s.str();
}

bool CameraSettingsRecord::claim(const void* imager, unsigned index, std::uint32_t serial,
                                 const CameraSettings& settings, bool first, std::string& other) {
    Claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto own = std::find_if(c.claims.begin(), c.claims.end(),
                                  [imager](const Claim& x) { return x.imager == imager; });
    // An imager with no entry and `first` false is neither checked nor recorded.
    if (own == c.claims.end() && !first) {
        return true;
    }
    // Only other imagers of the same camera count, and the first one whose settings differ is
    // named in `other`. Nothing is recorded or changed on refusal.
    for (const Claim& x : c.claims) {
        if (x.imager != imager && x.serial == serial && !(x.settings == settings)) {
            other = "imager " + std::to_string(x.index) + " of that camera relies on " +
                    x.settings.text();
            return false;
        }
    }
    // An existing entry keeps its original index but takes the new serial and settings, so an
    // imager can move to another camera.
    if (own != c.claims.end()) {
        own->serial = serial;
        own->settings = settings;
    } else {
        c.claims.push_back({imager, index, serial, settings});
    }
    return true;
}

// Copies the settings out under the lock, because the entry may be changed or erased by another
// thread right after.
bool CameraSettingsRecord::held(const void* imager, CameraSettings& settings) {
    Claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    const auto own = std::find_if(c.claims.begin(), c.claims.end(),
                                  [imager](const Claim& x) { return x.imager == imager; });
    if (own == c.claims.end()) {
        return false;
    }
    settings = own->settings;
    return true;
}

void CameraSettingsRecord::release(const void* imager) {
    Claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Removes every entry of `imager`; an imager with none leaves the record as it is.
    c.claims.erase(std::remove_if(c.claims.begin(), c.claims.end(),
                                  [imager](const Claim& x) { return x.imager == imager; }),
                   c.claims.end());
}

}  // namespace zol
