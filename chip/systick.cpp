#include "chip/systick.hpp"

#include "chip/mmio.hpp"
#include "chip/nvic-irq.hpp"

FW_BEGIN

namespace scs {
constexpr std::uint32_t SYST_CSR = 0xE000E010;
constexpr std::uint32_t SYST_RVR = 0xE000E014;
constexpr std::uint32_t SYST_CVR = 0xE000E018;
}  // namespace scs

// ENABLE, TICKINT, CLKSOURCE = core clock.
constexpr std::uint32_t kCsrRun = 0x7;
// A period is reload + 1 core clocks: 72000 at 72 MHz, one millisecond.
constexpr std::uint32_t kReload = 71999;
constexpr std::int32_t kSysTickException = 15;

// Written only by the handler; the main flow reads it with single 32-bit loads.
static volatile std::uint32_t count;
static std::uint8_t inited;

void systick_init() {
    if (inited) return;
    irq_enable(kSysTickException);
    mmio_write(scs::SYST_RVR, kReload);
    mmio_write(scs::SYST_CVR, 0);  // any write clears the current value
    mmio_write(scs::SYST_CSR, kCsrRun);
    inited = 1;
}

std::uint32_t systick_get_ticks() { return count; }

void systick_interrupt() { count = count + 1; }

FW_END

#if !FW_HOST
namespace word15 {
[[gnu::used, gnu::section(".irq_vector.15")]] constinit void (*const __irq_vector)() =
    systick_interrupt;
}
#endif
