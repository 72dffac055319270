#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

void eeprom_init();
void eeprom_write_protect(std::uint8_t level);
void eeprom_write(std::uint16_t addr, std::uint8_t data);
std::uint8_t eeprom_read(std::uint16_t addr);

FW_END
