// The register seam: every access to a memory-mapped register goes through these six
// helpers. On the target each access is one 32-bit volatile load or store; on the host
// the same calls reach the register file of the board model in sim/.
//
// The helpers have internal linkage, so every driver that includes this header gets its
// own private copy.
#pragma once

#include <cstdint>

#include "fw.hpp"

#if FW_HOST
namespace sim {
std::uint32_t mmio_load(std::uint32_t addr);
void mmio_store(std::uint32_t addr, std::uint32_t value);
}  // namespace sim
#endif

FW_BEGIN

[[gnu::always_inline, maybe_unused]] static inline void mmio_write(std::uint32_t reg,
                                                                   std::uint32_t value) {
#if FW_HOST
    sim::mmio_store(reg, value);
#else
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a register is an address, nothing to optimise
    *reinterpret_cast<volatile std::uint32_t*>(reg) = value;
#endif
}

[[gnu::always_inline, maybe_unused]] static inline std::uint32_t mmio_read(std::uint32_t reg) {
#if FW_HOST
    return sim::mmio_load(reg);
#else
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a register is an address, nothing to optimise
    return *reinterpret_cast<volatile std::uint32_t*>(reg);
#endif
}

// The read-modify-writes always store, even an unchanged value, and are not atomic.
[[gnu::always_inline, maybe_unused]] static inline void mmio_or(std::uint32_t reg,
                                                                std::uint32_t bits) {
    mmio_write(reg, mmio_read(reg) | bits);
}

[[gnu::always_inline, maybe_unused]] static inline void mmio_and(std::uint32_t reg,
                                                                 std::uint32_t mask) {
    mmio_write(reg, mmio_read(reg) & mask);
}

// Bit numbers 32 to 255 give an empty mask: the register is rewritten unchanged.
[[gnu::always_inline, maybe_unused]] static inline void mmio_set_bit(std::uint32_t reg,
                                                                     std::uint32_t bit,
                                                                     std::uint8_t on) {
    const std::uint32_t mask = bit < 32 ? (std::uint32_t{1} << bit) : 0;
    if (on) {
        mmio_or(reg, mask);
    } else {
        mmio_and(reg, ~mask);
    }
}

// Replaces the field (mask << shift) with (value & mask); the other bits keep what was read.
[[gnu::always_inline, maybe_unused]] static inline void mmio_set_bits(std::uint32_t reg,
                                                                      std::uint32_t mask,
                                                                      std::uint32_t shift,
                                                                      std::uint32_t value) {
    std::uint32_t v = mmio_read(reg);
    v &= ~(mask << shift);
    v |= (value & mask) << shift;
    mmio_write(reg, v);
}

FW_END
