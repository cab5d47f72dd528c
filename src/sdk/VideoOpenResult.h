// What the calling thread's last IRDeviceDS::createInstance met, for callers that word their
// own failure: a camera found and refused is not a camera missing.
#pragma once

namespace zol {

// Whether the calling thread's last createInstance found the camera and refused it (another
// format while an owner streams), rather than finding none.
bool lastVideoOpenRefused();

}  // namespace zol
