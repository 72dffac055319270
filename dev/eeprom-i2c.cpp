#include "dev/eeprom-i2c.hpp"

FW_BEGIN

// PLACEHOLDER: stands in until the real module lands.
void eeprom_init() {}
void eeprom_write_protect(std::uint8_t) {}
void eeprom_write(std::uint16_t, std::uint8_t) {}
std::uint8_t eeprom_read(std::uint16_t) { return 0; }

FW_END
