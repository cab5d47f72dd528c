// What an imager sets on its camera and relies on while it lives (CameraSettings), and the
// record of the imagers of the process that rely on them, by camera (CameraSettingsRecord).
#pragma once

#include <cstdint>
#include <string>

namespace zol {

// The temperature range with its optic, which selects the camera's filter id and skim, and the
// chip heating: one for all imagers of a camera.
struct CameraSettings {
    int fov = 0;
    int tMin = 0;
    int tMax = 0;
    int chipMode = 0;        // 1 automatic, 2 fixed, 0 off
    float chipFixed = 0.0f;  // the fixed chip temperature (mode 2 only), degC

    // The imager's configured chip heating mode: 1 and 2 as they are, any other value off.
    static CameraSettings of(int fov, int tMin, int tMax, int chipMode, float chipFixed);
    // The same range with another chip heating.
    CameraSettings withChipHeating(int chipMode, float chipFixed) const {
        return of(fov, tMin, tMax, chipMode, chipFixed);
    }
    bool operator==(const CameraSettings& other) const;
    // "-20..100 degC (FOV 23), chip heating off"
    std::string text() const;
};

// The settings each imager of the process relies on, by camera. An imager that would change
// them under another imager of the same camera is refused; one that agrees shares them.
class CameraSettingsRecord {
  public:
    // `imager` (named by its instance index) relies on `settings` of camera `serial` from now
    // on. False, with `other` naming that imager and its settings, when another imager of the
    // camera relies on others. With `first` false only an imager that relies on settings
    // already changes them; for any other it is true and records nothing.
    static bool claim(const void* imager, unsigned index, std::uint32_t serial,
                      const CameraSettings& settings, bool first, std::string& other);
    // The settings `imager` relies on; false when it relies on none.
    static bool held(const void* imager, CameraSettings& settings);
    // `imager` relies on nothing any more.
    static void release(const void* imager);
};

}  // namespace zol
