#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

std::uint32_t i2c_init(std::uint32_t khz);
void i2c_start();
// 0 when the byte was acknowledged, 1 for anything else.
std::uint8_t i2c_write(std::uint8_t byte);
std::uint8_t i2c_read(std::uint8_t ack);
void i2c_stop();
std::uint16_t i2c_get_config();
void i2c_set_config(std::uint16_t config);

FW_END
