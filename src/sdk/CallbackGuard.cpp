// What a guarded call threw, logged once per callback name.
#include "sdk/CallbackGuard.h"

#include <algorithm>

#include "sdk/Log.h"

namespace zol {

void CallbackGuard::rearm() {
    std::lock_guard<std::mutex> lock(mutex_);
    reported_.clear();
}

void CallbackGuard::report(const char* name, Thrown kind, const char* text, int value) noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (std::find(reported_.begin(), reported_.end(), name) != reported_.end()) {
                return;
            }
            reported_.emplace_back(name);
        }
        std::string reason = "an exception of unknown type";
        if (kind == Thrown::Text) {
            reason = text != nullptr ? std::string("\"") + text + "\"" : "a null string";
        } else if (kind == Thrown::Int) {
            reason = "the int " + std::to_string(value);
        }
        KLOG_ERROR("The application's " << name << " of camera " << serial_ << " threw " << reason
                                        << "; caught, frames go on (reported once)");
    } catch (...) {
        // Nothing more can be told: the frame goes on all the same.
    }
}

}  // namespace zol
