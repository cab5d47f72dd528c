// HTTP(S) through libcurl for the calibration manager: downloading calibration files from the
// maker's server and checking that its web site can be reached. Blocks the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Socket.h"

namespace platform {

enum class DownloadResult {
    Done,
    Failed,
    TooLarge,
    ProtocolRefused,
    TooSlow,   // broke the progress rule once connected
    TimedOut,  // no connection within httpTimeoutSeconds()
    CutShort,  // the connection ended before the announced length
    Refused,   // complete, but the body check refused it
    TooManyRedirects,
    HeaderTooLarge,
    HttpError,  // the server answered with an error status
};

// Seconds allowed for a connection: 10, or KELVIX_HTTP_TIMEOUT (tests shorten every download
// time with it).
long httpTimeoutSeconds();

// Redirects followed, and the bytes of one response's header taken, at most.
constexpr long kMaxRedirects = 10;
constexpr std::uint64_t kMaxHeaderBytes = 64 << 10;

// What one transfer may take. Once connected it keeps the pace of `rule`, counting every byte
// received (headers included) on platform::clock(), until it ends or reaches maxBytes, however
// long that takes: a server silent for rule.stallMs is given up. The pace starts over at the
// first byte, so that the time a server takes to answer counts against the stall time only.
struct TransferLimits {
    std::uint64_t maxBytes = 0;
    ProgressRule rule;
    // Once connected, how long the server may take to answer at all: its first byte must come
    // within answerMs (the rule's stall time when 0), as a connection must come in its time.
    std::uint32_t answerMs = 0;
};

// What a transfer moved and what ended it.
struct TransferReport {
    std::uint64_t bytes = 0;  // received: every response, headers included
    std::int64_t ms = 0;      // taken, the wait for the connection included
    std::string why;          // for a failure: the rule broken, the status, or the reason given
};

// Judges a complete body, in the file at the path given, before it is moved into place; false
// refuses it.
using BodyCheck = std::function<bool(const std::wstring& path)>;

// Blocking download of url into the file at path. Only http and https are spoken, also by the
// redirects that are followed; a body longer than the limits, or a transfer that breaks their
// rule, is refused; HTTP error statuses count as failure. The body goes to a new partial file
// "<path>.<8 hex digits>.part", never through a link planted there, locked while the download
// runs, and is moved into place only when complete and accepted by `check` (if given).
DownloadResult downloadToFile(const std::string& url, const std::wstring& path,
                              const TransferLimits& limits, const BodyCheck& check = nullptr,
                              TransferReport* report = nullptr);

// Removes the partial files in `dir` that no running download holds (left by a process that
// was killed) and whose target name `ours` accepts; how many it removed.
int removeStalePartialFiles(const std::wstring& dir,
                            const std::function<bool(const std::wstring& name)>& ours);

// For programs: SIGINT, SIGTERM and SIGHUP remove the partial files of the running downloads
// and then end the process as the signal would. Signals the process was started ignoring stay
// ignored.
void removePartialFilesOnSignals();

// Whether a connection to the host of url can be made now.
bool canConnect(const std::string& url);

// Replaces every blank in url by its %20 escape.
std::string escapeBlanks(const std::string& url);

}  // namespace platform
