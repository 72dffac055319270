// PLACEHOLDER model: I2C block as bus master, with devices attached by address
#pragma once

#include <cstdint>
#include <string_view>

#include "sim/bus.hpp"

namespace sim {

class I2c : public Block {
public:
    std::string_view name() const override { return "i2c"; }
    std::uint32_t read(std::uint32_t) override { return 0; }
    void write(std::uint32_t, std::uint32_t) override {}
};

}  // namespace sim
