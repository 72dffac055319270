// LPC1343 I/O configuration block at 0x40044000: one register per pin (function, pull
// mode, hysteresis, and the analogue or I2C mode where the pin has one) and the SCK0
// pin location.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/bus.hpp"
#include "sim/flags.hpp"

namespace sim {

class Iocon : public Block {
public:
    static constexpr std::uint32_t kSckLoc = 0x0B0;  // IOCON_SCK_LOC
    static constexpr std::uint32_t kSize = 0x0B4;    // registers end here

    explicit Iocon(Flags& flags);

    std::string_view name() const override { return "iocon"; }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;

    // Whether offset is one of the block's registers.
    static bool is_register(std::uint32_t offset);
    // The register of a pin (port * 16 + bit), if the pin has one.
    static std::optional<std::uint32_t> offset_of(int pin);
    // The chip manual's name of the register at offset, "" for none.
    static std::string_view register_name(std::uint32_t offset);

    std::uint32_t value(std::uint32_t offset) const;  // the whole register
    unsigned func(std::uint32_t offset) const;        // FUNC, bits 2:0
    unsigned sck_loc() const;                         // SCKLOC, bits 1:0

    // Called after each register write, with its offset: the pins follow IOCON.
    void on_write(std::function<void(std::uint32_t offset)> fn) {
        listeners_.push_back(std::move(fn));
    }

    // Everything a snapshot holds: the registers, from their reset values.
    using Registers = std::array<std::uint32_t, kSize / 4>;
    static const Registers& reset_values();
    struct State {
        Registers regs = reset_values();
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void restore(const State& s) { s_ = s; }

private:
    Flags& flags_;
    State s_;
    std::vector<std::function<void(std::uint32_t)>> listeners_;
};

}  // namespace sim
