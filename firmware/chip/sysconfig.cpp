#include "chip/sysconfig.hpp"

#include "chip/mmio.hpp"
#include "chip/regs/syscon.hpp"

FW_BEGIN

void sysconfig_clk_en(std::uint8_t bit) { mmio_set_bit(syscon::SYSAHBCLKCTRL, bit, 1); }

// A reset bit at 0 holds its block in reset; the pulse asserts and releases it at once.
void sysconfig_peripheral_reset(std::uint8_t bit) {
    mmio_set_bit(syscon::PRESETCTRL, bit, 0);
    mmio_set_bit(syscon::PRESETCTRL, bit, 1);
}

// 0 stops the SSP clock; n divides the main clock by n.
void sysconfig_spi_clk_div(std::uint32_t div) { mmio_write(syscon::SSPCLKDIV, div); }

FW_END
