#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void sysconfig_clk_en(std::uint8_t bit);
void sysconfig_peripheral_reset(std::uint8_t bit);
void sysconfig_spi_clk_div(std::uint32_t div);

FW_END
