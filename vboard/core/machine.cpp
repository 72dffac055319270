#include "vboard/core/machine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "sim/hex.hpp"

namespace emu {

namespace {

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw CoreFault(std::string(what) + ": " + uc_strerror(e));
}

constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrStackAligned = 1u << 9;  // frame was padded to 8 bytes
constexpr std::uint32_t kXpsrItMask = 0x0600FC00;     // ICI/IT bits 26:25 and 15:10
constexpr std::uint32_t kXpsrFlags = 0xF8000000;      // N Z C V Q

// Cortex-M3 cycle counts of one instruction, by its encoding.
std::uint32_t cost16(std::uint16_t hw) {
    if ((hw & 0xF800) == 0x4800) return 2;  // LDR literal
    if ((hw & 0xF000) == 0x5000) return 2;  // load/store register offset
    if ((hw & 0xE000) == 0x6000) return 2;  // load/store word/byte imm
    if ((hw & 0xF000) == 0x8000) return 2;  // load/store halfword imm
    if ((hw & 0xF000) == 0x9000) return 2;  // load/store SP-relative
    if ((hw & 0xF600) == 0xB400) return 1 + std::popcount(unsigned(hw & 0x1FF));  // PUSH/POP
    if ((hw & 0xF000) == 0xC000) return 1 + std::popcount(unsigned(hw & 0xFF));   // STM/LDM
    return 1;
}

std::uint32_t cost32(std::uint16_t hw1, std::uint16_t hw2) {
    if ((hw1 & 0xFE00) == 0xF800) return 2;                                 // load/store single
    if ((hw1 & 0xFE40) == 0xE840) return 3;                                 // LDRD/STRD, exclusives
    if ((hw1 & 0xFE40) == 0xE800) return 1 + std::popcount(unsigned(hw2));  // LDM/STM
    if ((hw1 & 0xFFD0) == 0xFB90) return 6;                                 // SDIV/UDIV
    return 1;
}

}  // namespace

struct Machine::Region {
    Machine* machine;
    std::uint32_t base;
    std::size_t range;  // in the board's bus
};

Machine::Machine(sim::Board& board, const Image& image) : board_(&board), image_(&image) {
    if (image.flash.size() != kFlashSize) throw CoreFault("flash image is not 32 KB");
    // Not UC_MODE_MCLASS: under it Unicorn 2.0.1 builds a Cortex-M33 whatever model is
    // asked for, with the security extension's checks on every return and stack change.
    // The Cortex-M3 model is M-profile by itself.
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
    try {
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "CPU model");
        check(uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC), "flash");
        check(uc_mem_write(uc_, kFlashBase, image.flash.data(), kFlashSize), "flash load");
        sram_ = std::make_unique<SramBytes>();
        for (std::uint32_t a = 0; a < kSramSize; a += 4) {
            std::memcpy(sram_->bytes + a, &kSramPattern, 4);
        }
        check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_->bytes), "SRAM");
        check(uc_mem_protect(uc_, kSramBase, kSramSize, UC_PROT_READ | UC_PROT_EXEC),
              "SRAM stores");
        sram_by_hook_ = true;
        for (std::size_t i = 0; i < board.bus.ranges().size(); ++i) {
            const sim::Bus::Range& r = board.bus.ranges()[i];
            regions_.push_back(std::make_unique<Region>(Region{this, r.base, i}));
            check(uc_mmio_map(uc_, r.base, r.size, &Machine::mmio_read, regions_.back().get(),
                              &Machine::mmio_write, regions_.back().get()),
                  "peripheral map");
        }
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Machine::on_block), this,
                          1, 0),
              "block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::on_interrupt),
                          this, 1, 0),
              "interrupt hook");
        check(uc_hook_add(uc_, &h,
                          UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT,
                          reinterpret_cast<void*>(&Machine::on_unmapped), this, 1, 0),
              "unmapped hook");
        // No exit address: only our hooks end a run.
        check(uc_ctl_exits_enable(uc_), "exits");
    } catch (...) {
        uc_close(uc_);
        throw;
    }
    flash_costs_.resize(kFlashSize / 2);
    attach(board);

    // Reset: SP from word 0, PC from word 1, which must have the Thumb bit; xPSR holds
    // that bit alone (Unicorn's own reset value has Z set and T clear).
    const std::uint32_t sp = image.word(0);
    const std::uint32_t reset = image.word(4);
    set_reg(UC_ARM_REG_MSP, sp);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb);
    if ((reset & 1) == 0) {
        fault_ = "reset vector " + sim::hex(reset) + " lacks the Thumb bit: the core locks up";
    }
    resume_pc_ = reset & ~1u;
    expected_next_ = resume_pc_;
    refresh_core_clock();
    power_up_ = save();
}

Machine::~Machine() {
    detach();
    if (uc_ != nullptr) uc_close(uc_);
}

void Machine::attach(sim::Board& board) {
    board_ = &board;
    board.bus.set_logging(false);
    board.lcd.set_logging(false);
    board.raise_exception = [this](int n) {
        if (n > 0 && n < 64) pending_ |= 1ull << n;
    };
    board.scs.core = {[this] { return handler_; }, [this] { return pending_; },
                      [this](int n) {
                          if (n > 0 && n < 64) pending_ &= ~(1ull << n);
                      }};
}

void Machine::detach() {
    if (board_ != nullptr) {
        board_->raise_exception = nullptr;
        board_->scs.core = {};
    }
    board_ = nullptr;
}

