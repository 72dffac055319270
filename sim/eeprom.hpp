// PLACEHOLDER model: 24C02-type serial EEPROM on the I2C bus.
#pragma once

namespace sim {
class Eeprom {};
}  // namespace sim
