#include "time/delay.hpp"

#include "time/timer.hpp"

FW_BEGIN

// Used only here, never put on the poll list.
static timer delay_timer;

void delay_init() { timer_init(); }

// Busy wait of at least ms and at most ms + 1 ticks; not reentrant.
void mdelay(std::uint32_t ms) {
    timer_setup(&delay_timer, ms);
    while (!timer_expired(&delay_timer)) {
    }
}

FW_END