bool Machine::holds(const Image& image) const {
    if (debugged_ || image.flash.size() != kFlashSize) return false;
    std::vector<std::uint8_t> flash(kFlashSize);
    return uc_mem_read(uc_, kFlashBase, flash.data(), kFlashSize) == UC_ERR_OK &&
           flash == image.flash;
}

// The translations of flash code stay: flash is what it was. Everything else is as the
// constructor left it.
void Machine::power_up(sim::Board& board, const Image& image) {
    if (!holds(image)) throw CoreFault("power_up of a debugged engine or on another image");
    detach();
    image_ = &image;
    attach(board);
    restore(power_up_);
    break_at_ = 0xFFFFFFFFu;
    limit_ = stop_at_ = 0;
    std::fill(ff_heads_.begin(), ff_heads_.end(), FfHead{});
    ff_skipped_ = 0;
}

void Machine::set_reg(int r, std::uint32_t v) { uc_reg_write(uc_, r, &v); }

std::uint32_t Machine::reg(int r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    // The core only runs Thumb code; Unicorn's xPSR loses the bit after some writes.
    if (r == UC_ARM_REG_XPSR) v |= kXpsrThumb;
    return v;
}

std::uint32_t Machine::pc() const { return resume_pc_; }

std::vector<std::uint8_t> Machine::read(std::uint32_t addr, std::uint32_t len) const {
    std::vector<std::uint8_t> out(len);
    if (uc_mem_read(uc_, addr, out.data(), len) != UC_ERR_OK) {
        throw CoreFault("read of unmapped memory at " + sim::hex(addr));
    }
    return out;
}

std::uint32_t Machine::read_word(std::uint32_t addr) const {
    std::uint32_t v = 0;
    if (uc_mem_read(uc_, addr, &v, 4) != UC_ERR_OK) {
        throw CoreFault("read of unmapped memory at " + sim::hex(addr));
    }
    return v;
}

std::uint64_t Machine::exceptions_taken(int n) const {
    return n >= 0 && n < 64 ? taken_[std::size_t(n)] : 0;
}

void Machine::mix(std::uint64_t v) { hash_ = trace_mix(hash_, v); }

// Also called from a memory callback: stopping there makes Unicorn run the access again
// on resume, which is harmless only because a fault ends the run for good.
void Machine::fault(const std::string& why) {
    if (!fault_) fault_ = why;
    uc_emu_stop(uc_);
}

std::uint16_t Machine::halfword(std::uint32_t addr) const {
    if (addr + 2 <= kFlashSize) {
        return std::uint16_t(image_->flash[addr] | image_->flash[addr + 1] << 8);
    }
    std::uint16_t v = 0;
    uc_mem_read(uc_, addr, &v, 2);
    return v;
}

Machine::BlockCost Machine::cost_of(std::uint32_t addr, std::uint32_t size) const {
    std::uint32_t cycles = 0, instructions = 0;
    for (std::uint32_t p = addr; p < addr + size;) {
        const std::uint16_t hw = halfword(p);
        if ((hw >> 11) >= 0x1D) {
            cycles += cost32(hw, halfword(p + 2));
            p += 4;
        } else {
            cycles += cost16(hw);
            p += 2;
        }
        ++instructions;
    }
    BlockCost c;
    c.size = static_cast<std::uint16_t>(size);
    c.cycles = static_cast<std::uint16_t>(cycles);
    c.instructions = static_cast<std::uint16_t>(instructions);
    c.self_branch = (size == 2 && halfword(addr) == 0xE7FE) ||
                    (size == 4 && halfword(addr) == 0xF7FF && halfword(addr + 2) == 0xBFFE);
    return c;
}

// Called by Unicorn before every translated block runs: charges its cycles, and stops
// the core where a model event, a breakpoint or the idle loop asks for it. The common
// case, a flash block seen before with nothing due, stays short.
void Machine::on_block(uc_struct* uc, std::uint64_t addr64, std::uint32_t size, void* user) {
    auto* m = static_cast<Machine*>(user);
    const auto addr = static_cast<std::uint32_t>(addr64);
    const bool taken = addr != m->expected_next_;
    if (taken) {  // the block before ended in a taken branch
        m->cycles_ += m->scaled(kBranchRefill);
        m->expected_next_ = addr;
    }
    if (m->cycles_ < m->stop_at_ && addr != m->break_at_ && addr + size <= kFlashSize) {
        const BlockCost& c = m->flash_costs_[addr >> 1];
        if (c.size == size && !c.self_branch &&
            m->instructions_ + c.instructions <= m->insn_stop_) {
            if (m->ff_active_ && (taken || m->ff_recording_)) {
                m->ff_block(addr, c, taken);
                if (m->cycles_ >= m->stop_at_) {  // skipped up to an event
                    m->block_slow(uc, addr, size);
                    return;
                }
            }
            m->charge(c, addr, size);
            return;
        }
    }
    m->block_slow(uc, addr, size);
}

void Machine::charge(const BlockCost& c, std::uint32_t addr, std::uint32_t size) {
    block_start_ = cycles_;
    block_addr_ = addr;
    block_accesses_ = 0;
    cycles_ += scaled(c.cycles);
    block_end_ = cycles_;
    instructions_ += c.instructions;
    expected_next_ = addr + size;
}

