#include "chip/nvic-irq.hpp"

#include "chip/mmio.hpp"
#include "chip/regs/scs.hpp"

FW_BEGIN

constexpr std::uint32_t MEMFAULTENA = 1u << 16;
constexpr std::uint32_t BUSFAULTENA = 1u << 17;
constexpr std::uint32_t USGFAULTENA = 1u << 18;
constexpr std::uint32_t TICKINT = 1u << 1;

// Exception numbers end at 511, whose enable is in ISER15, the last set-enable word. A
// higher number has no enable bit, and from 528 on its computed word would land past the
// set-enable block, on reserved space or on the clear-enable words: such numbers are
// ignored. Set-enable bits the chip does not implement ignore writes.
constexpr std::int32_t kLastException = 511;

static std::uint8_t irq_is_internal(std::int32_t n) { return n <= 15 ? 1 : 0; }

static void irq_enable_internal(std::int32_t n) {
    switch (n) {
        case 4:
            mmio_or(scs::SHCSR, MEMFAULTENA);
            break;
        case 5:
            mmio_or(scs::SHCSR, BUSFAULTENA);
            break;
        case 6:
            mmio_or(scs::SHCSR, USGFAULTENA);
            break;
        // The counter's wrap to zero pends SysTick; the counter itself is not started here.
        case 15:
            mmio_or(scs::SYST_CSR, TICKINT);
            break;
        default:
            break;  // always enabled, or no exception at all
    }
}

static std::int32_t irq_reg_offset(std::int32_t n) { return ((n - 16) / 32) * 4; }

static std::int32_t irq_bit_offset(std::int32_t n) { return (n - 16) % 32; }

void irq_enable(std::int32_t n) {
    if (irq_is_internal(n)) {
        irq_enable_internal(n);
        return;
    }
    if (n > kLastException) return;
    // Set-enable ignores zero bits: a plain store leaves every other interrupt as it was.
    mmio_write(scs::ISER0 + static_cast<std::uint32_t>(irq_reg_offset(n)),
               std::uint32_t{1} << irq_bit_offset(n));
}

FW_END
