// POSIX sockets behind the helpers: descriptors close-on-exec, EINTR retried, no SIGPIPE.
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

using Steady = std::chrono::steady_clock;

// Waits until the socket is ready for `events`: 1 ready, 0 timed out at `end`, -1 failed. Without
// a limit (limitMs 0) it waits as long as it takes.
int waitReady(SocketHandle socket, short events, std::uint32_t limitMs, Steady::time_point end) {
    for (;;) {
        int timeout = -1;
        if (limitMs != 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
            // Rounded up, so that a poll never returns just short of the deadline for ever.
            timeout = left <= 0 ? 0 : static_cast<int>(left) + 1;
        }
        pollfd p{socket, events, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r > 0) {
            return 1;
        }
        if (r == 0) {
            if (Steady::now() >= end) {
                return 0;
            }
            continue;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Sends each write at once. Replies and settings go as two writes (a header, then the rest);
// the system would hold the second back until the first is acknowledged, which the peer delays
// by some 40 ms.
void sendAtOnce(SocketHandle socket) {
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Bytes the socket holds that the peer has not acknowledged yet; -1 when unknown.
long long unacknowledged(SocketHandle socket) {
    int queued = 0;
    return ::ioctl(socket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Moves a whole buffer with `step` (a non-blocking receive or send), waiting for readiness in
// between; a step that returns 0 means the peer closed (only a receive does that). `taken` tells
// how many bytes of the call the peer has moved so far, given how many the steps moved, and
// `count` how progress counts them.
template <typename Step, typename Taken>
Transfer transferAll(SocketHandle socket, short events, std::size_t length, Progress* progress,
                     void (Progress::*count)(std::uint64_t, std::int64_t), const Step& step,
                     const Taken& taken) {
    if (socket == kInvalidSocket) {
        return Transfer::kFailed;
    }
    std::size_t done = 0;
    std::uint64_t counted = 0;
    // Whether the peer still keeps its pace, counting what it moved since the last look.
    const auto keeping = [&](std::int64_t now) {
        const std::uint64_t t = taken(done);
        if (t > counted) {
            (progress->*count)(t - counted, now);
            counted = t;
        }
        return progress->keeps(now);
    };
    while (done < length) {
        const ssize_t n = step(done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return Transfer::kFailed;
        }
        int timeout = -1;
        if (progress != nullptr) {
            const std::int64_t now = Progress::nowMs();
            if (!keeping(now)) {
                return Transfer::kTooSlow;
            }
            timeout = progress->waitMs(now);
        }
        pollfd p{socket, events, 0};
        if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
            return Transfer::kFailed;
        }
    }
    if (progress != nullptr) {
        keeping(Progress::nowMs());  // counts for the rest of the transfer
    }
    return Transfer::kDone;
}

}  // namespace

bool resolveTcpAddress(const std::string& host, int port, SocketAddress& address) {
    // The resolver would take any number and wrap it into a port.
    if (port < 1 || port > 65535) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    bool ok = list->ai_addrlen <= sizeof(address.bytes);
    if (ok) {
        address.family = list->ai_family;
        address.type = list->ai_socktype;
        address.protocol = list->ai_protocol;
        address.length = static_cast<unsigned>(list->ai_addrlen);
        std::memcpy(address.bytes, list->ai_addr, list->ai_addrlen);
    }
    freeaddrinfo(list);
    return ok;
}

SocketHandle openTcpSocket() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? kInvalidSocket : s;
}

SocketHandle openSocket(const SocketAddress& address) {
    const int s = ::socket(address.family, address.type | SOCK_CLOEXEC, address.protocol);
    return s < 0 ? kInvalidSocket : s;
}

bool bindSocket(SocketHandle socket, const std::string& address, int port) {
    if (socket == kInvalidSocket || port < 0 || port > 65535) {
        return false;
    }
    // A new listener must be able to take the port while the old connection lingers.
    const int one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    if (address.empty()) {
        in.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) {
        return false;
    }
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) == 0;
}

bool listenSocket(SocketHandle socket, int backlog) {
    return ::listen(socket, backlog) == 0;
}

SocketHandle acceptSocket(SocketHandle listener) {
    for (;;) {
        const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) {
            sendAtOnce(s);
            return s;
        }
        if (errno != EINTR && errno != ECONNABORTED) {
            return kInvalidSocket;
        }
    }
}

bool connectSocket(SocketHandle socket, const SocketAddress& address, std::uint32_t limitMs) {
    if (socket == kInvalidSocket) {
        return false;
    }
    const Steady::time_point end = Steady::now() + std::chrono::milliseconds(limitMs);
    const int flags = ::fcntl(socket, F_GETFL);
    if (limitMs != 0 && (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)) {
        return false;
    }
    bool ok =
        ::connect(socket, reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0;
    if (!ok && (errno == EINTR || errno == EINPROGRESS)) {
        // The connect goes on in the background: wait for its outcome.
        int error = 0;
        socklen_t len = sizeof(error);
        ok = waitReady(socket, POLLOUT, limitMs, end) == 1 &&
             ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    if (limitMs != 0 && ::fcntl(socket, F_SETFL, flags) != 0) {
        return false;
    }
    if (ok) {
        sendAtOnce(socket);
    }
    return ok;
}

long long receiveSocket(SocketHandle socket, void* data, std::size_t length) {
    for (;;) {
        const ssize_t n = ::recv(socket, data, length, 0);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

Progress::Progress(const ProgressRule& rule, std::int64_t startMs)
    : rule_(rule), startMs_(startMs), countedMs_(startMs) {}

std::int64_t Progress::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch())
        .count();
}

std::uint64_t Progress::arrearsAt(std::int64_t atMs) const {
    const std::int64_t span = std::max<std::int64_t>(atMs - countedMs_, 0);
    return arrears_ + static_cast<std::uint64_t>(span) * rule_.minBytesPerSecond;
}

std::uint64_t Progress::limit() const {
    return (static_cast<std::uint64_t>(rule_.stallMs) * rule_.minBytesPerSecond) + piece_ * 1000;
}

void Progress::count(std::uint64_t bytes, std::int64_t atMs) {
    if (bytes == 0) {
        return;
    }
    const std::uint64_t owed = arrearsAt(atMs);
    arrears_ = owed > bytes * 1000 ? owed - bytes * 1000 : 0;
    countedMs_ = std::max(countedMs_, atMs);
    total_ += bytes;
}

void Progress::advance(std::uint64_t bytes, std::int64_t atMs) {
    count(bytes, atMs);
    allowPiece(bytes);
}

void Progress::receive(std::uint64_t bytes, std::int64_t atMs) {
    count(bytes, atMs);
    allowPiece(std::min(bytes, kReceivePiece));
}

void Progress::allowPiece(std::uint64_t bytes) {
    piece_ = std::max(piece_, bytes);
}

bool Progress::keeps(std::int64_t atMs) {
    if (!why_.empty()) {
        return false;
    }
    if (rule_.minBytesPerSecond == 0 || arrearsAt(atMs) <= limit()) {
        return true;
    }
    why_ = std::to_string(total_) + " bytes in " + std::to_string(atMs - startMs_) + " ms, " +
           std::to_string(arrearsAt(atMs) / rule_.minBytesPerSecond) +
           " ms behind the minimum of " + std::to_string(rule_.minBytesPerSecond) + " bytes/s";
    return false;
}

int Progress::waitMs(std::int64_t atMs) const {
    if (rule_.minBytesPerSecond == 0) {
        return -1;
    }
    const std::uint64_t owed = arrearsAt(atMs);
    const std::uint64_t left = owed < limit() ? limit() - owed : 0;
    // Rounded up, so that the wait does not end just short of the limit; a sender learns what the
    // peer took only when it looks.
    const std::uint64_t wait = std::min<std::uint64_t>(
        left / rule_.minBytesPerSecond + 1, std::max<std::uint32_t>(rule_.stallMs / 10, 1));
    return static_cast<int>(wait);
}

Transfer receiveAll(SocketHandle socket, void* data, std::size_t length, Progress* progress) {
    auto* bytes = static_cast<unsigned char*>(data);
    const int flags = progress != nullptr ? MSG_DONTWAIT : 0;
    return transferAll(
        socket, POLLIN, length, progress, &Progress::receive,
        [&](std::size_t done) { return ::recv(socket, bytes + done, length - done, flags); },
        [](std::size_t done) { return done; });
}

Transfer sendAll(SocketHandle socket, const void* data, std::size_t length, Progress* progress) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A blocking send would wait until the whole rest fits into the socket's buffer.
    const int flags = MSG_NOSIGNAL | (progress != nullptr ? MSG_DONTWAIT : 0);
    // What the peer takes shows as the socket's queue shrinking, whatever it held before.
    const long long before = progress != nullptr ? unacknowledged(socket) : -1;
    return transferAll(
        socket, POLLOUT, length, progress, &Progress::advance,
        [&](std::size_t done) { return ::send(socket, bytes + done, length - done, flags); },
        [&](std::size_t done) -> std::uint64_t {
            const long long left = before < 0 ? -1 : unacknowledged(socket);
            if (left < 0) {
                return done;  // without the queue's size, what the socket took
            }
            const long long taken = before + static_cast<long long>(done) - left;
            return taken > 0 ? static_cast<std::uint64_t>(taken) : 0;
        });
}

Transfer awaitAcknowledged(SocketHandle socket, Progress& progress) {
    // No event tells of acknowledgements: the queue is looked at after a tenth of a millisecond,
    // so that the next command of a peer that answers at once is not held up, then at doubling
    // spans up to 20 ms; each piece the peer takes starts over.
    constexpr long kFirstLookUs = 100;
    constexpr long kLookUs = 20000;
    long look = kFirstLookUs;
    for (long long left = unacknowledged(socket); left > 0;) {
        const std::int64_t now = Progress::nowMs();
        if (!progress.keeps(now)) {
            return Transfer::kTooSlow;
        }
        const int rest = progress.waitMs(now);
        const long wait = rest < 0 ? look : std::min(look, rest * 1000L);
        const timespec span{0, wait * 1000};
        pollfd p{socket, 0, 0};  // only errors and hang-ups end the poll early
        const int r = ::ppoll(&p, 1, &span, nullptr);
        if (r > 0 || (r < 0 && errno != EINTR)) {
            return Transfer::kFailed;
        }
        const long long still = unacknowledged(socket);
        if (still < left) {
            progress.advance(static_cast<std::uint64_t>(left - still), Progress::nowMs());
        }
        look = still < left ? kFirstLookUs : std::min(look * 2, kLookUs);
        left = still;
    }
    return Transfer::kDone;  // all taken, or the system cannot tell
}

bool keepAlive(SocketHandle socket, const Keepalive& k) {
    if (k.idleS == 0) {
        return true;
    }
    const int on = 1;
    const int idle = static_cast<int>(k.idleS);
    const int interval = static_cast<int>(k.intervalS);
    const int probes = static_cast<int>(k.probes);
    // Data unacknowledged for as long as unanswered probes would take ends the connection too
    // (the system would retransmit for a quarter of an hour).
    const unsigned userTimeoutMs = (k.idleS + k.intervalS * k.probes) * 1000u;
    return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs,
                        sizeof(userTimeoutMs)) == 0;
}

void closeSocket(SocketHandle& socket) {
    if (socket == kInvalidSocket) {
        return;
    }
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    socket = kInvalidSocket;
}

void shutdownSending(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        ::shutdown(socket, SHUT_WR);
    }
}

void Socket::shutDown() {
    if (handle_ != kInvalidSocket) {
        ::shutdown(handle_, SHUT_RDWR);
    }
}

int localPort(SocketHandle socket) {
    sockaddr_in in{};
    socklen_t len = sizeof(in);
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&in), &len) != 0 ||
        in.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(in.sin_port);
}

}  // namespace platform
