#pragma once

#include "fw.hpp"
#include "time/timer.hpp"

FW_BEGIN

// Registers the timer on the poll list with fn as its callback; null only unregisters it.
void timer_setcb(timer* t, void (*fn)(void*));

FW_END
