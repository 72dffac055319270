// The Cortex-M3's exceptions as far as Unicorn leaves them to us: which are pending and
// which one is active, the order they are taken in, and the frame stacked on entry and
// unstacked on return. Only thread mode on the main stack is preempted: a handler runs to
// its return before the next pending exception is taken.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace emu {

inline constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
inline constexpr std::uint32_t kXpsrThumb = 1u << 24;
inline constexpr std::uint32_t kXpsrStackAligned = 1u << 9;  // frame was padded to 8 bytes
inline constexpr std::uint32_t kXpsrItMask = 0x0600FC00;     // ICI/IT bits 26:25 and 15:10
inline constexpr std::uint32_t kXpsrFlags = 0xF8000000;      // N Z C V Q

class Exceptions {
public:
    struct State {
        int handler = 0;            // IPSR: 0 in thread mode
        std::uint64_t pending = 0;  // one bit each
        std::vector<std::uint64_t> taken = std::vector<std::uint64_t>(64);  // entries, by number
        std::uint64_t it_deferrals = 0;  // times a due exception waited for an IT block's end
        bool operator==(const State&) const = default;
    };
    State s;
    bool return_due = false;  // the core branched to EXC_RETURN: unstack before running on
    // DHCSR's C_MASKINTS, set by a debugger: PendSV, SysTick and the interrupts wait,
    // pending. Not the board's state: the debugger's.
    bool masked = false;

    // Numbers outside 1..63 are no exception the core can take.
    void pend(int n) {
        if (n > 0 && n < 64) s.pending |= 1ull << n;
    }
    // In thread mode with one pending: the core takes it before its next instruction.
    bool due() const { return takeable() != 0 && s.handler == 0; }
    // The one taken next: the lowest number (every exception here has its default
    // priority, and the lower number wins a tie).
    int next() const { return std::countr_zero(takeable()); }
    std::uint64_t takeable() const { return masked ? s.pending & kUnmaskable : s.pending; }
    static constexpr std::uint64_t kUnmaskable = (1ull << 14) - 1;  // below PendSV
    std::uint64_t taken(int n) const { return n >= 0 && n < 64 ? s.taken[std::size_t(n)] : 0; }

    // The frame of an entry from thread mode: where it goes on the stack, its eight words
    // (r0-r3, r12, lr, the return address, xPSR with the padding noted) and the xPSR the
    // handler starts with.
    struct Frame {
        std::uint32_t sp = 0;
        std::array<std::uint32_t, 8> words{};
        std::uint32_t xpsr = 0;
    };
    static Frame entry_frame(int n, std::uint32_t sp, const std::array<std::uint32_t, 6>& regs,
                             std::uint32_t pc, std::uint32_t xpsr) {
        const bool pad = (sp & 4) != 0;
        Frame f;
        f.sp = (sp - 32) & ~7u;
        f.words = {
            regs[0], regs[1],
            regs[2], regs[3],
            regs[4], regs[5],
            pc,      (xpsr & ~kXpsrStackAligned) | kXpsrThumb | (pad ? kXpsrStackAligned : 0)};
        f.xpsr = (xpsr & kXpsrFlags) | kXpsrThumb | std::uint32_t(n);
        return f;
    }
    // The stack pointer after unstacking the frame at sp, and the xPSR restored from it.
    static std::uint32_t sp_after_return(std::uint32_t sp, std::uint32_t stacked_xpsr) {
        return sp + 32 + ((stacked_xpsr & kXpsrStackAligned) ? 4 : 0);
    }
    static std::uint32_t xpsr_after_return(std::uint32_t stacked_xpsr) {
        return (stacked_xpsr & ~kXpsrStackAligned) | kXpsrThumb;
    }

    void entered(int n) {
        s.handler = n;
        s.pending &= ~(1ull << n);
        ++s.taken[std::size_t(n)];
    }
    void returned(std::uint32_t stacked_xpsr) { s.handler = int(stacked_xpsr & 0x1FF); }
};

}  // namespace emu
