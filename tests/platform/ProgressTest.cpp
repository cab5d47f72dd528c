// The pace rule at 16 KiB/s, 5 s to fall behind: acknowledged pieces of 128 KiB at 1.1 times the
// pace are followed; the same received, bursts with silences and silence are not.
#include <gtest/gtest.h>

#include "platform/Socket.h"

TEST(Progress, PeersAreGivenUpOnceTheyFallBehindThePace) {
    // Received (else acknowledged), bytes at once, every ms, given up at ms (-1: kept a minute).
    const struct {
        bool received;
        std::uint64_t bytes;
        std::int64_t everyMs, givenUpMs;
    } cases[] = {{true, 0, 1, 5001},
                 {false, 128 << 10, 7273, -1},
                 {true, 128 << 10, 7273, 6001},
                 {true, 96 << 10, 14000, 6001}};
    for (const auto& c : cases) {
        platform::Progress progress({5000, 16 << 10}, 0);
        std::int64_t t = 0;
        for (; t <= 60000 && progress.keeps(t); ++t) {
            if (t % c.everyMs == 0) {
                c.received ? progress.receive(c.bytes, t) : progress.advance(c.bytes, t);
            }
        }
        EXPECT_EQ(t > 60000 ? -1 : t, c.givenUpMs) << c.bytes << " every " << c.everyMs;
    }
}
