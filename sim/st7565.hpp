// PLACEHOLDER model: ST7565-type LCD controller on SSP0 and three GPIO lines.
#pragma once

namespace sim {
class St7565 {};
}  // namespace sim
