#include "chip/systick.hpp"

#include "chip/mmio.hpp"
#include "chip/nvic-irq.hpp"
#include "chip/regs/scs.hpp"

FW_BEGIN

// ENABLE, TICKINT, CLKSOURCE = core clock.
constexpr std::uint32_t kCsrRun = 0x7;
// A period is reload + 1 core clocks: 72000 at 72 MHz, one millisecond.
constexpr std::uint32_t kReload = 71999;
constexpr std::int32_t kSysTickException = 15;

// Written only by the handler; the main flow reads it with single 32-bit loads. The virtual
// board reads it by name (app/board-symbols.hpp).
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

// Vector word 15. On the host it is a pointer in a section nothing reads.
namespace word15 {
using handler = void (*)();
[[gnu::used, gnu::section(".irq_vector.15")]] constinit const handler __irq_vector =
    systick_interrupt;
}  // namespace word15

FW_END
