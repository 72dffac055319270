#include "chip/cpu.hpp"

#include <cstdint>

#include "chip/mmio.hpp"
#include "chip/regs/syscon.hpp"
#include "chip/sysconfig.hpp"

FW_BEGIN

// PDRUNCFG: 1 powers a block down.
constexpr std::uint32_t SYSOSC_PD = 1u << 5;
constexpr std::uint32_t SYSPLL_PD = 1u << 7;

// MSEL = 5 (M = 6), PSEL = 1 (P = 2): 12 MHz x 6 = 72 MHz, FCCO = 2 x 2 x 72 = 288 MHz.
constexpr std::uint32_t kPllSetting = 0x25;
constexpr std::uint32_t kPllInSysosc = 1;
constexpr std::uint32_t kMainFromPllOut = 3;

// Upper bound on the reads of one status poll. An update-enable bit reads back at once
// and the PLL locks within a fraction of a millisecond; at four or more cycles a read,
// this many take over 20 ms even at the 12 MHz reset clock, so a poll that runs out
// means the bit is never coming.
constexpr std::uint32_t kPollLimit = 0x10000;

static std::uint8_t inited;
static bool pll_locked;

// True once bit 0 of reg reads 1, false if it never does within the bound.
static bool poll_bit0(std::uint32_t reg) {
    for (std::uint32_t n = 0; n < kPollLimit; n++) {
        if (mmio_read(reg) & 1u) return true;
    }
    return false;
}

static void osc_sel() {
    mmio_and(syscon::PDRUNCFG, ~SYSOSC_PD);
    mmio_write(syscon::SYSOSCCTRL, 0);  // crystal, not bypassed; 1 to 20 MHz range
    // Let the crystal oscillator settle. The counter is volatile so the loop really runs.
    volatile std::int32_t i = 0;
    while (i <= 199) {
        i = i + 1;
    }
}

static void pll_config() {
    mmio_write(syscon::SYSPLLCLKSEL, kPllInSysosc);
    // A new clock source takes effect on a 0 to 1 edge of the update enable.
    mmio_write(syscon::SYSPLLCLKUEN, 1);
    mmio_write(syscon::SYSPLLCLKUEN, 0);
    mmio_write(syscon::SYSPLLCLKUEN, 1);
    poll_bit0(syscon::SYSPLLCLKUEN);
    // The PLL is changed only while powered down.
    mmio_or(syscon::PDRUNCFG, SYSPLL_PD);
    mmio_write(syscon::SYSPLLCTRL, kPllSetting);
    mmio_and(syscon::PDRUNCFG, ~SYSPLL_PD);
    pll_locked = poll_bit0(syscon::SYSPLLSTAT);
}

static void mainclk_sel() {
    mmio_write(syscon::MAINCLKSEL, kMainFromPllOut);
    mmio_write(syscon::MAINCLKUEN, 1);
    mmio_write(syscon::MAINCLKUEN, 0);
    mmio_write(syscon::MAINCLKUEN, 1);
    poll_bit0(syscon::MAINCLKUEN);
}

static void clock_config() {
    sysconfig_clk_en(16);  // IOCON
    sysconfig_clk_en(6);   // GPIO
    sysconfig_clk_en(1);   // ROM
    sysconfig_clk_en(2);   // RAM
    sysconfig_clk_en(3);   // FLASHREG
    sysconfig_clk_en(4);   // FLASHARRAY
    mmio_write(syscon::SYSAHBCLKDIV, 1);
    mmio_write(syscon::SYSTICKCLKDIV, 1);
    mmio_write(syscon::UARTCLKDIV, 1);
}

// Runs once: a second run would power the PLL down while the core runs from it.
// Should the PLL never lock, the core stays on the 12 MHz IRC: every wait then lasts
// longer and every bus runs slower than planned, never faster, and the board still works.
void cpu_init() {
    if (inited) return;
    inited = 1;
    osc_sel();
    pll_config();
    if (pll_locked) mainclk_sel();
    clock_config();
}

FW_END
