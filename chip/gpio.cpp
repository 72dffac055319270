#include "chip/gpio.hpp"

#include "chip/ioconfig.hpp"
#include "chip/mmio.hpp"

FW_BEGIN

namespace syscon {
constexpr std::uint32_t SYSAHBCLKCTRL = 0x40048080;
}
namespace iocon {
constexpr std::uint32_t BASE = 0x40044000;
}
namespace gpio {
constexpr std::uint32_t PORT_STRIDE = 0x10000;
// DATA through the address whose mask bits 13:2 are all set: every bit of the port.
constexpr std::uint32_t GPIO0DATA = 0x50003FFC;
constexpr std::uint32_t GPIO0DIR = 0x50008000;
}  // namespace gpio

constexpr std::uint32_t kGpioClock = 1u << 6;
constexpr std::uint8_t kNoRegister = 0xFF;
constexpr std::int32_t kPorts = 4;
constexpr std::int32_t kBitsPerPort = 12;

// Offset of each pin's IOCON register from the IOCON base, indexed port * 12 + bit.
// PIO3_4 and PIO3_5 have registers, but the table leaves them unmapped.
static constexpr std::uint8_t iocon_map[kPorts * kBitsPerPort] = {
    0x0C, 0x10, 0x1C, 0x2C, 0x30, 0x34, 0x4C, 0x50, 0x60, 0x64, 0x68, 0x74,  // port 0
    0x78, 0x7C, 0x80, 0x90, 0x94, 0xA0, 0xA4, 0xA8, 0x14, 0x38, 0x6C, 0x98,  // port 1
    0x08, 0x28, 0x5C, 0x8C, 0x40, 0x44, 0x00, 0x20, 0x24, 0x54, 0x58, 0x70,  // port 2
    0x84, 0x88, 0x9C, 0xAC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // port 3
};

static std::int32_t port_of(std::int32_t pin) { return (pin >> 4) & 0xF; }
static std::int32_t bit_of(std::int32_t pin) { return pin & 0xF; }

// The chip has ports 0 to 3 with bits 0 to 11. Any other number names no pin, and every
// operation leaves it alone rather than touch a neighbour's table entry or a block that
// is not there.
static bool is_pin(std::int32_t pin) {
    return port_of(pin) < kPorts && bit_of(pin) < kBitsPerPort;
}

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
