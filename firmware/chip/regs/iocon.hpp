// I/O configuration block (IOCON), base 0x40044000: one register per pin, in the chip's
// own order, which is not the order of the ports.
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

namespace iocon {
constexpr std::uint32_t BASE = 0x40044000;
constexpr std::uint32_t PIO2_6 = BASE + 0x00;
constexpr std::uint32_t PIO2_0 = BASE + 0x08;
constexpr std::uint32_t RESET_PIO0_0 = BASE + 0x0C;
constexpr std::uint32_t PIO0_1 = BASE + 0x10;
constexpr std::uint32_t PIO1_8 = BASE + 0x14;
constexpr std::uint32_t PIO0_2 = BASE + 0x1C;
constexpr std::uint32_t PIO2_7 = BASE + 0x20;
constexpr std::uint32_t PIO2_8 = BASE + 0x24;
constexpr std::uint32_t PIO2_1 = BASE + 0x28;
constexpr std::uint32_t PIO0_3 = BASE + 0x2C;
constexpr std::uint32_t PIO0_4 = BASE + 0x30;
constexpr std::uint32_t PIO0_5 = BASE + 0x34;
constexpr std::uint32_t PIO1_9 = BASE + 0x38;
constexpr std::uint32_t PIO3_4 = BASE + 0x3C;
constexpr std::uint32_t PIO2_4 = BASE + 0x40;
constexpr std::uint32_t PIO2_5 = BASE + 0x44;
constexpr std::uint32_t PIO3_5 = BASE + 0x48;
constexpr std::uint32_t PIO0_6 = BASE + 0x4C;
constexpr std::uint32_t PIO0_7 = BASE + 0x50;
constexpr std::uint32_t PIO2_9 = BASE + 0x54;
constexpr std::uint32_t PIO2_10 = BASE + 0x58;
constexpr std::uint32_t PIO2_2 = BASE + 0x5C;
constexpr std::uint32_t PIO0_8 = BASE + 0x60;
constexpr std::uint32_t PIO0_9 = BASE + 0x64;
constexpr std::uint32_t SWCLK_PIO0_10 = BASE + 0x68;
constexpr std::uint32_t PIO1_10 = BASE + 0x6C;
constexpr std::uint32_t PIO2_11 = BASE + 0x70;
constexpr std::uint32_t R_PIO0_11 = BASE + 0x74;
constexpr std::uint32_t R_PIO1_0 = BASE + 0x78;
constexpr std::uint32_t R_PIO1_1 = BASE + 0x7C;
constexpr std::uint32_t R_PIO1_2 = BASE + 0x80;
constexpr std::uint32_t PIO3_0 = BASE + 0x84;
constexpr std::uint32_t PIO3_1 = BASE + 0x88;
constexpr std::uint32_t PIO2_3 = BASE + 0x8C;
constexpr std::uint32_t SWDIO_PIO1_3 = BASE + 0x90;
constexpr std::uint32_t PIO1_4 = BASE + 0x94;
constexpr std::uint32_t PIO1_11 = BASE + 0x98;
constexpr std::uint32_t PIO3_2 = BASE + 0x9C;
constexpr std::uint32_t PIO1_5 = BASE + 0xA0;
constexpr std::uint32_t PIO1_6 = BASE + 0xA4;
constexpr std::uint32_t PIO1_7 = BASE + 0xA8;
constexpr std::uint32_t PIO3_3 = BASE + 0xAC;
constexpr std::uint32_t SCK_LOC = BASE + 0xB0;
}  // namespace iocon

FW_END
