// Cortex-M3 system control space, base 0xE000E000: SysTick, the NVIC, system handlers.
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

namespace scs {
constexpr std::uint32_t SYST_CSR = 0xE000E010;
constexpr std::uint32_t SYST_RVR = 0xE000E014;
constexpr std::uint32_t SYST_CVR = 0xE000E018;
constexpr std::uint32_t ISER0 = 0xE000E100;
constexpr std::uint32_t SHCSR = 0xE000ED24;
}  // namespace scs

FW_END
