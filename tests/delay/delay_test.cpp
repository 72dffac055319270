/*
 * Runs the firmware's busy wait and timer functions on a counter that steps as it is read or is
 * set by hand, so expiry, wraparound and the poll list can be checked tick by tick. The fixture
 * clears the init count and initialises the delay code before each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/delay/fake_ticks.hpp"
#include "time/delay.hpp"
#include "time/timer-opt.hpp"
#include "time/timer.hpp"

namespace {

void blink(void*) {}

class DelayTest : public ::testing::Test {
protected:
    DelayTest() {
        fake_ticks::init_calls = 0;
        fw::delay_init();
    }
    // The limit is a global in the fake and would carry over into the next test; 0 removes it.
    ~DelayTest() override { fake_ticks::limit(0); }
};

// mdelay(ms) armed during tick c returns on the first read of tick c + ms + 1: at least
// ms and at most ms + 1 ticks after the call, across the counter's wrap too.
TEST_F(DelayTest, ReturnsOnTheFirstTickPastTheExpiry) {
    struct Case {
        const char* name;
        std::uint32_t start;
        std::uint32_t ms;
        std::uint32_t reads_per_tick;
        std::uint32_t reads_left;  // of the arming tick
    };
    const Case cases[] = {
        {"0 ms, armed early in the tick", 0, 0, 4, 4},
        {"0 ms, armed on the tick's last read", 0, 0, 4, 1},
        {"1 ms, armed early", 100, 1, 4, 4},
        {"1 ms, armed on the last read", 100, 1, 4, 1},
        {"5 ms", 41, 5, 3, 2},
        {"1000 ms", 7, 1000, 1, 1},
        {"expiry on 0xFFFFFFFE", 0xFFFFFFFE, 0, 2, 2},
        {"expiry on 0xFFFFFFFF", 0xFFFFFFFE, 1, 2, 2},
        {"expiry on 0xFFFFFFFF, 0 ms", 0xFFFFFFFF, 0, 2, 1},
        {"now + ms passes 0", 0xFFFFFFF0, 0x20, 1, 1},
        {"now + ms lands on 0", 0xFFFFFFFB, 5, 2, 1},
        {"across the sign bit", 0x7FFFFFFE, 3, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ticks::start(c.start, c.reads_per_tick, c.reads_left);
        // Leaves slack above the reads needed. The 5 ms case returns on read 18 (2 in the arming
        // tick, 15 in the next five, then 1) against a limit of 32.
        fake_ticks::limit((std::uint64_t{c.ms} + 3) * c.reads_per_tick + 8);

        ASSERT_NO_THROW(fw::mdelay(c.ms)) << "never returned";

        const std::vector<std::uint32_t>& seen = fake_ticks::seen;
        // The check on the last but one value below needs two entries.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front(), c.start);
        // The sum wraps in 32 bits like the counter: 0xFFFFFFFE + 1 + 1 expects 0.
        EXPECT_EQ(seen.back(), c.start + c.ms + 1);
        EXPECT_EQ(seen[seen.size() - 2], c.start + c.ms);  // still waiting at the expiry
    }
}

TEST_F(DelayTest, TimerAcrossTheWrapExpiresAfterItsInterval) {
    fw::timer t{};
    // With 0 reads per tick the counter stands still, and the loops below set it directly.
    fake_ticks::start(0xFFFFFFFD, 0, 0);
    fw::timer_setup(&t, 5);
    // 0xFFFFFFFD + 5 wraps to 2. The timer is not yet expired at 2 itself, only from 3 on.
    EXPECT_EQ(t.expiry, 2u);
    for (std::uint32_t now : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u, 2u}) {
        fake_ticks::value = now;
        EXPECT_FALSE(fw::timer_expired(&t)) << now;
    }
    for (std::uint32_t now : {3u, 4u, 1000u}) {
        fake_ticks::value = now;
        EXPECT_TRUE(fw::timer_expired(&t)) << now;
    }
}

TEST_F(DelayTest, WaitLeavesThePollListAlone) {
    fw::timer t{};
    fw::timer_setcb(&t, blink);
    fake_ticks::start(10, 1, 1);
    fake_ticks::limit(100);
    fw::mdelay(3);

    fw::event_xpoll probe{};
    fw::event_xpoll_add(&probe, nullptr, nullptr, nullptr);
    // A new entry goes to the head, so its next pointer shows the former head. Finding t there
    // with nothing after it means the wait left no entry of its own.
    EXPECT_EQ(probe.next, &t.poll);
    EXPECT_EQ(t.poll.next, nullptr);
    fw::event_xpoll_del(&probe);
}

TEST_F(DelayTest, RepeatedInitStartsTheCounterThroughTimerInitAndKeepsTheList) {
    EXPECT_EQ(fake_ticks::init_calls, 1);
    fw::timer t{};
    fw::timer_setcb(&t, blink);
    fw::delay_init();
    fw::timer_init();
    // One call came from the fixture, and delay_init and timer_init add one each.
    EXPECT_EQ(fake_ticks::init_calls, 3);  // systick_init guards itself

    fw::event_xpoll probe{};
    fw::event_xpoll_add(&probe, nullptr, nullptr, nullptr);
    EXPECT_EQ(probe.next, &t.poll);
    fw::event_xpoll_del(&probe);
}

}  // namespace
