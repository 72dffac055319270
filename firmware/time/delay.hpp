#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void delay_init();
void mdelay(std::uint32_t ms);

FW_END
