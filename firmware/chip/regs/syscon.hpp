// System control block (SYSCON), base 0x40048000: clocks, resets, power.
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

namespace syscon {
constexpr std::uint32_t PRESETCTRL = 0x40048004;
constexpr std::uint32_t SYSPLLCTRL = 0x40048008;
constexpr std::uint32_t SYSPLLSTAT = 0x4004800C;
constexpr std::uint32_t SYSOSCCTRL = 0x40048020;
constexpr std::uint32_t SYSPLLCLKSEL = 0x40048040;
constexpr std::uint32_t SYSPLLCLKUEN = 0x40048044;
constexpr std::uint32_t MAINCLKSEL = 0x40048070;
constexpr std::uint32_t MAINCLKUEN = 0x40048074;
constexpr std::uint32_t SYSAHBCLKDIV = 0x40048078;
constexpr std::uint32_t SYSAHBCLKCTRL = 0x40048080;
constexpr std::uint32_t SSPCLKDIV = 0x40048094;
constexpr std::uint32_t UARTCLKDIV = 0x40048098;
constexpr std::uint32_t SYSTICKCLKDIV = 0x400480B0;
constexpr std::uint32_t PDRUNCFG = 0x40048238;
}  // namespace syscon

FW_END
