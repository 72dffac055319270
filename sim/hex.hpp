// Register values and addresses as flag details and error texts show them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

// "0x" and v in at least `digits` upper-case hex digits.
inline std::string hex(std::uint32_t v, int digits = 8) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

}  // namespace sim
