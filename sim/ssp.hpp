// PLACEHOLDER model: SSP0 with its FIFOs and status bits
#pragma once

#include <cstdint>
#include <string_view>

#include "sim/bus.hpp"

namespace sim {

class Ssp : public Block {
public:
    std::string_view name() const override { return "ssp"; }
    std::uint32_t read(std::uint32_t) override { return 0; }
    void write(std::uint32_t, std::uint32_t) override {}
};

}  // namespace sim
