#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void glcd_hw_init();
void glcd_write_cmd(std::uint8_t cmd);
void glcd_write_data(std::uint8_t data);
void glcd_goto(std::uint8_t page, std::uint8_t column);

FW_END
