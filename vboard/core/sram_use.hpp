// What the core's stores did to SRAM since power-up, beyond the bytes themselves: how
// deep the stack went and, when asked for, which bytes were ever written. The machine
// keeps it from the stores it already takes one by one (SRAM is read-only to Unicorn),
// so the stack's depth costs a compare a store and no paint.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vboard/core/image.hpp"

namespace emu {

// Stores under the floor are told from the stack's only once the stack has come this close
// to it: most of them are of statics, and telling costs a read of SP.
inline constexpr std::uint32_t kNearFloor = 1024;

struct SramUse {
    std::optional<std::uint64_t> seed;  // the power-up contents' seed; none: zeros
    std::uint32_t low = kSramSize;      // offset of the lowest store at or above the floor
    std::uint32_t deeper = 0;           // bytes deep of the stack's deepest store under the floor
    bool near_floor = false;  // an exception entry found SP within kNearFloor of the floor
    // --check-uninit: a bit a byte, set by every store; empty while the check is off.
    std::vector<std::uint8_t> written;
    bool operator==(const SramUse&) const = default;

    void mark(std::uint32_t off, std::uint32_t n) {
        for (std::uint32_t i = off; i < off + n && i < kSramSize; ++i) {
            written[i >> 3] = static_cast<std::uint8_t>(written[i >> 3] | 1u << (i & 7));
        }
    }
    // The first byte of [off, off + n) never written, if any.
    std::optional<std::uint32_t> unwritten(std::uint32_t off, std::uint32_t n) const {
        for (std::uint32_t i = off; i < off + n && i < kSramSize; ++i) {
            if (((written[i >> 3] >> (i & 7)) & 1u) == 0) return i;
        }
        return std::nullopt;
    }
};

}  // namespace emu
