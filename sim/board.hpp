// The whole board as the firmware sees it: the chip's blocks on one register bus, the
// devices wired to them, one clock. Host unit tests and the virtual board both build
// exactly this.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/bus.hpp"
#include "sim/clock.hpp"
#include "sim/eeprom.hpp"
#include "sim/flags.hpp"
#include "sim/gpio.hpp"
#include "sim/i2c.hpp"
#include "sim/iocon.hpp"
#include "sim/led.hpp"
#include "sim/models.hpp"
#include "sim/pins.hpp"
#include "sim/scs.hpp"
#include "sim/ssp.hpp"
#include "sim/st7565.hpp"
#include "sim/syscon.hpp"

namespace sim {

// Chip memory map, apart from the firmware's chip/regs/ on purpose: the models check it.
namespace map {
inline constexpr std::uint32_t kI2c = 0x40000000;
inline constexpr std::uint32_t kSsp0 = 0x40040000;
inline constexpr std::uint32_t kIocon = 0x40044000;
inline constexpr std::uint32_t kSyscon = 0x40048000;
inline constexpr std::uint32_t kApbBlockSize = 0x4000;
inline constexpr std::uint32_t kGpio = 0x50000000;
inline constexpr std::uint32_t kGpioSize = 0x40000;  // ports 0 to 3
inline constexpr std::uint32_t kScs = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;
inline constexpr std::uint32_t kDebugUnits = 0xE0000000;  // ITM, DWT, FPB
inline constexpr std::uint32_t kDebugUnitsSize = 0x3000;
inline constexpr std::uint32_t kRomTable = 0xE00FF000;
inline constexpr std::uint32_t kRomTableSize = 0x1000;
}  // namespace map

// SYSAHBCLKCTRL bits that gate the blocks' register interfaces.
namespace ahb {
inline constexpr unsigned kI2c = 5;
inline constexpr unsigned kGpio = 6;
inline constexpr unsigned kSsp0 = 11;
inline constexpr unsigned kIocon = 16;
}  // namespace ahb

class Board {
public:
    Board();
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Routes the host build's register helpers to this board.
    void make_current();

    Clock clock;
    Flags flags;
    Bus bus{clock, flags};

    Syscon syscon{clock, flags};
    Iocon iocon{flags};
    Gpio gpio{flags};
    Pins pins{iocon, gpio};
    // SysTick counts the core clock or the SYSTICKCLKDIV reference clock of syscon and
    // pends its exception through raise_exception, which may be set at any time.
    Scs scs{clock, flags,
            [this](int n) {
                if (raise_exception) raise_exception(n);
            },
            [this] { return syscon.system_clock_hz(); },
            [this] { return syscon.systick_clock_hz(); }};
    DebugUnits debug_units{scs};
    RomTable rom_table;
    I2c i2c{clock, flags};
    Ssp ssp{clock, flags};
    Eeprom eeprom{clock};
    St7565 lcd{clock, flags};
    Led led;

    // Every model whose state a snapshot holds, the clock first: the models give their
    // pending events back to it on restore.
    using Models = ModelList<Board, &Board::clock, &Board::flags, &Board::syscon, &Board::iocon,
                             &Board::gpio, &Board::pins, &Board::scs, &Board::i2c, &Board::ssp,
                             &Board::eeprom, &Board::lcd, &Board::led>;
    // The models' States, as plain values. Only events that a model scheduled can be
    // kept: restore() throws for one a test put on the clock.
    using Snapshot = Models::Snapshot;
    Snapshot save() const { return Models::save(*this); }
    void restore(const Snapshot& s);

    // Raised by a model that pends an exception (SysTick: 15). The virtual board takes
    // the exception on the emulated core; a host test may call the handler itself.
    std::function<void(int exception)> raise_exception;

private:
    // SSP0's frames as the LCD sees them at the pins its clock and data lines hang on.
    class LcdLink : public SpiSlave {
    public:
        explicit LcdLink(Board& b) : b_(b) {}
        std::optional<std::uint16_t> on_frame(const SpiFrame& frame) override;

    private:
        Board& b_;
    };
    void pin_touched(int pin);

    LcdLink lcd_link_{*this};
};

}  // namespace sim
