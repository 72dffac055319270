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
#include "vboard/core/fast_forward.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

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

// A recorded pass is worth replaying only when the next event or stop leaves room for
// this many more; a head whose wait was shorter lets this many taken entries pass.
constexpr sim::Cycles kMinReplayPasses = 5;
constexpr std::uint8_t kShortWaitRetry = 15;

// One pass's cycles at 72 MHz, its refills included.
sim::Cycles pass_cycles(const std::vector<FastForward::Step>& steps) {
    sim::Cycles per = steps.front().taken ? kBranchRefill : 0;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        per += steps[j].cost.cycles + (j > 0 && steps[j].taken ? kBranchRefill : 0);
    }
    return per;
}

}  // namespace

void Machine::set_fast_forward(bool on) {
    ff_.enabled = on;
    ff_.recording = false;
    update_ff_active();
}

void Machine::ff_snapshot(FastForward::RegSnapshot& r, FastForward::RegMask mask) const {
    static_assert(std::size(kSnapshotRegs) == std::size_t(FastForward::kRegs));
    int regs[FastForward::kRegs];
    void* vals[FastForward::kRegs];
    int n = 0;
    for (int i = 0; i < FastForward::kRegs; ++i) {
        if ((mask >> i & 1) == 0) continue;
        regs[n] = kSnapshotRegs[i];
        vals[n++] = &r[std::size_t(i)];
    }
    uc_reg_read_batch(uc_, regs, vals, n);
}

FastForward::RegMask FastForward::written_by(std::uint16_t hw, std::uint16_t hw2) {
    const auto reg = [](unsigned r) { return r == 15 ? 0u : 1u << r; };
    if (wide(hw)) {
        if ((hw & 0xF800) == 0xF000 && (hw2 & 0x8000) != 0) {  // branches, misc control
            if ((hw2 & 0x5000) == 0x5000) return reg(14);      // BL
            if ((hw2 & 0x5000) == 0x1000) return 0;            // B.W
            if ((hw2 & 0x5000) == 0 && ((hw >> 6) & 0xE) != 0xE) return 0;  // B<cc>.W
            return kAllRegs;
        }
        if ((hw & 0xFE00) == 0xF800) {  // load/store single; the base may be written back
            return reg(hw & 0xFu) | ((hw & 0x10) != 0 ? reg(hw2 >> 12) : 0) | kXpsr;
        }
        if ((hw & 0xFE40) == 0xE840) {  // LDRD/STRD, exclusives: every field
            return reg(hw & 0xFu) | reg(hw2 >> 12) | reg((hw2 >> 8) & 0xFu) | reg(hw2 & 0xFu);
        }
        if ((hw & 0xFE40) == 0xE800) return reg(hw & 0xFu) | (hw2 & 0x7FFFu);  // LDM/STM
        if ((hw & 0xFE00) == 0xEA00 || (hw & 0xF800) == 0xF000) {
            return reg((hw2 >> 8) & 0xFu) | kXpsr;  // data processing
        }
        if ((hw & 0xFE00) == 0xFA00) {  // register data processing, multiplies, divides
            return reg((hw2 >> 8) & 0xFu) | reg(hw2 >> 12) | kXpsr;
        }
        return kAllRegs;
    }
    const RegMask low = reg(hw & 7u) | kXpsr, high = reg((hw >> 8) & 7u) | kXpsr;
    if (hw < 0x2000) return low;                                     // shifts, add, sub
    if (hw < 0x4000) return (hw & 0x1800) == 0x0800 ? kXpsr : high;  // CMP imm; MOV, ADD
    if (hw < 0x4400) {                                               // data processing
        const unsigned op = (hw >> 6) & 0xF;
        return op == 8 || op == 10 || op == 11 ? kXpsr : low;  // TST, CMP, CMN
    }
    if (hw < 0x4800) {  // ADD, CMP, MOV of high registers, BX, BLX
        const unsigned rd = (hw & 7u) | (hw >> 4 & 8u);
        switch ((hw >> 8) & 3) {
            case 1:
                return kXpsr;
            case 3:
                return (hw & 0x80) != 0 ? reg(14) : 0;
            default:
                return reg(rd);
        }
    }
    if (hw < 0x5000) return high;                            // LDR literal
    if (hw < 0x6000) return ((hw >> 9) & 7) >= 3 ? low : 0;  // register offset
    if (hw < 0xA000) {                                       // load/store immediate, SP-relative
        if ((hw & 0x0800) == 0) return 0;
        return hw >= 0x9000 ? high : low;
    }
    if (hw < 0xB000) return high;  // ADR, ADD Rd, SP
    if (hw < 0xC000) {
        if ((hw & 0xFF00) == 0xB000) return reg(13);                         // SP +- imm
        if ((hw & 0xF500) == 0xB100) return 0;                               // CBZ, CBNZ
        if ((hw & 0xFF00) == 0xB200 || (hw & 0xFF00) == 0xBA00) return low;  // extend, REV
        if ((hw & 0xFE00) == 0xB400) return reg(13);                         // PUSH
        if ((hw & 0xFE00) == 0xBC00) return reg(13) | (hw & 0xFFu);          // POP
        if ((hw & 0xFF00) == 0xBE00) return 0;                               // BKPT
        if ((hw & 0xFF00) == 0xBF00) return kXpsr;                           // IT, hints
        return kAllRegs;
    }
    if (hw < 0xD000) return reg((hw >> 8) & 7u) | (hw & 0xFFu);  // LDM, STM, written back
    if (hw < 0xDF00 && (hw & 0xFF00) != 0xDE00) return 0;        // B<cc>
    if (hw >= 0xE000 && hw < 0xE800) return 0;                   // B
    return kAllRegs;                                             // SVC, UDF
}

