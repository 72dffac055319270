#pragma once

#include <cstdint>

#include "fw.hpp"
#include "time/event.hpp"

FW_BEGIN

// The poll entry comes first, so a timer's address is also its entry's.
struct timer {
    event_xpoll poll;
    std::uint32_t expiry;
};

void timer_init();
void timer_setup(timer* t, std::uint32_t ms);
bool timer_expired(timer* t);

FW_END
