// PLACEHOLDER model: the LED on PIO3_0 as a timeline of levels.
#pragma once

namespace sim {
class Led {};
}  // namespace sim