// Called for a flash block about to run with nothing due: on a taken branch when no pass is
// being recorded, for every block while one is. No register is read until a pass comes
// back to its head unchanged; the next is then recorded from a snapshot of the registers
// the first wrote, and compared with them when it comes back.
void Machine::ff_block(std::uint32_t addr, const BlockCost& c, bool taken) {
    const auto fetch = [this](std::uint32_t a) { return halfword(a); };
    if (ff_.recording) {
        const bool back = !ff_.dirty && taken && addr == ff_.head;
        if (back || ff_.dirty || ff_.steps.size() == kMaxSteps) {
            if (!back) {
                ff_.fail();  // it changed something or ran too long
                return;
            }
            FastForward::RegMask written = 0;
            for (const FastForward::Step& s : ff_.steps) {
                written |= FastForward::written_in(fetch, s.addr, s.cost.size);
            }
            if (!ff_.armed) {
                // A wait that ends within a few passes is cheaper run on the core than
                // snapshotted and replayed (the SSP's status poll ends after two or three).
                if (stop_at_ - timing_.s.cycles < kMinReplayPasses * pass_cycles(ff_.steps)) {
                    ff_.recording = false;
                    ff_.heads[ff_.head >> 1].wait = kShortWaitRetry;
                    return;
                }
                ff_.armed = true;
                ff_.mask = written;
                ff_.steps.clear();
                ff_.reads.clear();
                ff_.steps.push_back(FastForward::Step{c, addr, true, 0});
                ff_snapshot(ff_.regs, ff_.mask);
                return;
            }
            FastForward::RegSnapshot now = ff_.regs;
            if ((written & ~ff_.mask) == 0) {
                ff_snapshot(now, ff_.mask);
                if (now == ff_.regs) {
                    ff_replay();
                    ff_.recording = false;
                    ff_.heads[addr >> 1] = FastForward::Head{0, 0, FastForward::kPlain};
                    return;
                }
            }
            ff_.fail();  // it came back changed, or wrote what the first pass did not
            return;
        }
        ff_.steps.push_back(FastForward::Step{c, addr, taken, 0});
        return;
    }
    FastForward::Head& h = ff_.heads[addr >> 1];
    if (h.kind == 0) {
        FastForward::CounterLoop loop;
        h.kind = FastForward::counter_shape(fetch, addr, loop) ? FastForward::kCounting
                                                               : FastForward::kPlain;
    }
    if (h.kind == FastForward::kCounting) {
        ff_counter(addr, c);
        return;
    }
    if (h.wait > 0) {
        --h.wait;
        return;
    }
    ff_.recording = true;
    ff_.armed = false;
    ff_.dirty = false;
    ff_.head = addr;
    ff_.steps.clear();
    ff_.reads.clear();
    ff_.steps.push_back(FastForward::Step{c, addr, true, 0});
}

FastForward::PassMap FastForward::compose(const PassMap& x, const PassMap& y) {
    PassMap r;
    r.a = trace_mul(x.a, y.a);
    r.b = trace_mod((unsigned __int128)x.a * y.b + x.b);
    r.c = trace_mod((unsigned __int128)x.a * y.c + (unsigned __int128)x.b * y.per + x.c);
    r.per = trace_mod((unsigned __int128)x.per + y.per);
    return r;
}

