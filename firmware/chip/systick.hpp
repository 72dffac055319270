#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void systick_init();
std::uint32_t systick_get_ticks();
void systick_interrupt();

FW_END