void Machine::block_slow(uc_struct* uc, std::uint32_t addr, std::uint32_t size) {
    ff_recording_ = false;  // an event, a breakpoint or a new block: no loop to trust
    // The parts of a block stopped inside. Its checks were made when it first came; it
    // keeps the time it was charged, and nothing runs between its parts, not even a due
    // event.
    if (cut_.phase == Cut::Running && addr == cut_.from) {
        if (cut_.from == cut_.addr) {
            charge(cost_of(addr, cut_.end - addr), addr, cut_.end - addr);
        } else {
            instructions_ += cut_.from_rest;
            expected_next_ = cut_.end;
        }
        return;
    }
    if ((cut_.phase == Cut::Inside || cut_.phase == Cut::Finishing) && addr == cut_.at) {
        if (instructions_ + cut_.rest > insn_stop_) {
            // The stop asked for is further inside the same block (a Finishing run's exit
            // at the block's end gives way to the cut's).
            const auto k = std::uint32_t(insn_stop_ - instructions_);
            cut_ = Cut{Cut::Arm,  cut_.addr,    cut_.end, cut_.at, address_after(cut_.at, k),
                       cut_.rest, cut_.rest - k};
            uc_emu_stop(uc);
            return;
        }
        instructions_ += cut_.rest;
        expected_next_ = cut_.end;
        if (cut_.phase == Cut::Inside) cut_.phase = Cut::None;
        return;
    }
    if (cycles_ >= stop_at_) {
        // A model event is due. Most (a frame ends, a write cycle ends) only change what
        // the next register access sees and need no stop; one that pends an exception
        // does. A stop here leaves this block unexecuted.
        if (cycles_ >= limit_ || !catch_up() || pause_) {
            uc_emu_stop(uc);
            return;
        }
    }
    if (addr == break_at_ && !at_breakpoint_) {
        at_breakpoint_ = true;
        uc_emu_stop(uc);
        return;
    }
    if (addr - kSramBase < kSramSize && sram_by_hook_) sram_to_ram();
    BlockCost c;
    if (addr + size <= kFlashSize) {
        BlockCost& cached = flash_costs_[addr >> 1];
        if (cached.size != size) cached = cost_of(addr, size);
        c = cached;
    } else {
        c = cost_of(addr, size);
    }
    // A breakpoint on the branch to itself is hit on its first pass, as on the chip.
    if (c.self_branch && handler_ == 0 && !stepping_ && !breakpoint_at(addr)) {
        parked_ = true;
        parked_pc_ = addr;
        if (!first_parked_) first_parked_ = cycles_;
        uc_emu_stop(uc);
        return;
    }
    if (instructions_ + c.instructions > insn_stop_) {
        const std::uint64_t k = insn_stop_ - instructions_;
        if (k == 0) {
            insn_reached_ = true;
        } else {
            cut_ = Cut{Cut::Arm,
                       addr,
                       addr + size,
                       addr,
                       address_after(addr, std::uint32_t(k)),
                       c.instructions,
                       c.instructions - std::uint32_t(k)};
        }
        uc_emu_stop(uc);
        return;
    }
    charge(c, addr, size);
}

std::uint32_t Machine::address_after(std::uint32_t addr, std::uint32_t instructions) const {
    for (std::uint32_t i = 0; i < instructions; ++i) addr += (halfword(addr) >> 11) >= 0x1D ? 4 : 2;
    return addr;
}

namespace {

void set_exit(uc_struct* uc, std::optional<std::uint32_t> at) {
    std::uint64_t a = at.value_or(0);
    uc_ctl_set_exits(uc, &a, at ? 1 : 0);
}

}  // namespace

// Before a run that starts or ends a cut block: its translations go, so that Unicorn
// translates it afresh under the exit, and the block hook must see its first block.
void Machine::start_cut_run() {
    if (cut_.phase == Cut::Arm) {
        uc_ctl_remove_cache(uc_, cut_.from, cut_.end);
        set_exit(uc_, cut_.at);
        cut_.phase = Cut::Running;
    } else if (cut_.phase == Cut::Inside) {
        uc_ctl_remove_cache(uc_, cut_.at, cut_.end);
        // Unicorn's block from `at` ends where the original did unless a length limit cut
        // the original short; then an exit at its end keeps the timing.
        uc_tb tb{};
        if (uc_ctl_request_cache(uc_, cut_.at, &tb) != UC_ERR_OK || cut_.at + tb.size != cut_.end) {
            uc_ctl_remove_cache(uc_, cut_.at, cut_.end);
            set_exit(uc_, cut_.end);
            cut_.phase = Cut::Finishing;
        }
    }
    stop_at_ = 0;
}

// After it: true when the run ended at the cut's exit.
bool Machine::after_cut_run() {
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    if (cut_.phase == Cut::Running && pc == cut_.at) {
        set_exit(uc_, std::nullopt);
        uc_ctl_remove_cache(uc_, cut_.from, cut_.end);
        instructions_ -= cut_.rest;
        expected_next_ = cut_.at;
        cut_.phase = Cut::Inside;
        insn_reached_ = true;
        return true;
    }
    if (cut_.phase == Cut::Finishing && pc == cut_.end) {
        set_exit(uc_, std::nullopt);
        uc_ctl_remove_cache(uc_, cut_.at, cut_.end);
        cut_.phase = Cut::None;
        return true;
    }
    return false;
}

