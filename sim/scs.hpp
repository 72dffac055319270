// PLACEHOLDER model: Cortex-M3 system control space: SysTick, NVIC set-enable, SHCSR
#pragma once

#include <cstdint>
#include <string_view>

#include "sim/bus.hpp"

namespace sim {

class Scs : public Block {
public:
    std::string_view name() const override { return "scs"; }
    std::uint32_t read(std::uint32_t) override { return 0; }
    void write(std::uint32_t, std::uint32_t) override {}
};

}  // namespace sim
