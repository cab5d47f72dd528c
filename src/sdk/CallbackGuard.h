// The guard around every call from the library into an application's code (its callbacks and
// clients): what that code throws stays there.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace zol {

// Calls application code for one owner (an imager, a camera's sample callback, a recording
// player). Anything the call throws is caught, logged as an ERROR that names the callback (once
// per name until rearm), and the frame goes on: an exception must neither end the process from
// a capture or worker thread nor unwind through the chain, whose own handlers would take it
// for a fault of the frame.
class CallbackGuard {
  public:
    // The camera named in the log lines (0: none yet).
    void setSerial(unsigned serial) { serial_ = serial; }
    // A new callback is to be reported again when it throws.
    void rearm();

    template <class Call>
    void operator()(const char* name, Call&& call) noexcept {
        try {
            call();
        } catch (const std::exception& e) {
            report(name, Thrown::Text, e.what());
        } catch (const char* text) {
            report(name, Thrown::Text, text);
        } catch (const std::string& text) {
            report(name, Thrown::Text, text.c_str());
        } catch (int value) {
            report(name, Thrown::Int, nullptr, value);
        } catch (...) {
            report(name, Thrown::Unknown, nullptr);
        }
    }

  private:
    enum class Thrown { Text, Int, Unknown };
    // Names what was thrown: an exception's or a string's text, an int's value.
    void report(const char* name, Thrown kind, const char* text, int value = 0) noexcept;

    std::atomic<unsigned> serial_{0};
    std::mutex mutex_;
    std::vector<std::string> reported_;
};

}  // namespace zol
