#pragma once

#include <cstdint>
#include <vector>

#include "sim/clock.hpp"

namespace fake_delay {
// Every mdelay argument, in order.
extern std::vector<std::uint32_t> calls;
// The clock that mdelay advances; the board fixture sets it.
extern sim::Clock* clock;
}  // namespace fake_delay
