// SSP0 block, base 0x40040000.
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

namespace ssp0 {
constexpr std::uint32_t CR0 = 0x40040000;
constexpr std::uint32_t CR1 = 0x40040004;
constexpr std::uint32_t DR = 0x40040008;
constexpr std::uint32_t SR = 0x4004000C;
constexpr std::uint32_t CPSR = 0x40040010;
}  // namespace ssp0

FW_END
