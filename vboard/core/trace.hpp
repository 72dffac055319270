// The trace hash's arithmetic: h * kTraceBase + v, modulo 2^61 - 1.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr std::uint64_t kTraceModulus = (1ull << 61) - 1;
inline constexpr std::uint64_t kTraceBase = 0x100000001b3ull;
inline constexpr std::uint64_t kTraceSeed = 0xcbf29ce484222325ull % kTraceModulus;
inline std::uint64_t trace_mod(unsigned __int128 x) {
    std::uint64_t r = std::uint64_t(x & kTraceModulus) + std::uint64_t(x >> 61);
    r = (r & kTraceModulus) + (r >> 61);
    return r >= kTraceModulus ? r - kTraceModulus : r;
}
inline std::uint64_t trace_mul(std::uint64_t a, std::uint64_t b) {
    return trace_mod((unsigned __int128)a * b);
}
inline std::uint64_t trace_mix(std::uint64_t h, std::uint64_t v) {
    return trace_mod((unsigned __int128)h * kTraceBase + (v % kTraceModulus));
}
inline constexpr std::uint64_t kTraceBase2 =
    std::uint64_t((unsigned __int128)kTraceBase * kTraceBase % kTraceModulus);
inline constexpr std::uint64_t kTraceBase3 =
    std::uint64_t((unsigned __int128)kTraceBase2 * kTraceBase % kTraceModulus);
// trace_mix of a, then b, then c, with one reduction: h B^3 + a B^2 + b B + c. Each term is
// below 2^123 with b and c below 2^61, so the sum stays within what trace_mod folds. The
// fold of a keeps its residue and leaves it below 2^62, without a division.
inline std::uint64_t trace_mix3(std::uint64_t h, std::uint64_t a, std::uint64_t b,
                                std::uint64_t c) {
    const std::uint64_t a_fold = (a & kTraceModulus) + (a >> 61);
    return trace_mod((unsigned __int128)h * kTraceBase3 + (unsigned __int128)a_fold * kTraceBase2 +
                     (unsigned __int128)b * kTraceBase + c);
}

}  // namespace emu
