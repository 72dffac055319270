/*
 * Feeds an LED model 101 alternating changes and checks that a bounded timeline stays short while
 * its observers still hear everything.
 */
#include <gtest/gtest.h>

#include "sim/led.hpp"

namespace {

TEST(LedModel, KeepLastBoundsTheTimelineAndKeepsItStartingLit) {
    for (const std::size_t keep : {1u, 3u, 4u}) {
        SCOPED_TRACE(keep);
        sim::Led led;
        led.keep_last(keep);
        int seen = 0;
        led.on_change([&](const sim::Led::Change&) { ++seen; });
        for (sim::Cycles t = 1; t <= 101; ++t) {
            led.update(t, t % 2 == 1);  // lit at odd times
            // The timeline may grow to twice the bound before it is trimmed: with 3 it holds up to
            // 6 entries, and at least 3 at the end.
            ASSERT_LE(led.timeline().size(), 2 * keep);
            ASSERT_TRUE(led.timeline().front().lit) << "dark before the first kept change";
            ASSERT_EQ(led.timeline().back(), (sim::Led::Change{t, t % 2 == 1}));
        }
        EXPECT_GE(led.timeline().size(), keep);
        EXPECT_EQ(seen, 101) << "observers hear every change, kept or not";
    }
    sim::Led all;
    for (sim::Cycles t = 1; t <= 101; ++t) all.update(t, t % 2 == 1);
    EXPECT_EQ(all.timeline().size(), 101u) << "without a bound every change stays";
}

}  // namespace
