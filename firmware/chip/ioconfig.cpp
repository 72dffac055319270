#include "chip/ioconfig.hpp"

#include "chip/mmio.hpp"
#include "chip/regs/iocon.hpp"

FW_BEGIN

// FUNC, bits 2:0, selects the pin's function; the other bits are left as they are.
static void set_func(std::uint32_t reg, std::uint32_t func) { mmio_set_bits(reg, 0x7, 0, func); }

// On these pins FUNC 0 is reset, debug or reserved, so GPIO is FUNC 1; elsewhere it is 0.
static bool gpio_is_func1(std::uint32_t reg) {
    switch (reg) {
        case iocon::RESET_PIO0_0:
        case iocon::SWCLK_PIO0_10:
        case iocon::R_PIO0_11:
        case iocon::R_PIO1_0:
        case iocon::R_PIO1_1:
        case iocon::R_PIO1_2:
        case iocon::SWDIO_PIO1_3:
            return true;
        default:
            return false;
    }
}

void ioconfig_gpio_enable(std::uint32_t reg) { set_func(reg, gpio_is_func1(reg) ? 1 : 0); }

void ioconfig_spi_en() {
    set_func(iocon::PIO0_8, 1);         // MISO0
    set_func(iocon::PIO0_9, 1);         // MOSI0
    set_func(iocon::SWCLK_PIO0_10, 2);  // SCK0
    mmio_write(iocon::SCK_LOC, 0);      // SCK0 on the SWCLK/PIO0_10 pin
}

// The I2C mode bits stay as they are.
void ioconfig_i2c_en() {
    set_func(iocon::PIO0_4, 1);  // SCL
    set_func(iocon::PIO0_5, 1);  // SDA
}

FW_END