void Machine::on_interrupt(uc_struct* uc, std::uint32_t intno, void* user) {
    auto* m = static_cast<Machine*>(user);
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    // Exception return, unstacked at top level. Unicorn's Cortex-M3 does not see the
    // handler mode we entered, so a branch to EXC_RETURN comes as the prefetch abort of
    // the never-executable address it names; 8 is its own exception-exit.
    if (intno == 8 || (intno == 3 && m->handler_ != 0 && pc >= 0xFFFFFFF0u)) {
        m->exception_return_ = true;
        uc_emu_stop(uc);
        return;
    }
    static const char* const names[] = {
        "",          "undefined instruction", "SVC", "prefetch abort", "data abort", "IRQ", "FIQ",
        "breakpoint"};
    const std::string what = intno < 8 ? names[intno] : "core exception " + std::to_string(intno);
    m->board_->scs.record_fault(intno == 1   ? sim::Scs::kUndefInstr
                                : intno == 3 ? sim::Scs::kIbusErr
                                             : sim::Scs::kPreciseErr);
    m->fault(what + " near " + sim::hex(pc) + ": the chip would take a HardFault");
}

bool Machine::on_unmapped(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t value,
                          void* user) {
    auto* m = static_cast<Machine*>(user);
    if (type == UC_MEM_WRITE_PROT && addr - kSramBase < kSramSize && m->sram_by_hook_) {
        m->store_sram(static_cast<std::uint32_t>(addr), size, static_cast<std::uint64_t>(value));
        return true;  // Unicorn then drops the store to the read-only page
    }
    const char* what = "access to unmapped address";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "read from unmapped address";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "write to unmapped address";
            break;
        case UC_MEM_FETCH_UNMAPPED:
            what = "instruction fetch from unmapped address";
            break;
        case UC_MEM_WRITE_PROT:
            what = "write to flash at";
            break;
        case UC_MEM_FETCH_PROT:
            what = "instruction fetch from non-executable address";
            break;
        default:
            break;
    }
    if (!m->fault_) {
        if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
            m->board_->scs.record_fault(sim::Scs::kIbusErr);
        } else {
            m->board_->scs.record_fault(sim::Scs::kPreciseErr, static_cast<std::uint32_t>(addr));
        }
        m->fault_ =
            std::string(what) + " " + sim::hex(addr) + " (" + std::to_string(size) + " bytes)";
    }
    return false;
}

