// PLACEHOLDER model: GPIO ports 0-3 (masked DATA, DIR) and the level of every pin
#pragma once

#include <cstdint>
#include <string_view>

#include "sim/bus.hpp"

namespace sim {

class Gpio : public Block {
public:
    std::string_view name() const override { return "gpio"; }
    std::uint32_t read(std::uint32_t) override { return 0; }
    void write(std::uint32_t, std::uint32_t) override {}
};

}  // namespace sim
