// The pace rule of every transfer, on a timeline of milliseconds.
#include <gtest/gtest.h>

#include "platform/Socket.h"

namespace {

// At 16 KiB/s with 5 s to fall behind: acknowledgements that come in large pieces at 1.1 times
// the pace are followed, a receiver's bursts with silences between are not.
TEST(Progress, PeersAreGivenUpOnceTheyFallBehindThePace) {
    const struct {
        const char* peer;
        bool received;  // else acknowledged
        std::uint64_t bytes;
        std::int64_t everyMs;
        std::int64_t givenUpMs;  // -1: followed for a minute
    } cases[] = {
        {"silent", true, 0, 1, 5001},
        {"10 B/s", true, 1, 100, 5004},
        {"1.1 x, steady", true, 1802, 100, -1},
        {"1.1 x, acknowledged 128 KiB at once", false, 128 << 10, 7273, -1},
        {"1.1 x, received 128 KiB at once", true, 128 << 10, 7273, 6001},
        {"received 96 KiB every 14 s", true, 96 << 10, 14000, 6001},
    };
    for (const auto& c : cases) {
        platform::Progress progress({5000, 16 << 10}, 0);
        std::int64_t t = 0;
        for (; t <= 60000 && progress.keeps(t); ++t) {
            if (t % c.everyMs == 0) {
                c.received ? progress.receive(c.bytes, t) : progress.advance(c.bytes, t);
            }
        }
        EXPECT_EQ(t > 60000 ? -1 : t, c.givenUpMs) << c.peer;
    }
}

}  // namespace
