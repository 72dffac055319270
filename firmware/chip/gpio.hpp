/*
 * Switches pins to GPIO and drives them, ignoring numbers that name no pin.
 */
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

// Pins are numbered port * 16 + bit.
void gpio_init();
void gpio_enable_pin(std::int32_t pin);
void gpio_direction_output(std::int32_t pin, std::uint8_t value);
void gpio_set_pin(std::int32_t pin, std::uint8_t value);

FW_END
