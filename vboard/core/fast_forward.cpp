// Fast-forward of loops that only wait, exact to the instruction, the cycle and the hash.
//
// A wait loop: a taken branch reaches a block (the head); one pass from the head back to
// it is recorded, block by block, with its register reads. When that pass wrote no
// register, read only quiet ones (see sim::Block::quiet), stored into SRAM only what was
// there already, crossed no model event, and left the core's registers as they were at
// the head, the core is at a fixed point: every further pass does the same until a model
// event changes what a read returns or pends an exception. Those passes are then
// accounted without running them: their cycles and instructions, each read mixed into the
// trace hash at the time it would have had, up to the pass that would see the event,
// which runs on the core. The status polls of SSP0 and I2C and the loops that wait for
// the SysTick handler to move the tick count are of this kind.
//
// A counting loop (the LED's blink unit: a counter in SRAM stored, loaded, compared with
// a bound and incremented, with no register access) is no fixed point; its shape is
// recognised from the code and its passes up to the next event are done in closed form:
// the counter, its SRAM word and the flags as the last pass leaves them.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "vboard/core/machine.hpp"

namespace emu {

namespace {

constexpr std::size_t kMaxSteps = 64;  // a wait loop is a few blocks

constexpr int kSnapshotRegs[] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL,
};

std::int32_t sext(std::uint32_t v, int bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return std::int32_t((v ^ m) - m);
}

// Condition codes a counting-up loop continues on: LT, LO, LE, LS, NE.
enum : std::uint8_t { kNe = 0x1, kLo = 0x3, kLs = 0x9, kLt = 0xB, kLe = 0xD };

}  // namespace

// STR Rt,[SP,#i]; LDR Rt,[SP,#i]; CMP Rt,(Rb | #imm); B<cc> X   (the head, ending the block)
// X: LDR Rt,[SP,#i]; ADDS Rt,#1; B head
struct Machine::CounterLoop {
    unsigned rt = 0;
    int rb = -1;  // -1: the bound is imm
    std::uint32_t imm = 0;
    std::uint8_t cond = 0;
    std::uint32_t sp_offset = 0;
    std::uint32_t x = 0;
};

void Machine::set_fast_forward(bool on) {
    ff_enabled_ = on;
    ff_recording_ = false;
    update_ff_active();
}

void Machine::ff_snapshot(RegSnapshot& r) const {
    static_assert(std::size(kSnapshotRegs) == std::size_t(kFfRegs));
    int regs[kFfRegs];
    void* vals[kFfRegs];
    for (int i = 0; i < kFfRegs; ++i) {
        regs[i] = kSnapshotRegs[i];
        vals[i] = &r[std::size_t(i)];
    }
    uc_reg_read_batch(uc_, regs, vals, kFfRegs);
}

// The pass recorded did more than wait: try this head less often.
void Machine::ff_fail() {
    ff_recording_ = false;
    FfHead& h = ff_heads_[ff_head_ >> 1];
    if (h.fails < 8) ++h.fails;
    h.wait = std::uint8_t((1u << h.fails) - 1);
}

void Machine::ff_read(std::uint32_t pos, std::uint32_t addr, std::uint32_t value, bool ok) {
    if (!ok) {
        ff_dirty_ = true;
        return;
    }
    ff_reads_.push_back(FfRead{pos, addr, value});
    ++ff_steps_.back().reads;
}

// Called for a flash block about to run with nothing due: on a taken branch when no pass is
// being recorded, for every block while one is.
void Machine::ff_block(std::uint32_t addr, const BlockCost& c, bool taken) {
    if (ff_recording_) {
        const bool back = !ff_dirty_ && taken && addr == ff_head_;
        if (back || ff_dirty_ || ff_steps_.size() == kMaxSteps) {
            RegSnapshot now{};
            if (back) ff_snapshot(now);
            if (back && now == ff_regs_) {
                ff_replay();
                ff_recording_ = false;
                ff_heads_[addr >> 1] = FfHead{0, 0, 1};
                return;
            }
            ff_fail();  // it changed something, ran too long or came back changed
            return;
        }
        ff_steps_.push_back(FfStep{c, addr, taken, 0});
        return;
    }
    FfHead& h = ff_heads_[addr >> 1];
    if (h.kind == 0) {
        CounterLoop loop;
        h.kind = ff_counter_shape(addr, loop) ? 2 : 1;
    }
    if (h.kind == 2) {
        ff_counter(addr, c);
        return;
    }
    if (h.wait > 0) {
        --h.wait;
        return;
    }
    ff_recording_ = true;
    ff_dirty_ = false;
    ff_head_ = addr;
    ff_steps_.clear();
    ff_reads_.clear();
    ff_steps_.push_back(FfStep{c, addr, true, 0});
    ff_snapshot(ff_regs_);
}

