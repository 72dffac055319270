// The machine as plain values: the core's registers, SRAM and what the machine keeps
// beside Unicorn.
#include <unicorn/unicorn.h>

#include <cstring>
#include <iterator>
#include <tuple>

#include "vboard/core/machine.hpp"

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
    s.sram_use = sram_use_;
    s.hash = hash_;
    s.fault = fault_;
    s.timing = timing_.s;
    s.exceptions = exc_.s;
    s.debug = dbg_.save();
    s.fast_forward = ff_.s;
    return s;
}

void Machine::restore(const State& s) {
    if (s.sram.size() != kSramSize) throw CoreFault("snapshot without the SRAM");
    for (std::size_t i = 0; i < std::size(kSavedRegs); ++i) set_reg(kSavedRegs[i], s.regs[i]);
    set_reg(UC_ARM_REG_XPSR, s.xpsr);
    set_reg(UC_ARM_REG_PC, s.pc);
    std::memcpy(sram_->bytes, s.sram.data(), kSramSize);
    sram_use_ = s.sram_use;
    update_note_below();
    if (s.sram_by_hook && !sram_by_hook_) {
        if (uc_mem_protect(uc_, kSramBase, kSramSize, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK) {
            throw CoreFault("SRAM made read-only again: refused");
        }
        sram_by_hook_ = true;
        update_ff_active();
    } else if (!s.sram_by_hook && sram_by_hook_) {
        sram_to_ram();
    }
    ff_.recording = false;  // a pass half recorded belongs to the run left behind
    // Code translated from SRAM may no longer be what SRAM holds.
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    resume_pc_ = s.pc;
    hash_ = s.hash;
    fault_ = s.fault;
    timing_.s = s.timing;
    exc_.s = s.exceptions;
    exc_.return_due = false;
    dbg_.restore(s.debug, s.pc);
    ff_.s = s.fast_forward;
}

}  // namespace emu
