#include "chip/gpio.hpp"

#include "chip/ioconfig.hpp"
#include "chip/mmio.hpp"
#include "chip/regs/gpio.hpp"
#include "chip/regs/iocon.hpp"
#include "chip/regs/syscon.hpp"

FW_BEGIN

constexpr std::uint32_t kGpioClock = 1u << 6;
constexpr std::uint8_t kNoRegister = 0xFF;
constexpr std::int32_t kPorts = 4;
constexpr std::int32_t kBitsPerPort = 12;

static constexpr std::uint8_t at(std::uint32_t reg) {
    return static_cast<std::uint8_t>(reg - iocon::BASE);
}

// Offset of each pin's IOCON register from the IOCON base, indexed port * 12 + bit.
// PIO3_4 and PIO3_5 have registers, but the table leaves them unmapped. Laid out by hand,
// one port in three lines.
// clang-format off
static constexpr std::uint8_t iocon_map[kPorts * kBitsPerPort] = {
    // port 0
    at(iocon::RESET_PIO0_0), at(iocon::PIO0_1), at(iocon::PIO0_2), at(iocon::PIO0_3),
    at(iocon::PIO0_4), at(iocon::PIO0_5), at(iocon::PIO0_6), at(iocon::PIO0_7),
    at(iocon::PIO0_8), at(iocon::PIO0_9), at(iocon::SWCLK_PIO0_10), at(iocon::R_PIO0_11),
    // port 1
    at(iocon::R_PIO1_0), at(iocon::R_PIO1_1), at(iocon::R_PIO1_2), at(iocon::SWDIO_PIO1_3),
    at(iocon::PIO1_4), at(iocon::PIO1_5), at(iocon::PIO1_6), at(iocon::PIO1_7),
    at(iocon::PIO1_8), at(iocon::PIO1_9), at(iocon::PIO1_10), at(iocon::PIO1_11),
    // port 2
    at(iocon::PIO2_0), at(iocon::PIO2_1), at(iocon::PIO2_2), at(iocon::PIO2_3),
    at(iocon::PIO2_4), at(iocon::PIO2_5), at(iocon::PIO2_6), at(iocon::PIO2_7),
    at(iocon::PIO2_8), at(iocon::PIO2_9), at(iocon::PIO2_10), at(iocon::PIO2_11),
    // port 3
    at(iocon::PIO3_0), at(iocon::PIO3_1), at(iocon::PIO3_2), at(iocon::PIO3_3),
    kNoRegister, kNoRegister, kNoRegister, kNoRegister,
    kNoRegister, kNoRegister, kNoRegister, kNoRegister,
};
// clang-format on

static std::int32_t port_of(std::int32_t pin) { return (pin >> 4) & 0xF; }
static std::int32_t bit_of(std::int32_t pin) { return pin & 0xF; }

// The chip has ports 0 to 3 with bits 0 to 11. Any other number names no pin, and every
// operation leaves it alone rather than touch a neighbour's table entry or a block that
// is not there.
static bool is_pin(std::int32_t pin) { return port_of(pin) < kPorts && bit_of(pin) < kBitsPerPort; }

void gpio_init() { mmio_or(syscon::SYSAHBCLKCTRL, kGpioClock); }

void gpio_enable_pin(std::int32_t pin) {
    if (!is_pin(pin)) return;
    const std::uint8_t offset = iocon_map[port_of(pin) * kBitsPerPort + bit_of(pin)];
    if (offset == kNoRegister) return;
    ioconfig_gpio_enable(iocon::BASE + offset);
}

void gpio_direction_output(std::int32_t pin, std::uint8_t value) { gpio_set_pin(pin, value); }

// The level goes out before the direction, so a pin that turns into an output drives the
// new level from its first moment.
void gpio_set_pin(std::int32_t pin, std::uint8_t value) {
    if (!is_pin(pin)) return;
    const std::uint32_t port = static_cast<std::uint32_t>(port_of(pin)) * gpio::PORT_STRIDE;
    const std::uint32_t bit = static_cast<std::uint32_t>(bit_of(pin));
    mmio_set_bit(gpio::GPIO0DATA + port, bit, value);
    mmio_set_bit(gpio::GPIO0DIR + port, bit, 1);
}

FW_END