// A store Unicorn split (unaligned, across a page) comes again byte by byte: writing the
// same bytes twice is harmless. Bytes past the end of SRAM fault on their own.
void Machine::store_sram(std::uint32_t addr, int size, std::uint64_t value) {
    if (!watches_.empty()) watch_hit(addr, std::uint32_t(size), true);
    const std::uint32_t off = addr - kSramBase;
    const std::uint32_t n = std::min<std::uint32_t>(std::uint32_t(size), kSramSize - off);
    if (ff_recording_ && std::memcmp(sram_->bytes + off, &value, std::min(n, 8u)) != 0) {
        ff_dirty_ = true;  // a loop that changes memory does more than wait
    }
    if (n == 4) {
        const auto w = static_cast<std::uint32_t>(value);
        std::memcpy(sram_->bytes + off, &w, 4);
    } else {
        for (std::uint32_t i = 0; i < n && i < 8; ++i) {
            sram_->bytes[off + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
}

void Machine::write_sram(std::uint32_t addr, const void* data, std::uint32_t len) {
    if (sram_by_hook_ && addr >= kSramBase && addr - kSramBase + len <= kSramSize) {
        std::memcpy(sram_->bytes + (addr - kSramBase), data, len);
        return;
    }
    check(uc_mem_write(uc_, addr, data, len), "SRAM write");
}

// Code runs from SRAM: from now on its stores must reach Unicorn's check for changed code.
void Machine::sram_to_ram() {
    sram_by_hook_ = false;
    if (!watches_.empty()) fault("code ran from SRAM under a watchpoint: not supported");
    update_ff_active();
    const uc_err e = uc_mem_protect(uc_, kSramBase, kSramSize, UC_PROT_ALL);
    if (e != UC_ERR_OK) fault(std::string("SRAM made writable: ") + uc_strerror(e));
}

std::uint64_t Machine::mmio_read(uc_struct*, std::uint64_t off, unsigned size, void* user) {
    auto* r = static_cast<Region*>(user);
    return r->machine->access(*r, off, size, false, 0);
}

void Machine::mmio_write(uc_struct*, std::uint64_t off, unsigned size, std::uint64_t value,
                         void* user) {
    auto* r = static_cast<Region*>(user);
    r->machine->access(*r, off, size, true, static_cast<std::uint32_t>(value));
}

std::uint32_t Machine::access(Region& r, std::uint64_t off, unsigned size, bool write,
                              std::uint32_t value) {
    if (fault_) return 0;
    const std::uint32_t addr = r.base + static_cast<std::uint32_t>(off);
    if (size != 4) {
        board_->scs.record_fault(sim::Scs::kPreciseErr, addr);
        fault(std::to_string(size * 8) + "-bit " + (write ? "write to " : "read from ") +
              sim::hex(addr) + ": the peripheral registers take whole words");
        return 0;
    }
    sim::Cycles t = block_start_ + block_accesses_++;
    if (t >= block_end_ && block_end_ > block_start_) t = block_end_ - 1;
    std::uint32_t v = value;
    // Checked before the access: the read must not have run an event or changed a model.
    const bool ff_ok = ff_recording_ && !write && t < board_->clock.next_due() &&
                       board_->bus.quiet_in(r.range, addr);
    try {
        board_->clock.advance_to(t);
        if (write) {
            board_->bus.write_in(r.range, addr, value);
        } else {
            v = board_->bus.read_in(r.range, addr);
        }
    } catch (const std::exception& e) {
        board_->scs.record_fault(sim::Scs::kPreciseErr, addr);
        fault(e.what());
        return 0;
    }
    if (ff_recording_) ff_read(block_accesses_ - 1, addr, v, ff_ok);
    mix_access(t, addr, write, v);
    if (write && r.base == sim::map::kSyscon) refresh_core_clock();
    update_stop();
    if (!watches_.empty()) watch_hit(addr, 4, write);
    return v;
}

sim::Cycles Machine::scaled_slow(sim::Cycles n) {
    const std::uint64_t num = n * sim::kCoreHz + core_frac_;
    core_frac_ = num % core_hz_;
    return num / core_hz_;
}

void Machine::refresh_core_clock() {
    const std::uint64_t hz = board_->syscon.system_clock_hz();
    if (hz == 0) {
        fault("the system clock stopped: the core cannot run on");
        return;
    }
    if (hz != core_hz_) {
        core_hz_ = hz;
        core_frac_ = 0;
    }
}

bool Machine::catch_up() {
    try {
        board_->clock.advance_to(cycles_);
    } catch (const std::exception& e) {
        if (!fault_) fault_ = e.what();
        return false;
    }
    update_stop();
    return !(pending_ != 0 && handler_ == 0);
}

void Machine::update_stop() {
    stop_at_ = std::min(limit_, board_->clock.next_due());
    if ((pending_ != 0 && handler_ == 0) || pause_) stop_at_ = std::min(stop_at_, cycles_);
}

bool Machine::it_active() const { return (reg(UC_ARM_REG_XPSR) & kXpsrItMask) != 0; }

void Machine::enter_exception(int n) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const bool pad = (sp & 4) != 0;
    const std::uint32_t frame = (sp - 32) & ~7u;
    if (frame < kSramBase || sp > kSramBase + kSramSize) {
        throw CoreFault("exception " + std::to_string(n) + " with SP " + sim::hex(sp) +
                        " outside SRAM: the stack has overflowed");
    }
    const std::uint32_t words[8] = {
        reg(UC_ARM_REG_R0),
        reg(UC_ARM_REG_R1),
        reg(UC_ARM_REG_R2),
        reg(UC_ARM_REG_R3),
        reg(UC_ARM_REG_R12),
        reg(UC_ARM_REG_LR),
        resume_pc_,
        (xpsr & ~kXpsrStackAligned) | kXpsrThumb | (pad ? kXpsrStackAligned : 0)};
    write_sram(frame, words, sizeof words);
    const std::uint32_t vector = read_word(4u * std::uint32_t(n));
    if ((vector & 1) == 0) {
        board_->scs.record_fault(sim::Scs::kInvState);
        throw CoreFault("vector " + std::to_string(n) + " is " + sim::hex(vector) +
                        ", without the Thumb bit: the core would take a HardFault");
    }
    set_reg(UC_ARM_REG_SP, frame);
    set_reg(UC_ARM_REG_LR, kExcReturnThreadMsp);
    set_reg(UC_ARM_REG_XPSR, (xpsr & kXpsrFlags) | kXpsrThumb | std::uint32_t(n));
    handler_ = n;
    pending_ &= ~(1ull << n);
    ++taken_[std::size_t(n)];
    parked_ = false;
    cycles_ += scaled(kExceptionCycles);
    resume_pc_ = vector & ~1u;  // the PC last: the next run starts there
    expected_next_ = resume_pc_;
    mix(0xE0000000ull | std::uint64_t(n));
    mix(cycles_);
}

void Machine::return_from_exception() {
    const std::uint32_t exc_return = reg(UC_ARM_REG_PC) | 1u;
    if (exc_return != kExcReturnThreadMsp) {
        throw CoreFault("exception return " + sim::hex(exc_return) +
                        ": only a return to thread mode on the main stack is modelled");
    }
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp < kSramBase || sp + 32 > kSramBase + kSramSize) {
        throw CoreFault("exception return with SP " + sim::hex(sp) + " outside SRAM");
    }
    std::uint32_t w[8];
    check(uc_mem_read(uc_, sp, w, sizeof w), "exception frame");
    set_reg(UC_ARM_REG_R0, w[0]);
    set_reg(UC_ARM_REG_R1, w[1]);
    set_reg(UC_ARM_REG_R2, w[2]);
    set_reg(UC_ARM_REG_R3, w[3]);
    set_reg(UC_ARM_REG_R12, w[4]);
    set_reg(UC_ARM_REG_LR, w[5]);
    set_reg(UC_ARM_REG_SP, sp + 32 + ((w[7] & kXpsrStackAligned) ? 4 : 0));
    set_reg(UC_ARM_REG_XPSR, (w[7] & ~kXpsrStackAligned) | kXpsrThumb);
    handler_ = int(w[7] & 0x1FF);
    cycles_ += scaled(kExceptionCycles);
    resume_pc_ = w[6] & ~1u;
    expected_next_ = resume_pc_;
    mix(0xE1000000ull);
    mix(cycles_);
}

void Machine::run_until(sim::Cycles t, const std::function<bool()>& stop) {
    limit_ = t;
    while (!fault_ && !at_breakpoint_ && !insn_reached_ &&
           debug_stop_.why == DebugStop::Why::None) {
        // Stopped inside a block, the clock stays where that block's accesses left it.
        const bool inside = mid_block();
        if (!inside) board_->clock.advance_to(cycles_);
        if (stop && stop()) break;
        if (cycles_ >= t) break;

        if (!inside && pending_ != 0 && handler_ == 0) {
            if (!it_active()) {
                enter_exception(std::countr_zero(pending_));
                if (stepping_) debug_stop_.why = DebugStop::Why::Step;
                continue;
            }
            parked_ = false;  // run on to the end of the IT block
            ++it_deferrals_;
        }
        if (!inside && parked_) {
            // Only an event can end the branch to itself: skip to it.
            sim::Cycles next = t;
            if (auto e = board_->clock.next_event(); e && *e < next) next = *e;
            if (next <= cycles_) next = cycles_ + 1;
            sim::Cycles dt = next - cycles_;
            const sim::Cycles per =
                std::max<sim::Cycles>(1, (1 + kBranchRefill) * sim::kCoreHz / core_hz_);
            if (insn_stop_ != kNoStop &&
                instructions_ + (parked_remainder_ + dt) / per >= insn_stop_) {
                // Exactly when the count gets there, wherever the run came from.
                const std::uint64_t need = insn_stop_ - instructions_;
                insn_reached_ = true;
                if (need == 0) break;
                dt = need * per - parked_remainder_;
            }
            instructions_ += (parked_remainder_ + dt) / per;
            parked_remainder_ = (parked_remainder_ + dt) % per;
            cycles_ += dt;  // short of the event when the count got there first
            continue;
        }

        update_stop();
        if (pending_ != 0 && handler_ == 0) stop_at_ = cycles_ + 1;  // one block, then retry
        if (cut_.phase != Cut::None) start_cut_run();
        const uc_err e = uc_emu_start(uc_, resume_pc_ | 1u, 0, 0, 0);
        pause_ = false;
        // A pass the core left (an exception, a stop): the head waits longer next time.
        if (ff_recording_) ff_fail();
        if (e != UC_ERR_OK) {
            if (!fault_ && e == UC_ERR_INSN_INVALID)
                board_->scs.record_fault(sim::Scs::kUndefInstr);
            if (!fault_) fault_ = std::string("core stopped: ") + uc_strerror(e);
            break;
        }
        if (fault_) break;
        if (cut_.phase != Cut::None && after_cut_run()) {
            resume_pc_ = reg(UC_ARM_REG_PC);
            continue;
        }
        // Every other stop but an exception return comes before the instruction at
        // expected_next_ runs: a block's first, or the one a debug stop names. Unicorn's
        // own PC is stale there once a code hook is set.
        if (at_breakpoint_) {
            resume_pc_ = expected_next_;
            break;
        }
        if (debug_stop_.why != DebugStop::Why::None) break;  // resume_pc_ is set
        if (exception_return_) {
            exception_return_ = false;
            return_from_exception();
        } else {
            resume_pc_ = expected_next_;
        }
        if (watch_pending_) {  // the access was the last instruction before a return
            debug_stop_ = *watch_pending_;
            watch_pending_.reset();
        } else if (stepping_ && stepped_) {  // it ended its block: a pending exception waits
            debug_stop_.why = DebugStop::Why::Step;
        }
    }
    if (!mid_block()) board_->clock.advance_to(cycles_);
    if (fault_) throw CoreFault(*fault_);
}

void Machine::on_code(uc_struct*, std::uint64_t addr64, std::uint32_t, void* user) {
    auto* m = static_cast<Machine*>(user);
    const auto addr = static_cast<std::uint32_t>(addr64);
    if (m->debug_stop_.why != DebugStop::Why::None) {
        // Unicorn can drop a stop asked for just after a store it took the slow way, and
        // comes here again for the same instruction: ask again.
        if (addr == m->resume_pc_) uc_emu_stop(m->uc_);
        return;
    }
    if (m->watch_pending_) {
        m->debug_stop_ = *m->watch_pending_;
        m->watch_pending_.reset();
        m->stop_before(addr, m->debug_stop_.why);
        return;
    }
    if (m->stepping_) {
        if (m->stepped_ && !(addr > m->it_start_ && addr < m->it_end_)) {
            m->stop_before(addr, DebugStop::Why::Step);
            return;
        }
        if (!m->stepped_) m->note_it_block(addr);
        m->stepped_ = true;
        m->skip_at_ = 0xFFFFFFFFu;
        return;
    }
    const bool skip = addr == m->skip_at_;
    m->skip_at_ = 0xFFFFFFFFu;
    if (!skip && m->breakpoint_at(addr)) {
        m->stop_before(addr, DebugStop::Why::Breakpoint);
    }
}

bool Machine::step_in_it_block() {
    const std::uint16_t hw = halfword(pc());
    const bool it_here = (hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0;
    return (it_here || it_active()) && about_to_execute();
}

// Unicorn keeps the IT state of a block it leaves in the middle only at the block's
// start, so a stop inside an IT block would lose it: a step that starts with an IT
// instruction runs on to the block's end. The debugger's single steps go by instruction
// count there instead (step_in_it_block).
void Machine::note_it_block(std::uint32_t addr) {
    it_start_ = it_end_ = 0;
    const std::uint16_t hw = halfword(addr);
    const unsigned mask = hw & 0xF;
    if ((hw & 0xFF00) != 0xBF00 || mask == 0) return;
    const int n = 4 - std::countr_zero(mask);
    it_start_ = addr;
    it_end_ = address_after(addr + 2, std::uint32_t(n));
}

// Stopped inside the block it was charged for whole: it keeps that time, and its rest
// runs on it (as after run_to_instruction), so a debugger's stops change nothing of
// what follows. The instructions not run yet are not counted.
void Machine::stop_before(std::uint32_t addr, DebugStop::Why why) {
    if (addr > block_addr_ && addr < expected_next_) {
        const BlockCost full = cost_of(block_addr_, expected_next_ - block_addr_);
        const BlockCost done = cost_of(block_addr_, addr - block_addr_);
        const std::uint32_t rest = full.instructions - done.instructions;
        instructions_ -= rest;
        cut_ = Cut{Cut::Inside, block_addr_, expected_next_, block_addr_, addr, 0, rest};
    } else if (addr == block_addr_ && addr < expected_next_) {
        // Before its first instruction: as if the block had not begun.
        const BlockCost full = cost_of(block_addr_, expected_next_ - block_addr_);
        instructions_ -= full.instructions;
        cycles_ = block_start_;
    }
    resume_pc_ = addr;
    expected_next_ = addr;
    debug_stop_.why = why;
    uc_emu_stop(uc_);
}

void Machine::on_watched(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t,
                         void* user) {
    static_cast<Machine*>(user)->watch_hit(static_cast<std::uint32_t>(addr),
                                           static_cast<std::uint32_t>(size), type == UC_MEM_WRITE);
}

// Noted here and stopped at the next instruction: stopping inside the access would
// make Unicorn run it again on resume.
void Machine::watch_hit(std::uint32_t addr, std::uint32_t size, bool write) {
    if (watch_pending_ || debug_stop_.why != DebugStop::Why::None) return;
    for (const WatchRange& w : watches_) {
        if (addr + size <= w.addr || addr >= w.addr + w.len) continue;
        if (w.kind == Watch::Write && !write) continue;
        if (w.kind == Watch::Read && write) continue;
        DebugStop d;
        d.why = DebugStop::Why::Watch;
        d.data_addr = std::max(addr, w.addr);
        d.write = write;
        watch_pending_ = d;
        return;
    }
}

// One hook on every instruction while stepping or watching, else one per breakpoint
// address. Translated blocks carry their hooks, so the ones affected are dropped.
void Machine::update_code_hooks() {
    const bool global = stepping_ || !watches_.empty();
    for (const std::size_t h : code_hooks_) uc_hook_del(uc_, h);
    code_hooks_.clear();
    auto add = [&](std::uint64_t begin, std::uint64_t end) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::on_code), this,
                          begin, end),
              "code hook");
        code_hooks_.push_back(h);
    };
    if (global) {
        add(1, 0);
    } else {
        for (const std::uint32_t a : breakpoints_) add(a, a);
    }
    drop_translations();
    code_hooks_global_ = global;
}

