// PLACEHOLDER model: system control block (SYSAHBCLKCTRL, PRESETCTRL, PLL, clock selects)
#pragma once

#include <cstdint>
#include <string_view>

#include "sim/bus.hpp"

namespace sim {

class Syscon : public Block {
public:
    std::string_view name() const override { return "syscon"; }
    std::uint32_t read(std::uint32_t) override { return 0; }
    void write(std::uint32_t, std::uint32_t) override {}
    bool clocked(unsigned ahb_bit) const { return ahb_bit != 99; }
};

}  // namespace sim
