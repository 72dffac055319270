// LPC1343 GPIO ports 0 to 3 at 0x50000000 (one every 0x10000): the masked data
// register, direction, and the interrupt sense registers, plus the level of every pin
// as the board sees it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "sim/bus.hpp"
#include "sim/flags.hpp"

namespace sim {

class Gpio : public Block {
public:
    static constexpr int kPorts = 4;
    static constexpr int kBitsPerPort = 12;
    static constexpr std::uint32_t kPortStride = 0x10000;

    // Per-port offsets, as the user manual names them. DATA spans 0x0000 to 0x3FFC:
    // address bits 13:2 are the mask of the port bits an access sees.
    enum : std::uint32_t {
        DATA = 0x0000,
        DATA_ALL = 0x3FFC,
        DIR = 0x8000,
        IS = 0x8004,
        IBE = 0x8008,
        IEV = 0x800C,
        IE = 0x8010,
        RIS = 0x8014,
        MIS = 0x8018,
        IC = 0x801C,
    };

    explicit Gpio(Flags& flags);

    std::string_view name() const override { return "gpio"; }
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    bool quiet(std::uint32_t offset) const override;
    // GPIO sits on the AHB, which has byte strobes: a narrow write changes its lanes only.
    void write_lanes(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;

    // pin = port * 16 + bit. Driven level if an output, else what input_levels says.
    bool level(int pin) const;
    // What the port's inputs read, a bit a pin: the board's pins (sim::Pins) answer it.
    // Empty: high, as on the reset pull-ups.
    std::function<std::uint32_t(int port)> input_levels;
    bool is_output(int pin) const;
    // Called after a pin's level or direction changes, at the model time of the write that
    // changed it; is_output() tells the new direction.
    void on_change(std::function<void(int pin, bool level)> fn);

    std::uint32_t data_out(int port) const { return port_(port).out; }  // output latch
    std::uint32_t dir(int port) const { return port_(port).dir; }

    // Everything a snapshot holds; the listeners are the board's wiring.
    struct Port {
        std::uint32_t out = 0;
        std::uint32_t dir = 0;
        std::uint32_t is = 0, ibe = 0, iev = 0, ie = 0;
        std::uint32_t edges = 0;  // edge-detect latch of RIS
        bool operator==(const Port&) const = default;
    };
    struct State {
        std::array<Port, kPorts> ports{};
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void restore(const State& s) { s_ = s; }

private:
    static constexpr std::uint32_t kPinMask = (1u << kBitsPerPort) - 1;

    const Port& port_(int p) const { return s_.ports[static_cast<std::size_t>(p)]; }
    std::uint32_t levels(int port) const;
    std::uint32_t raw_status(int port) const;
    void settle(int port, std::uint32_t before, std::uint32_t dir_before);

    Flags& flags_;
    State s_;
    std::vector<std::function<void(int, bool)>> listeners_;
};

}  // namespace sim
