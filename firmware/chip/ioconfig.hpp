/*
 * Routes pins to GPIO, SPI or I2C through their function fields.
 */
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void ioconfig_gpio_enable(std::uint32_t reg);
void ioconfig_spi_en();
void ioconfig_i2c_en();

FW_END
