// One power-on of the virtual board: a fresh board, the image booted on the emulated
// core, the EEPROM kept in a file, faults switched in, and what a person would look at
// collected at the end.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emu/blink.hpp"
#include "emu/display.hpp"
#include "emu/image.hpp"
#include "sim/clock.hpp"
#include "sim/flags.hpp"
#include "sim/led.hpp"

namespace sim { class Board; }

namespace emu {

struct Faults {
    bool no_eeprom = false;          // no device answers at 0xA0
    bool nack_word_address = false;  // the device refuses the word address
    bool nack_data = false;          // the device refuses the data byte
    bool sda_low = false;            // the device holds SDA low for good
    std::optional<double> write_cycle_ms;       // a slow internal write cycle
    std::optional<std::uint64_t> power_cut_us;  // power goes away at this model time
};

struct BootOptions {
    std::string eeprom_file;  // empty: a fresh device, not kept
    Faults faults;
    bool stop_at_idle = true;   // end when the core parks in its final loop
    int blink_periods = 3;      // end after this many complete blink periods (0: never)
    double time_limit_ms = 60'000;
    double after_idle_ms = 0;   // run on this long after the core parked
    std::string vcd_path;       // record the bus lines
};

struct BootResult {
    enum class End { Idle, Blinking, TimeLimit, PowerCut, Fault };
    End end = End::TimeLimit;
    std::string fault;  // End::Fault: what the core did

    sim::Cycles end_time = 0;
    std::optional<sim::Cycles> idle_time;
    std::uint32_t parked_pc = 0;
    bool parked_in_entry = true;  // false: a branch to itself outside entry's final loop
    std::uint64_t instructions = 0;
    std::uint64_t instructions_to_idle = 0;
    std::uint64_t systicks = 0;        // SysTick exceptions taken
    std::optional<std::uint32_t> tick_count;  // the firmware's own millisecond counter
    std::uint32_t stack_high_water = 0;
    std::uint64_t trace_hash = 0;
    std::map<std::string, sim::Flags::Entry> flags;

    std::vector<sim::Led::Change> led;
    BlinkReport blinks;

    Picture picture;
    bool lcd_visible = false;
    std::optional<Text> text;  // when the image carries font_8x16

    std::array<std::uint8_t, 256> eeprom{};
    bool eeprom_saved = false;
    double wall_seconds = 0;

    static const char* end_name(End e);
    std::string summary() const;
};

// The firmware's font, when the image's symbol table has it.
std::optional<std::vector<std::uint8_t>> font_of(const Image& image);

BootResult boot(const Image& image, const BootOptions& options);

}  // namespace emu