// Unicorn's own flush of every translation takes a second; code runs only from flash
// and SRAM, so those are dropped instead.
void Machine::drop_translations() {
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
}

void Machine::add_breakpoint(std::uint32_t addr) {
    debugged_ = true;
    addr &= ~1u;
    if (breakpoint_at(addr)) return;
    breakpoints_.push_back(addr);
    if (parked_ && addr == parked_pc_) parked_ = false;  // the next pass hits it
    if (!code_hooks_global_) update_code_hooks();
}

void Machine::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
    if (it == breakpoints_.end()) return;
    breakpoints_.erase(it);
    if (!code_hooks_global_) update_code_hooks();
}

void Machine::add_watch(std::uint32_t addr, std::uint32_t len, Watch kind) {
    debugged_ = true;
    WatchRange w{addr, std::max<std::uint32_t>(len, 1), kind, 0};
    // Register accesses are seen in access(); memory through Unicorn's hooks on the range.
    bool mmio = false;
    for (const sim::Bus::Range& r : board_->bus.ranges()) {
        if (addr - r.base < r.size) mmio = true;
    }
    // SRAM stores already come through store_sram while it is read-only to Unicorn: a
    // write hook on top of that makes Unicorn run the next instruction before it stops.
    const bool writes_seen = addr - kSramBase < kSramSize && sram_by_hook_;
    if (!mmio && !(kind == Watch::Write && writes_seen)) {
        const int type = kind == Watch::Read || writes_seen ? UC_HOOK_MEM_READ
                         : kind == Watch::Write             ? UC_HOOK_MEM_WRITE
                                                            : UC_HOOK_MEM_WRITE | UC_HOOK_MEM_READ;
        uc_hook h;
        check(uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Machine::on_watched), this, addr,
                          std::uint64_t(addr) + w.len - 1),
              "watch hook");
        w.hook = h;
        drop_translations();
    }
    watches_.push_back(w);
    update_code_hooks();
}