FastForward::PassMap FastForward::power(PassMap m, std::uint64_t n) {
    PassMap r;
    while (n > 0) {
        if (n & 1) r = compose(m, r);
        m = compose(m, m);
        n >>= 1;
    }
    return r;
}

void FastForward::PassMap::add_read(sim::Cycles t, std::uint32_t addr, std::uint32_t value) {
    a = trace_mul(a, kTraceBase);
    b = trace_mod((unsigned __int128)b * kTraceBase + 1);
    c = trace_mod((unsigned __int128)c * kTraceBase + t);
    for (std::uint64_t v : {std::uint64_t(addr) << 1, std::uint64_t(value)}) {
        a = trace_mul(a, kTraceBase);
        b = trace_mul(b, kTraceBase);
        c = trace_mix(c, v);
    }
}

// At the head, its refill charged: account whole passes as the core would run them, each
// one only if none of its blocks starts at or after stop_at_ and none of its reads comes
// at or after the next event. The pass that fails that test runs on the core.
void Machine::ff_replay() {
    for (const FastForward::Step& s : ff_.steps) {
        if (s.addr == dbg_.break_at) return;  // the debugger stops in there
    }
    const sim::Cycles due = board_->clock.next_due();
    if (timing_.s.core_hz != sim::kCoreHz) {
        ff_replay_scaled(due);
        return;
    }
    // One pass laid out from its start: its latest block start, its reads' times, its
    // length.
    FastForward::PassMap pass;
    sim::Cycles at = 0, last_start = 0, last_read = 0;
    std::uint64_t instructions = 0;
    bool reads = false;
    std::size_t r = 0;
    for (std::size_t j = 0; j < ff_.steps.size(); ++j) {
        const FastForward::Step& s = ff_.steps[j];
        if (j > 0 && s.taken) at += kBranchRefill;
        last_start = at;
        const sim::Cycles end = at + s.cost.cycles;
        for (std::uint32_t k = 0; k < s.reads; ++k, ++r) {
            const FastForward::Read& rd = ff_.reads[r];
            sim::Cycles t = at + rd.pos;
            if (t >= end && end > at) t = end - 1;
            pass.add_read(t, rd.addr, rd.value);
            last_read = t;
            reads = true;
        }
        at = end;
        instructions += s.cost.instructions;
    }
    const sim::Cycles per = at + (ff_.steps.front().taken ? kBranchRefill : 0);
    pass.per = per;

    // Pass i starts at timing_.s.cycles + i * per; it is whole while its last block starts before
    // stop_at_ and its last read comes before the next event.
    const sim::Cycles t0 = timing_.s.cycles;
    sim::Cycles room = stop_at_ > t0 + last_start ? stop_at_ - (t0 + last_start) : 0;
    if (reads) room = std::min(room, due > t0 + last_read ? due - (t0 + last_read) : 0);
    const std::uint64_t n = (room + per - 1) / per;
    if (n == 0) return;

    if (observer_ != nullptr) {
        std::vector<Observer::PassBlock> blocks;
        sim::Cycles off = 0;
        for (std::size_t j = 0; j < ff_.steps.size(); ++j) {
            const FastForward::Step& s = ff_.steps[j];
            if (j > 0 && s.taken) off += kBranchRefill;
            blocks.push_back(Observer::PassBlock{s.addr, s.cost.size, off});
            off += s.cost.cycles;
        }
        observer_->skipped(blocks, n, t0, per);
    }
    const FastForward::PassMap all = FastForward::power(pass, n);
    hash_ = all.apply(hash_, t0);
    timing_.s.cycles = t0 + n * per;
    timing_.s.instructions += n * instructions;
    ff_.skipped += n * instructions;
    if (reads) board_->clock.advance_to(t0 + (n - 1) * per + last_read);
}

