// The fast-forward's bookkeeping (the machine's side is in fast_forward.cpp): the idle
// loop the core is parked in, the pass of a wait loop being recorded, what each loop head
// has shown so far, and the arithmetic that accounts many passes at once: the recognition
// of a counting loop's shape, the number of passes it has left, and the trace hash over n
// passes of a recorded one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/clock.hpp"
#include "vboard/core/image.hpp"
#include "vboard/core/timing.hpp"
#include "vboard/core/trace.hpp"

namespace emu {

class FastForward {
public:
    // What a snapshot keeps: the branch to itself the core sits in.
    struct State {
        bool parked = false;  // in thread mode on a branch to itself
        std::uint32_t parked_pc = 0;
        std::optional<sim::Cycles> first_parked;
        std::uint64_t parked_remainder = 0;  // model cycles into the next pass of the park
        bool operator==(const State&) const = default;
    };
    State s;

    static constexpr int kRegs = 19;
    using RegSnapshot = std::array<std::uint32_t, kRegs>;
    // Registers by their place in a snapshot: r0 to r12, SP, LR, xPSR, PRIMASK, BASEPRI,
    // CONTROL, one bit each.
    using RegMask = std::uint32_t;
    static constexpr RegMask kAllRegs = (1u << kRegs) - 1;
    static constexpr RegMask kXpsr = 1u << 15;
    // What the instruction may write (more rather than less: all of them for one not
    // known here). The PC is not among them.
    static RegMask written_by(std::uint16_t hw1, std::uint16_t hw2);
    // The same for the block [addr, addr + size).
    template <class Fetch>
    static RegMask written_in(const Fetch& fetch, std::uint32_t addr, std::uint32_t size) {
        RegMask m = 0;
        for (std::uint32_t p = addr; p < addr + size;) {
            const std::uint16_t hw = fetch(p);
            m |= written_by(hw, wide(hw) ? fetch(p + 2) : 0);
            p += wide(hw) ? 4 : 2;
        }
        return m;
    }
    struct Step {  // one block of a recorded loop iteration
        BlockCost cost;
        std::uint32_t addr;
        bool taken;           // entered by a taken branch
        std::uint16_t reads;  // its register reads, in order in reads
    };
    struct Read {
        std::uint32_t pos;  // accesses before it in its block
        std::uint32_t addr;
        std::uint32_t value;
    };
    struct Head {
        std::uint8_t fails = 0;
        std::uint8_t wait = 0;  // taken entries still to let pass before the next try
        std::uint8_t kind = 0;  // 0 not looked at, 1 a block like any other, 2 a counting loop
    };
    static constexpr std::uint8_t kPlain = 1, kCounting = 2;

    // STR Rt,[SP,#i]; LDR Rt,[SP,#i]; CMP Rt,(Rb | #imm); B<cc> X   (the head, ending the block)
    // X: LDR Rt,[SP,#i]; ADDS Rt,#1; B head
    struct CounterLoop {
        unsigned rt = 0;
        int rb = -1;  // -1: the bound is imm
        std::uint32_t imm = 0;
        std::uint8_t cond = 0;
        std::uint32_t sp_offset = 0;
        std::uint32_t x = 0;
    };
    // The loop at flash address h, its code read by fetch(address), has that shape.
    template <class Fetch>
    static bool counter_shape(const Fetch& fetch, std::uint32_t h, CounterLoop& l);
    // Passes that continue on: while the counter v meets the condition against the bound
    // (~0: no end).
    static std::uint64_t passes_left(std::uint8_t cond, std::uint32_t v, std::uint32_t b);
    // Condition codes a counting-up loop continues on.
    enum : std::uint8_t { kNe = 0x1, kLo = 0x3, kLs = 0x9, kLt = 0xB, kLe = 0xD };

