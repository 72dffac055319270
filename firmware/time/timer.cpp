#include "time/timer.hpp"

#include "chip/systick.hpp"

FW_BEGIN

// Both steps start their module only on the first call.
void timer_init() {
    systick_init();
    event_init();
}

// Modulo 2^32; the poll entry is left as it is.
void timer_setup(timer* t, std::uint32_t ms) { t->expiry = systick_get_ticks() + ms; }

// Expired once the counter has passed expiry. Taking the difference keeps the answer
// right across the counter's wrap from 0xFFFFFFFF to 0, for intervals below 2^31 ms;
// the price is that a timer left expired for 2^31 ms (24.8 days) reads unexpired again.
bool timer_expired(timer* t) {
    const std::uint32_t now = systick_get_ticks();
    return static_cast<std::int32_t>(now - t->expiry) > 0;
}

FW_END