// The same, pass by pass, where the core's cycles convert to the models' with a carry.
void Machine::ff_replay_scaled(sim::Cycles due) {
    const bool taken_to_head = ff_.steps.front().taken;
    sim::Cycles last_read = 0;
    std::vector<Observer::PassBlock> blocks;  // of one pass, for the observer
    for (;;) {
        const sim::Cycles cycles0 = timing_.s.cycles;
        const std::uint64_t frac0 = timing_.s.core_frac, hash0 = hash_;
        sim::Cycles last0 = last_read;
        bool whole = true;
        std::size_t r = 0;
        std::uint64_t instructions = 0;
        blocks.clear();
        for (std::size_t j = 0; j < ff_.steps.size() && whole; ++j) {
            const FastForward::Step& s = ff_.steps[j];
            if (j > 0 && s.taken) timing_.s.cycles += timing_.scaled(kBranchRefill);
            if (timing_.s.cycles >= stop_at_) {
                whole = false;
                break;
            }
            const sim::Cycles start = timing_.s.cycles;
            if (observer_ != nullptr)
                blocks.push_back(Observer::PassBlock{s.addr, s.cost.size, start - cycles0});
            const sim::Cycles end = start + timing_.scaled(s.cost.cycles);
            for (std::uint32_t k = 0; k < s.reads; ++k, ++r) {
                const FastForward::Read& rd = ff_.reads[r];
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
        ff_.skipped += instructions;
        if (observer_ != nullptr)
            observer_->skipped(blocks, 1, cycles0, timing_.s.cycles - cycles0);
    }
    if (last_read > 0) board_->clock.advance_to(last_read);
}

std::uint64_t FastForward::passes_left(std::uint8_t cond, std::uint32_t v, std::uint32_t b) {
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

void Machine::ff_counter(std::uint32_t h, const BlockCost& c) {
    const auto fetch = [this](std::uint32_t a) { return halfword(a); };
    FastForward::CounterLoop l;
    if (!FastForward::counter_shape(fetch, h, l) || c.size != 8) return;
    if (dbg_.break_at == h || dbg_.break_at == l.x) return;
    const BlockCost& x = flash_costs_[l.x >> 1];
    if (x.size != 6) return;  // not translated as one block yet: let it run once
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const std::uint32_t word = sp + l.sp_offset;
    if (word < kSramBase || word + 4 > kSramBase + kSramSize) return;
    const std::uint32_t v = reg(UC_ARM_REG_R0 + int(l.rt));
    const std::uint32_t bound = l.rb < 0 ? l.imm : reg(UC_ARM_REG_R0 + l.rb);
    std::uint64_t n = FastForward::passes_left(l.cond, v, bound);
    if (n == 0) return;

    // A pass: the head from here, a refill, X, a refill back at the head. Each block must
    // start before stop_at_.
    std::uint64_t k = 0;
    if (timing_.s.core_hz == sim::kCoreHz) {
        const sim::Cycles per = sim::Cycles(c.cycles) + x.cycles + 2 * kBranchRefill;
        const sim::Cycles x_at = timing_.s.cycles + c.cycles + kBranchRefill;  // the first pass's X
        if (x_at < stop_at_) k = std::min<std::uint64_t>(n, (stop_at_ - 1 - x_at) / per + 1);
        if (observer_ != nullptr && k > 0) {
            const Observer::PassBlock pass[] = {{h, c.size, 0},
                                                {l.x, x.size, c.cycles + kBranchRefill}};
            observer_->skipped(pass, k, timing_.s.cycles, per);
        }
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
            const sim::Cycles x_at = timing_.s.cycles - c0;
            timing_.s.cycles += timing_.scaled(x.cycles);
            timing_.s.cycles += timing_.scaled(kBranchRefill);
            if (observer_ != nullptr) {
                const Observer::PassBlock pass[] = {{h, c.size, 0}, {l.x, x.size, x_at}};
                observer_->skipped(pass, 1, c0, timing_.s.cycles - c0);
            }
            ++k;
        }
    }
    if (k == 0) return;
    const std::uint64_t ins = k * (std::uint64_t(c.instructions) + x.instructions);
    timing_.s.instructions += ins;
    ff_.skipped += ins;
    // The state the last pass leaves at the head: X loaded v + k - 1 and added one.
    const std::uint32_t before = v + std::uint32_t(k) - 1, after = before + 1;
    write_sram(word, &before, 4, Store::Core);
    set_reg(UC_ARM_REG_R0 + int(l.rt), after);
    std::uint32_t nzcv = (after & 0x80000000u) | (after == 0 ? 1u << 30 : 0) |
                         (before == 0xFFFFFFFFu ? 1u << 29 : 0) |
                         (before == 0x7FFFFFFFu ? 1u << 28 : 0);
    set_reg(UC_ARM_REG_XPSR, (reg(UC_ARM_REG_XPSR) & 0x0FFFFFFFu) | nzcv);
}

}  // namespace emu