    // The trace hash over one pass, as a map of the hash h and the pass's start time T:
    // h -> a*h + b*T + c, with T moving on by `per` from pass to pass. Maps of this kind
    // compose, so n passes are log n compositions.
    struct PassMap {
        std::uint64_t a = 1, b = 0, c = 0, per = 0;
        // One register access at t into the pass: mix(T + t), mix(addr << 1), mix(value).
        void add_read(sim::Cycles t, std::uint32_t addr, std::uint32_t value);
        std::uint64_t apply(std::uint64_t h, sim::Cycles t0) const {
            return trace_mod((unsigned __int128)a * h +
                             (unsigned __int128)b * (t0 % kTraceModulus) + c);
        }
    };
    static PassMap compose(const PassMap& x, const PassMap& y);  // x after y
    static PassMap power(PassMap m, std::uint64_t n);

    // The recorded pass did more than wait: try its head less often.
    void fail() {
        recording = false;
        Head& h = heads[head >> 1];
        if (h.fails < 8) ++h.fails;
        h.wait = std::uint8_t((1u << h.fails) - 1);
    }
    // A register read of the pass; not ok when it was no quiet one.
    void read(std::uint32_t pos, std::uint32_t addr, std::uint32_t value, bool ok) {
        if (!ok) {
            dirty = true;
            return;
        }
        reads.push_back(Read{pos, addr, value});
        ++steps.back().reads;
    }
    // Power-up: every head unseen.
    void forget() {
        std::fill(heads.begin(), heads.end(), Head{});
        skipped = 0;
    }

    bool enabled = true;
    bool active = true;  // enabled, and every SRAM store passes the machine's hook
    bool recording = false;
    bool dirty = false;  // the iteration recorded so far changed something
    // The pass being recorded started from a snapshot of `mask`: a first pass that came
    // back clean, which gave the registers it writes.
    bool armed = false;
    std::uint32_t head = 0;
    RegMask mask = 0;
    RegSnapshot regs{};
    std::vector<Step> steps;
    std::vector<Read> reads;
    std::vector<Head> heads = std::vector<Head>(kFlashSize / 2);
    std::uint64_t skipped = 0;  // instructions accounted without running them
};

template <class Fetch>
bool FastForward::counter_shape(const Fetch& fetch, std::uint32_t h, CounterLoop& l) {
    auto sext = [](std::uint32_t v, int bits) {
        const std::uint32_t m = 1u << (bits - 1);
        return std::int32_t((v ^ m) - m);
    };
    if (h + 8 > kFlashSize) return false;
    const std::uint16_t str = fetch(h), ldr = fetch(h + 2), cmp = fetch(h + 4), bcc = fetch(h + 6);
    if ((str & 0xF800) != 0x9000) return false;
    l.rt = (str >> 8) & 7u;
    l.sp_offset = (str & 0xFFu) * 4;
    if (ldr != (0x9800 | (str & 0x7FF))) return false;
    if ((cmp & 0xFFC0) == 0x4280 && (cmp & 7u) == l.rt && ((cmp >> 3) & 7u) != l.rt) {
        l.rb = (cmp >> 3) & 7;
    } else if ((cmp & 0xF800) == 0x2800 && ((cmp >> 8) & 7u) == l.rt) {
        l.imm = cmp & 0xFFu;
    } else {
        return false;
    }
    if ((bcc & 0xF000) != 0xD000) return false;
    l.cond = (bcc >> 8) & 0xF;
    if (l.cond != kNe && l.cond != kLo && l.cond != kLs && l.cond != kLt && l.cond != kLe) {
        return false;
    }
    l.x = std::uint32_t(std::int32_t(h + 10) + 2 * sext(bcc & 0xFFu, 8));
    if (l.x + 6 > kFlashSize || l.x == h) return false;
    const std::uint16_t b = fetch(l.x + 4);
    return fetch(l.x) == ldr && fetch(l.x + 2) == (0x3000 | l.rt << 8 | 1) &&
           (b & 0xF800) == 0xE000 &&
           std::uint32_t(std::int32_t(l.x + 8) + 2 * sext(b & 0x7FFu, 11)) == h;
}

}  // namespace emu
