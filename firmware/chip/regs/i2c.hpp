// I2C block, base 0x40000000.
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

namespace i2c {
constexpr std::uint32_t I2C0CONSET = 0x40000000;
constexpr std::uint32_t I2C0STAT = 0x40000004;
constexpr std::uint32_t I2C0DAT = 0x40000008;
constexpr std::uint32_t I2C0SCLH = 0x40000010;
constexpr std::uint32_t I2C0SCLL = 0x40000014;
constexpr std::uint32_t I2C0CONCLR = 0x40000018;
}  // namespace i2c

FW_END
