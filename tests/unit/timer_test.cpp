/*
 * Checks the software timers against a tick counter that moves when a test calls the SysTick
 * handler. Arming a timer stores an expiry, and registering a callback puts its poll entry on the
 * event module's list; the tests show that neither step disturbs the other. The list is read
 * through poll_list_entries, which puts a probe in front and takes it away again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chip/systick.hpp"
#include "tests/unit/support/board_fixture.hpp"
#include "tests/unit/support/poll_list.hpp"
#include "time/timer-opt.hpp"
#include "time/timer.hpp"

namespace {

void blink(void*) {}
void other(void*) {}

std::vector<fw::event_xpoll*> listed() { return poll_list_entries(); }

using List = std::vector<fw::event_xpoll*>;

// Ticks come from calling the handler, as the interrupt would.
class TimerTest : public BoardTest {
protected:
    TimerTest() { fw::timer_init(); }
    static void tick(std::uint32_t n = 1) {
        for (std::uint32_t i = 0; i < n; ++i) fw::systick_interrupt();
    }
    fw::timer t{};
};

TEST_F(TimerTest, ExpiresOnlyOnceTheCounterHasPassedTheExpiry) {
    for (std::uint32_t ms : {0u, 1u, 5u, 1000u}) {
        SCOPED_TRACE(ms);
        tick(3);
        const std::uint32_t c = fw::systick_get_ticks();
        fw::timer_setup(&t, ms);
        EXPECT_EQ(t.expiry, c + ms);
        // The comparison is strict: with c = 3 and ms = 0 the expiry is 3, so the timer still
        // waits at tick 3 and has expired at 4. The loop therefore covers ms + 1 ticks and leaves
        // the counter one past the expiry.
        for (std::uint32_t at = c; at <= c + ms; ++at) {
            ASSERT_EQ(fw::systick_get_ticks(), at);
            ASSERT_FALSE(fw::timer_expired(&t)) << "at tick c + " << at - c;
            tick();
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(fw::timer_expired(&t)) << "at tick c + " << ms + 1 + i;
            tick();
        }
    }
}

TEST_F(TimerTest, NeverArmedTimerExpiresOnceTheCounterPassesZero) {
    // A zeroed timer has expiry 0, so it counts as expired from tick 1 without having been armed.
    EXPECT_FALSE(fw::timer_expired(&t));
    tick();
    EXPECT_TRUE(fw::timer_expired(&t));
}

TEST_F(TimerTest, ArmingLeavesTheRegistrationAlone) {
    fw::timer_setcb(&t, blink);
    const fw::event_xpoll before = t.poll;
    fw::timer_setup(&t, 10);
    EXPECT_EQ(listed(), (List{&t.poll}));
    EXPECT_EQ(t.poll.next, before.next);
    EXPECT_EQ(t.poll.callback, before.callback);

    // Arming a timer that has no callback must not put it on the list.
    fw::timer unlisted{};
    fw::timer_setup(&unlisted, 10);
    EXPECT_EQ(listed(), (List{&t.poll}));
}

TEST_F(TimerTest, SetcbRegistersOnceWithTheLatestCallbackAndTheTimerAsCheck) {
    fw::timer_setup(&t, 2);
    fw::timer_setcb(&t, blink);
    // The same entry must not appear twice; the second call just replaces the callback.
    fw::timer_setcb(&t, other);

    EXPECT_EQ(listed(), (List{&t.poll}));
    EXPECT_EQ(t.poll.callback, other);
    EXPECT_EQ(t.poll.arg, &t);
    EXPECT_EQ(t.poll.kind, 1);
    EXPECT_EQ(t.expiry, 2u);
    // The check is the timer's own expiry test.
    tick(2);
    EXPECT_FALSE(t.poll.check(t.poll.arg));
    tick();
    EXPECT_TRUE(t.poll.check(t.poll.arg));
}

TEST_F(TimerTest, SetcbWithNullOnlyUnregisters) {
    fw::timer keep{};
    fw::timer_setcb(&keep, blink);
    fw::timer_setup(&t, 7);
    fw::timer_setcb(&t, blink);

    fw::timer_setcb(&t, nullptr);
    EXPECT_EQ(listed(), (List{&keep.poll}));
    EXPECT_EQ(t.expiry, 7u);

    fw::timer_setcb(&t, nullptr);  // not listed: nothing changes
    EXPECT_EQ(listed(), (List{&keep.poll}));
    EXPECT_EQ(keep.poll.next, nullptr);
}

TEST_F(TimerTest, RepeatedInitKeepsCountingAndKeepsTheList) {
    fw::timer_setcb(&t, blink);
    tick(4);
    board.bus.clear_log();
    fw::timer_init();
    fw::timer_init();
    // An empty log means that the repeated calls did not even read the timer's registers.
    EXPECT_TRUE(board.bus.log().empty());
    EXPECT_EQ(fw::systick_get_ticks(), 4u);
    EXPECT_EQ(listed(), (List{&t.poll}));
    tick();
    EXPECT_EQ(fw::systick_get_ticks(), 5u);
}

}  // namespace