bool Machine::remove_watch(std::uint32_t addr, std::uint32_t len, Watch kind) {
    len = std::max<std::uint32_t>(len, 1);
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->addr != addr || it->len != len || it->kind != kind) continue;
        if (it->hook != 0) uc_hook_del(uc_, it->hook);
        watches_.erase(it);
        drop_translations();
        update_code_hooks();
        return true;
    }
    return false;
}

void Machine::set_stepping(bool on) {
    if (on) debugged_ = true;
    stepping_ = on;
    stepped_ = false;
    if (on) parked_ = false;  // the branch to itself is stepped, not skipped
    const bool global = stepping_ || !watches_.empty();
    if (global != code_hooks_global_ && (on || !breakpoints_.empty() || code_hooks_global_)) {
        update_code_hooks();
    }
}

void Machine::resume(bool over_breakpoint) {
    debug_stop_ = {};
    watch_pending_.reset();
    stepped_ = false;
    skip_at_ = over_breakpoint ? resume_pc_ : 0xFFFFFFFFu;
}

void Machine::set_core_reg(int r, std::uint32_t v) {
    switch (r) {
        case UC_ARM_REG_PC:
            resume_pc_ = v & ~1u;
            expected_next_ = resume_pc_;
            parked_ = false;
            break;
        case UC_ARM_REG_XPSR:
            // The exception number is the core's state, not a register one can set.
            set_reg(r, (v & ~0x1FFu) | kXpsrThumb | std::uint32_t(handler_));
            break;
        default:
            set_reg(r, v);
            break;
    }
}