// The trace hash over one pass, as a map of the hash h and the pass's start time T:
// h -> a*h + b*T + c, with T moving on by `per` from pass to pass. Maps of this kind
// compose, so n passes are log n compositions.
namespace {
struct PassMap {
    std::uint64_t a = 1, b = 0, c = 0, per = 0;
};

// x after y.
PassMap compose(const PassMap& x, const PassMap& y) {
    PassMap r;
    r.a = trace_mul(x.a, y.a);
    r.b = trace_mod((unsigned __int128)x.a * y.b + x.b);
    r.c = trace_mod((unsigned __int128)x.a * y.c + (unsigned __int128)x.b * y.per + x.c);
    r.per = trace_mod((unsigned __int128)x.per + y.per);
    return r;
}

PassMap power(PassMap m, std::uint64_t n) {
    PassMap r;
    while (n > 0) {
        if (n & 1) r = compose(m, r);
        m = compose(m, m);
        n >>= 1;
    }
    return r;
}
}  // namespace

// At the head, its refill charged: account whole passes as the core would run them, each
// one only if none of its blocks starts at or after stop_at_ and none of its reads comes
// at or after the next event. The pass that fails that test runs on the core.
void Machine::ff_replay() {
    for (const FfStep& s : ff_steps_) {
        if (s.addr == dbg_.break_at) return;  // the debugger stops in there
    }
    const sim::Cycles due = board_->clock.next_due();
    if (timing_.s.core_hz != sim::kCoreHz) {
        ff_replay_scaled(due);
        return;
    }
    // One pass laid out from its start: its latest block start, its reads' times, its
    // length.
    PassMap pass;
    sim::Cycles at = 0, last_start = 0, last_read = 0;
    std::uint64_t instructions = 0;
    bool reads = false;
    std::size_t r = 0;
    for (std::size_t j = 0; j < ff_steps_.size(); ++j) {
        const FfStep& s = ff_steps_[j];
        if (j > 0 && s.taken) at += kBranchRefill;
        last_start = at;
        const sim::Cycles end = at + s.cost.cycles;
        for (std::uint32_t k = 0; k < s.reads; ++k, ++r) {
            const FfRead& rd = ff_reads_[r];
            sim::Cycles t = at + rd.pos;
            if (t >= end && end > at) t = end - 1;
            // mix(T + t), mix(addr << 1), mix(value), each h -> h * base + v
            pass.a = trace_mul(pass.a, kTraceBase);
            pass.b = trace_mod((unsigned __int128)pass.b * kTraceBase + 1);
            pass.c = trace_mod((unsigned __int128)pass.c * kTraceBase + t);
            for (std::uint64_t v : {std::uint64_t(rd.addr) << 1, std::uint64_t(rd.value)}) {
                pass.a = trace_mul(pass.a, kTraceBase);
                pass.b = trace_mul(pass.b, kTraceBase);
                pass.c = trace_mix(pass.c, v);
            }
            last_read = t;
            reads = true;
        }
        at = end;
        instructions += s.cost.instructions;
    }
    const sim::Cycles per = at + (ff_steps_.front().taken ? kBranchRefill : 0);
    pass.per = per;

    // Pass i starts at timing_.s.cycles + i * per; it is whole while its last block starts before
    // stop_at_ and its last read comes before the next event.
    const sim::Cycles t0 = timing_.s.cycles;
    sim::Cycles room = stop_at_ > t0 + last_start ? stop_at_ - (t0 + last_start) : 0;
    if (reads) room = std::min(room, due > t0 + last_read ? due - (t0 + last_read) : 0);
    const std::uint64_t n = (room + per - 1) / per;
    if (n == 0) return;

    const PassMap all = power(pass, n);
    hash_ = trace_mod((unsigned __int128)all.a * hash_ +
                      (unsigned __int128)all.b * (t0 % kTraceModulus) + all.c);
    timing_.s.cycles = t0 + n * per;
    timing_.s.instructions += n * instructions;
    ff_skipped_ += n * instructions;
    if (reads) board_->clock.advance_to(t0 + (n - 1) * per + last_read);
}

// The same, pass by pass, where the core's cycles convert to the models' with a carry.
void Machine::ff_replay_scaled(sim::Cycles due) {
    const bool taken_to_head = ff_steps_.front().taken;
    sim::Cycles last_read = 0;
    for (;;) {
        const sim::Cycles cycles0 = timing_.s.cycles;
        const std::uint64_t frac0 = timing_.s.core_frac, hash0 = hash_;
        sim::Cycles last0 = last_read;
        bool whole = true;
        std::size_t r = 0;
        std::uint64_t instructions = 0;
        for (std::size_t j = 0; j < ff_steps_.size() && whole; ++j) {
            const FfStep& s = ff_steps_[j];
            if (j > 0 && s.taken) timing_.s.cycles += timing_.scaled(kBranchRefill);
            if (timing_.s.cycles >= stop_at_) {
                whole = false;
                break;
            }
            const sim::Cycles start = timing_.s.cycles;
            const sim::Cycles end = start + timing_.scaled(s.cost.cycles);
            for (std::uint32_t k = 0; k < s.reads; ++k, ++r) {
                const FfRead& rd = ff_reads_[r];
                sim::Cycles t = start + rd.pos;
                if (t >= end && end > start) t = end - 1;
                if (t >= due) {
                    whole = false;
                    break;
                }
                mix_access(t, rd.addr, false, rd.value);
                last_read = t;
            }
            timing_.s.cycles = end;
            instructions += s.cost.instructions;
        }
        if (!whole) {
            timing_.s.cycles = cycles0;
            timing_.s.core_frac = frac0;
            hash_ = hash0;
            last_read = last0;
            break;
        }
        if (taken_to_head) timing_.s.cycles += timing_.scaled(kBranchRefill);
        timing_.s.instructions += instructions;
        ff_skipped_ += instructions;
    }
    if (last_read > 0) board_->clock.advance_to(last_read);
}

