// GPIO ports 0 to 3, one every PORT_STRIDE from port 0 at 0x50000000.
#pragma once

#include <cstdint>

#include "fw.hpp"

FW_BEGIN

namespace gpio {
constexpr std::uint32_t PORT_STRIDE = 0x10000;
// DATA through the address whose mask bits 13:2 are all set: every bit of the port.
constexpr std::uint32_t GPIO0DATA = 0x50003FFC;
constexpr std::uint32_t GPIO0DIR = 0x50008000;
}  // namespace gpio

FW_END
