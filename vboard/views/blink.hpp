// The LED timeline read as the error handler's blink code: flashes long or short,
// grouped into periods by the long pause after each sequence.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.hpp"
#include "sim/led.hpp"

namespace emu {

struct BlinkReport {
    double unit = 0;                   // cycles of one blink unit (the shortest light or dark)
    std::vector<std::string> periods;  // each period's flashes, 'L' long and 'S' short
    int complete = 0;                  // periods whose closing pause was seen to end
    // Mean lengths in units: long and short flashes, the dark between flashes, and the
    // dark after a period (the gap after its last flash plus the pause).
    double long_on = 0, short_on = 0, gap = 0, pause = 0;
    std::optional<int> code;  // the error code whose pattern every period shows
    std::string describe() const;
};

// beep_codes: the pattern byte of each error code (count in bits 7:4, bit i = flash i
// long). The firmware's table when the image has it.
inline constexpr std::array<std::uint8_t, 3> kDefaultBeepCodes = {0x00, 0x21, 0x48};

BlinkReport decode_blinks(const std::vector<sim::Led::Change>& timeline,
                          const std::vector<std::uint8_t>& beep_codes = {kDefaultBeepCodes.begin(),
                                                                         kDefaultBeepCodes.end()});

// Human-readable timeline: one line per change, in ms.
std::string describe_timeline(const std::vector<sim::Led::Change>& timeline, std::size_t max = 40);

}  // namespace emu