bool Machine::ff_counter_shape(std::uint32_t h, CounterLoop& l) const {
    if (h + 8 > kFlashSize) return false;
    const std::uint16_t str = halfword(h), ldr = halfword(h + 2), cmp = halfword(h + 4),
                        bcc = halfword(h + 6);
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
    const std::uint16_t b = halfword(l.x + 4);
    return halfword(l.x) == ldr && halfword(l.x + 2) == (0x3000 | l.rt << 8 | 1) &&
           (b & 0xF800) == 0xE000 &&
           std::uint32_t(std::int32_t(l.x + 8) + 2 * sext(b & 0x7FFu, 11)) == h;
}

// Passes that continue on: while the counter v meets the condition against the bound.
namespace {
std::uint64_t passes_left(std::uint8_t cond, std::uint32_t v, std::uint32_t b) {
    constexpr std::uint64_t kForever = ~0ull;
    const auto sv = std::int32_t(v), sb = std::int32_t(b);
    switch (cond) {
        case kNe:
            return std::uint32_t(b - v);
        case kLo:
            return v < b ? b - v : 0;
        case kLt:
            return sv < sb ? std::uint64_t(std::int64_t(sb) - sv) : 0;
        case kLs:
            return b == 0xFFFFFFFFu ? kForever : v <= b ? std::uint64_t(b - v) + 1 : 0;
        case kLe:
            return sb == 0x7FFFFFFF ? kForever
                   : sv <= sb       ? std::uint64_t(std::int64_t(sb) - sv) + 1
                                    : 0;
        default:
            return 0;
    }
}
}  // namespace

void Machine::ff_counter(std::uint32_t h, const BlockCost& c) {
    CounterLoop l;
    if (!ff_counter_shape(h, l) || c.size != 8) return;
    if (dbg_.break_at == h || dbg_.break_at == l.x) return;
    const BlockCost& x = flash_costs_[l.x >> 1];
    if (x.size != 6) return;  // not translated as one block yet: let it run once
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const std::uint32_t word = sp + l.sp_offset;
    if (word < kSramBase || word + 4 > kSramBase + kSramSize) return;
    const std::uint32_t v = reg(UC_ARM_REG_R0 + int(l.rt));
    const std::uint32_t bound = l.rb < 0 ? l.imm : reg(UC_ARM_REG_R0 + l.rb);
    std::uint64_t n = passes_left(l.cond, v, bound);
    if (n == 0) return;

    // A pass: the head from here, a refill, X, a refill back at the head. Each block must
    // start before stop_at_.
    std::uint64_t k = 0;
    if (timing_.s.core_hz == sim::kCoreHz) {
        const sim::Cycles per = sim::Cycles(c.cycles) + x.cycles + 2 * kBranchRefill;
        const sim::Cycles x_at = timing_.s.cycles + c.cycles + kBranchRefill;  // the first pass's X
        if (x_at < stop_at_) k = std::min<std::uint64_t>(n, (stop_at_ - 1 - x_at) / per + 1);
        timing_.s.cycles += k * per;
    } else {
        while (k < n) {
            const sim::Cycles c0 = timing_.s.cycles;
            const std::uint64_t f0 = timing_.s.core_frac;
            timing_.s.cycles += timing_.scaled(c.cycles);
            timing_.s.cycles += timing_.scaled(kBranchRefill);
            if (timing_.s.cycles >= stop_at_) {
                timing_.s.cycles = c0;
                timing_.s.core_frac = f0;
                break;
            }
            timing_.s.cycles += timing_.scaled(x.cycles);
            timing_.s.cycles += timing_.scaled(kBranchRefill);
            ++k;
        }
    }
    if (k == 0) return;
    const std::uint64_t ins = k * (std::uint64_t(c.instructions) + x.instructions);
    timing_.s.instructions += ins;
    ff_skipped_ += ins;
    // The state the last pass leaves at the head: X loaded v + k - 1 and added one.
    const std::uint32_t before = v + std::uint32_t(k) - 1, after = before + 1;
    write_sram(word, &before, 4);
    set_reg(UC_ARM_REG_R0 + int(l.rt), after);
    std::uint32_t nzcv = (after & 0x80000000u) | (after == 0 ? 1u << 30 : 0) |
                         (before == 0xFFFFFFFFu ? 1u << 29 : 0) |
                         (before == 0x7FFFFFFFu ? 1u << 28 : 0);
    set_reg(UC_ARM_REG_XPSR, (reg(UC_ARM_REG_XPSR) & 0x0FFFFFFFu) | nzcv);
}

}  // namespace emu
