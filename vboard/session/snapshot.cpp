#include "vboard/session/snapshot.hpp"

#include <unicorn/unicorn.h>

#include <cstring>
#include <iterator>
#include <tuple>

namespace emu {

namespace {

// Everything of the core that Unicorn keeps and the firmware can see. XPSR carries the
// IT bits; CONTROL goes before the stack pointers it selects between.
constexpr int kSavedRegs[] = {
    UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
    UC_ARM_REG_PSP,     UC_ARM_REG_MSP,     UC_ARM_REG_SP,      UC_ARM_REG_R0,
    UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,
    UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,     UC_ARM_REG_R12,
    UC_ARM_REG_LR,
};
static_assert(std::size(kSavedRegs) == std::tuple_size_v<decltype(Machine::State::regs)>);

}  // namespace

Machine::State Machine::save() const {
    State s;
    for (std::size_t i = 0; i < std::size(kSavedRegs); ++i) s.regs[i] = reg(kSavedRegs[i]);
    s.xpsr = reg(UC_ARM_REG_XPSR);
    s.pc = resume_pc_;
    s.sram.assign(sram_->bytes, sram_->bytes + kSramSize);
    s.sram_by_hook = sram_by_hook_;
    s.cycles = cycles_;
    s.block_start = block_start_;
    s.block_end = block_end_;
    s.block_accesses = block_accesses_;
    s.expected_next = expected_next_;
    s.instructions = instructions_;
    s.core_hz = core_hz_;
    s.core_frac = core_frac_;
    s.parked = parked_;
    s.parked_pc = parked_pc_;
    s.first_parked = first_parked_;
    s.handler = handler_;
    s.pending = pending_;
    s.taken = taken_;
    s.parked_remainder = parked_remainder_;
    s.it_deferrals = it_deferrals_;
    s.hash = hash_;
    s.fault = fault_;
    s.inside_block = cut_.phase == Cut::Inside;
    if (s.inside_block) {
        s.cut_addr = cut_.addr;
        s.cut_end = cut_.end;
        s.cut_rest = cut_.rest;
    }
    return s;
}

void Machine::restore(const State& s) {
    if (s.sram.size() != kSramSize) throw CoreFault("snapshot without the SRAM");
    for (std::size_t i = 0; i < std::size(kSavedRegs); ++i) set_reg(kSavedRegs[i], s.regs[i]);
    set_reg(UC_ARM_REG_XPSR, s.xpsr);
    set_reg(UC_ARM_REG_PC, s.pc);
    std::memcpy(sram_->bytes, s.sram.data(), kSramSize);
    if (s.sram_by_hook && !sram_by_hook_) {
        if (uc_mem_protect(uc_, kSramBase, kSramSize, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK) {
            throw CoreFault("SRAM made read-only again: refused");
        }
        sram_by_hook_ = true;
        update_ff_active();
    } else if (!s.sram_by_hook && sram_by_hook_) {
        sram_to_ram();
    }
    ff_recording_ = false;  // a pass half recorded belongs to the run left behind
    // Code translated from SRAM may no longer be what SRAM holds.
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    resume_pc_ = s.pc;
    cycles_ = s.cycles;
    block_start_ = s.block_start;
    block_end_ = s.block_end;
    block_accesses_ = s.block_accesses;
    expected_next_ = s.expected_next;
    instructions_ = s.instructions;
    core_hz_ = s.core_hz;
    core_frac_ = s.core_frac;
    parked_ = s.parked;
    parked_pc_ = s.parked_pc;
    first_parked_ = s.first_parked;
    handler_ = s.handler;
    pending_ = s.pending;
    taken_ = s.taken;
    parked_remainder_ = s.parked_remainder;
    it_deferrals_ = s.it_deferrals;
    hash_ = s.hash;
    fault_ = s.fault;
    exception_return_ = false;
    at_breakpoint_ = false;
    cut_ = s.inside_block ? Cut{Cut::Inside, s.cut_addr, s.cut_end, s.cut_addr, s.pc, 0, s.cut_rest}
                          : Cut{};
}

std::size_t Snapshot::bytes() const {
    std::size_t n =
        sizeof *this + core.sram.capacity() + core.taken.capacity() * sizeof(std::uint64_t);
    n += board.clock.pending.capacity() * sizeof(sim::Clock::Snapshot::Pending);
    n += board.led.timeline.capacity() * sizeof(sim::Led::Change);
    n += board.lcd.log.capacity() * sizeof(sim::St7565::Byte);
    n += board.lcd.reset_pulses.capacity() * sizeof(std::pair<sim::Cycles, sim::Cycles>);
    // A deque holds a map and 512-byte blocks, one even when empty.
    auto deque_bytes = [](std::size_t size) { return 64 + 512 * (size * 2 / 512 + 1); };
    n += deque_bytes(board.ssp.tx.size()) + deque_bytes(board.ssp.rx.size());
    n += board.i2c.sda_holders.capacity() * sizeof(int);
    for (const auto& [kind, e] : board.flags.entries()) {
        n += 64 + kind.capacity() + e.first_detail.capacity();  // a map node and its strings
    }
    return n;
}

Snapshot Session::save() const {
    if (!machine_) throw CoreFault("snapshot of a board that was never powered");
    Snapshot s;
    s.boot = boots_;
    s.board = board_->save();
    s.core = machine_->save();
    s.faults = options_.faults;
    s.fault = fault_;
    if (vcd_) s.vcd = vcd_->mark();
    return s;
}

void Session::restore(const Snapshot& s) {
    if (!machine_) power_on();
    board_->restore(s.board);
    machine_->restore(s.core);
    // The device's own switches came back with its state.
    options_.faults = s.faults;
    fault_ = s.fault;
    if (vcd_) vcd_->rewind(s.vcd);
    powered_ = true;
}

}  // namespace emu