// A debugger's access: at this instant, through the models. Into the trace hash only
// when it changed the board's state, as then the run from here is another one.
Machine::DebugAccess Machine::debug_access(std::uint32_t addr, unsigned size, bool write,
                                           std::uint32_t value) {
    try {
        board_->clock.advance_to(cycles_);
        const sim::Board::Snapshot before = board_->save();
        sim::Bus::DebugAccess a =
            write ? board_->bus.debug_write(addr, value, size) : board_->bus.debug_read(addr, size);
        if (write && addr - sim::map::kSyscon < sim::map::kApbBlockSize) refresh_core_clock();
        DebugAccess d{a.value, std::move(a.notes), !(board_->save() == before)};
        if (d.changed) mix_access(cycles_, addr, write, write ? value : d.value);
        update_stop();
        return d;
    } catch (const CoreFault&) {
        throw;
    } catch (const std::exception& e) {
        throw CoreFault(e.what());
    }
}

Machine::DebugAccess Machine::bus_read(std::uint32_t addr, unsigned size) {
    return debug_access(addr, size, false, 0);
}

Machine::DebugAccess Machine::bus_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    return debug_access(addr, size, true, value);
}

void Machine::write_ram(std::uint32_t addr, const void* data, std::uint32_t len) {
    if (addr < kSramBase || addr - kSramBase > kSramSize || len > kSramBase + kSramSize - addr) {
        throw CoreFault("write outside SRAM at " + sim::hex(addr));
    }
    write_sram(addr, data, len);
    if (!sram_by_hook_) uc_ctl_remove_cache(uc_, addr, std::uint64_t(addr) + len);
}

void Machine::reload_flash(std::uint32_t lo, std::uint32_t hi) {
    debugged_ = true;
    hi = std::min(hi, kFlashSize);
    if (lo >= hi) return;
    check(uc_mem_write(uc_, kFlashBase + lo, image_->flash.data() + lo, hi - lo), "flash load");
    uc_ctl_remove_cache(uc_, kFlashBase + lo, kFlashBase + hi);
    // A block that began before lo may reach into it: forget every cost.
    std::fill(flash_costs_.begin(), flash_costs_.end(), BlockCost{});
}

// At a block's start an exception may still be due: the core takes it before the next
// instruction.
bool Machine::about_to_execute() {
    if (mid_block()) return true;
    board_->clock.advance_to(cycles_);
    return !(pending_ != 0 && handler_ == 0 && !it_active());
}

bool Machine::run_to_instruction(std::uint64_t n, const std::function<bool()>& stop,
                                 sim::Cycles until) {
    debugged_ = true;
    if (n < instructions_ || fault_) return false;
    if (n == instructions_ && about_to_execute()) return true;
    // Fast-forward skips whole passes of a loop: it could pass n by. Off, the run is the
    // same, only slower.
    struct Restore {  // however the run ends, a fault thrown included
        Machine& m;
        bool ff;
        ~Restore() {
            m.insn_stop_ = kNoStop;
            m.set_fast_forward(ff);
        }
    };
    {
        const Restore restore{*this, ff_enabled_};
        set_fast_forward(false);
        insn_stop_ = n;
        insn_reached_ = false;
        run_until(until, stop);
    }
    if (cut_.phase == Cut::Arm) {
        // Stopped short before the cut ran: nothing of it happened.
        cut_ = cut_.from == cut_.addr
                   ? Cut{}
                   : Cut{Cut::Inside, cut_.addr, cut_.end, cut_.from, cut_.from, 0, cut_.from_rest};
    }
    const bool reached = insn_reached_;
    insn_reached_ = false;
    return reached;
}

std::uint32_t Machine::stack_high_water() const {
    const std::uint32_t top = kSramBase + kSramSize;
    std::uint32_t floor = kSramBase;
    // An _ebss outside SRAM says nothing about where the stack may reach.
    const auto ebss = image_->symbol("_ebss");
    const bool ebss_in_sram = ebss && ebss->value >= kSramBase && ebss->value <= top;
    if (ebss_in_sram) floor = std::min(top, (ebss->value + 3) & ~3u);
    std::vector<std::uint8_t> ram = read(kSramBase, kSramSize);
    auto word_at = [&](std::uint32_t a) {
        std::uint32_t w;
        std::memcpy(&w, ram.data() + (a - kSramBase), 4);
        return w;
    };
    if (!ebss_in_sram) {
        while (floor < top && word_at(floor) != kSramPattern) floor += 4;
    }
    for (std::uint32_t a = floor; a < top; a += 4) {
        if (word_at(a) != kSramPattern) return top - a;
    }
    return 0;
}

}  // namespace emu
