#include "vboard/core/machine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/hex.hpp"
#include "vboard/core/symbols.hpp"

namespace emu {

namespace {

using Cut = DebugControl::Cut;

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw CoreFault(std::string(what) + ": " + uc_strerror(e));
}

}  // namespace

// The board's blocks reach Unicorn as one MMIO mapping, from the lowest block to the end of
// the highest: Unicorn searches its map on every SRAM store and register access, and with
// three mappings (flash, SRAM, this one) the search is as short as bare Unicorn's. The gaps
// between the blocks fault in the register callback as an unmapped address would.
struct Machine::Region {
    static constexpr std::uint8_t kNone = 0xFF;
    static constexpr std::uint32_t kPage = 0x1000;

    Machine* machine = nullptr;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    std::uint8_t syscon = kNone;       // the system control block's range
    std::vector<std::uint8_t> window;  // by MB from base: its pages' row in `page`, or kNone
    std::vector<std::uint8_t> page;    // 256 a row, by 4 KB page: the bus range there, or kNone

    // The bus range at offset off of the mapping, or kNone in a gap.
    std::uint8_t range_at(std::uint32_t off) const {
        const std::uint8_t w = window[off >> 20];
        return w == kNone ? kNone : page[std::size_t(w) << 8 | (off >> 12 & 0xFFu)];
    }
};

std::unique_ptr<Machine::Region> Machine::bus_mapping(Machine* m,
                                                      const std::vector<sim::Bus::Range>& ranges) {
    using R = Region;
    auto r = std::make_unique<R>();
    r->machine = m;
    if (ranges.empty()) return r;
    if (ranges.size() >= R::kNone) throw CoreFault("peripheral map: too many blocks");
    std::uint64_t lo = ranges[0].base, hi = 0;
    for (const sim::Bus::Range& b : ranges) {
        if (b.base % R::kPage != 0 || b.size % R::kPage != 0 || b.size == 0) {
            throw CoreFault("peripheral map: a block at " + sim::hex(b.base) +
                            " not in whole pages");
        }
        lo = std::min<std::uint64_t>(lo, b.base);
        hi = std::max<std::uint64_t>(hi, std::uint64_t(b.base) + b.size);
    }
    r->base = std::uint32_t(lo);
    r->size = std::uint32_t(hi - lo);
    r->window.assign(((hi - lo) >> 20) + 1, R::kNone);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const sim::Bus::Range& b = ranges[i];
        if (b.base == sim::map::kSyscon) r->syscon = std::uint8_t(i);
        for (std::uint32_t off = b.base - r->base; off - (b.base - r->base) < b.size;
             off += R::kPage) {
            std::uint8_t& w = r->window[off >> 20];
            if (w == R::kNone) {
                if (r->page.size() / 256 >= R::kNone) throw CoreFault("peripheral map: too spread");
                w = std::uint8_t(r->page.size() / 256);
                r->page.resize(r->page.size() + 256, R::kNone);
            }
            r->page[std::size_t(w) << 8 | (off >> 12 & 0xFFu)] = std::uint8_t(i);
        }
    }
    return r;
}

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
        sram_ = std::make_unique<SramBytes>();  // zeros
        check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_->bytes), "SRAM");
        check(uc_mem_protect(uc_, kSramBase, kSramSize, UC_PROT_READ | UC_PROT_EXEC),
              "SRAM stores");
        sram_by_hook_ = true;
        blocks_ = bus_mapping(this, board.bus.ranges());
        if (blocks_->size != 0) {
            check(uc_mmio_map(uc_, blocks_->base, blocks_->size, &Machine::mmio_read, blocks_.get(),
                              &Machine::mmio_write, blocks_.get()),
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
    find_stack_floor();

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
    timing_.s.expected_next = resume_pc_;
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
    board.raise_exception = [this](int n) { exc_.pend(n); };
    board.scs.core = {[this] { return exc_.s.handler; }, [this] { return exc_.s.pending; },
                      [this](int n) {
                          if (n > 0 && n < 64) exc_.s.pending &= ~(1ull << n);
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
    find_stack_floor();
    restore(power_up_);
    dbg_.break_at = DebugControl::kNone;
    limit_ = stop_at_ = 0;
    ff_.forget();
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

// Unicorn maps the gaps between the blocks too; they read as unmapped here as they fault
// in the core.
bool Machine::in_gap(std::uint32_t addr, std::uint32_t len) const {
    const Region& r = *blocks_;
    if (len == 0 || r.size == 0) return false;
    const std::uint64_t end = std::uint64_t(addr) + len;
    if (end <= r.base || addr >= std::uint64_t(r.base) + r.size) return false;
    const std::uint64_t from = std::max<std::uint64_t>(addr, r.base) - r.base;
    const std::uint64_t to = std::min<std::uint64_t>(end, std::uint64_t(r.base) + r.size) - r.base;
    for (std::uint64_t off = from & ~std::uint64_t(Region::kPage - 1); off < to;
         off += Region::kPage) {
        if (r.range_at(std::uint32_t(off)) == Region::kNone) return true;
    }
    return false;
}

std::vector<std::uint8_t> Machine::read(std::uint32_t addr, std::uint32_t len) const {
    std::vector<std::uint8_t> out(len);
    if (in_gap(addr, len) || uc_mem_read(uc_, addr, out.data(), len) != UC_ERR_OK) {
        throw CoreFault("read of unmapped memory at " + sim::hex(addr));
    }
    return out;
}

std::uint32_t Machine::read_word(std::uint32_t addr) const {
    std::uint32_t v = 0;
    if (in_gap(addr, 4) || uc_mem_read(uc_, addr, &v, 4) != UC_ERR_OK) {
        throw CoreFault("read of unmapped memory at " + sim::hex(addr));
    }
    return v;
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

BlockCost Machine::cost_of(std::uint32_t addr, std::uint32_t size) const {
    return block_cost([this](std::uint32_t a) { return halfword(a); }, addr, size);
}

// Called by Unicorn before every translated block runs: charges its cycles, and stops
// the core where a model event, a breakpoint or the idle loop asks for it. The common
// case, a flash block seen before with nothing due and nothing watching blocks, makes no
// call, so that it saves no registers either.
void Machine::on_block(uc_struct* uc, std::uint64_t addr64, std::uint32_t size, void* user) {
    auto* m = static_cast<Machine*>(user);
    const auto addr = static_cast<std::uint32_t>(addr64);
    Timing& tm = m->timing_;
    const bool taken = addr != tm.s.expected_next;
    if (addr < kFlashSize && tm.whole()) {
        const BlockCost& c = m->flash_costs_[addr >> 1];
        const sim::Cycles start = tm.s.cycles + (taken ? tm.whole_cycles(kBranchRefill) : 0);
        if (start < m->stop_at_ && c.size == size && !c.self_branch && addr != m->dbg_.break_at &&
            tm.s.instructions + c.instructions <= m->dbg_.insn_stop && m->observer_ == nullptr) {
            bool plain = !m->ff_.active || (!taken && !m->ff_.recording);
            if (!plain && !m->ff_.recording) {
                // Most taken branches reach a head that waits before its next try (see
                // ff_block): counted down here.
                FastForward::Head& h = m->ff_.heads[addr >> 1];
                if (h.kind == FastForward::kPlain && h.wait > 0) {
                    --h.wait;
                    plain = true;
                }
            }
            if (plain) {
                tm.s.cycles = start;
                tm.charge_whole(c, addr, size);
                return;
            }
        }
    }
    m->on_block_checked(uc, addr, size);
}

[[gnu::noinline]] void Machine::on_block_checked(uc_struct* uc, std::uint32_t addr,
                                                 std::uint32_t size) {
    const bool taken = addr != timing_.s.expected_next;
    if (taken) {  // the block before ended in a taken branch
        timing_.s.cycles += timing_.scaled(kBranchRefill);
        timing_.s.expected_next = addr;
    }
    if (timing_.s.cycles < stop_at_ && addr != dbg_.break_at && addr + size <= kFlashSize) {
        const BlockCost& c = flash_costs_[addr >> 1];
        if (c.size == size && !c.self_branch &&
            timing_.s.instructions + c.instructions <= dbg_.insn_stop) {
            if (ff_.active && (taken || ff_.recording)) {
                ff_block(addr, c, taken);
                if (timing_.s.cycles >= stop_at_) {  // skipped up to an event
                    block_slow(uc, addr, size);
                    return;
                }
            }
            if (observer_ != nullptr) observer_->block(addr, size, timing_.s.cycles);
            timing_.charge(c, addr, size);
            return;
        }
    }
    block_slow(uc, addr, size);
}

void Machine::block_slow(uc_struct* uc, std::uint32_t addr, std::uint32_t size) {
    ff_.recording = false;  // an event, a breakpoint or a new block: no loop to trust
    if (dbg_.cut.phase != Cut::None && cut_part(uc, addr)) return;
    if (timing_.s.cycles >= stop_at_) {
        // A model event is due. Most (a frame ends, a write cycle ends) only change what
        // the next register access sees and need no stop; one that pends an exception
        // does. A stop here leaves this block unexecuted.
        if (timing_.s.cycles >= limit_ || !catch_up() || pause_) {
            uc_emu_stop(uc);
            return;
        }
    }
    if (addr == dbg_.break_at && !dbg_.at_breakpoint) {
        dbg_.at_breakpoint = true;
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
    if (c.self_branch && exc_.s.handler == 0 && !dbg_.stepping && !dbg_.breakpoint_at(addr)) {
        if (observer_ != nullptr) observer_->block(addr, size, timing_.s.cycles);
        ff_.s.parked = true;
        ff_.s.parked_pc = addr;
        if (!ff_.s.first_parked) ff_.s.first_parked = timing_.s.cycles;
        uc_emu_stop(uc);
        return;
    }
    if (timing_.s.instructions + c.instructions > dbg_.insn_stop) {
        const std::uint64_t k = dbg_.insn_stop - timing_.s.instructions;
        if (k == 0) {
            dbg_.insn_reached = true;
        } else {
            dbg_.cut = Cut{Cut::Arm,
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
    if (observer_ != nullptr) observer_->block(addr, size, timing_.s.cycles);
    timing_.charge(c, addr, size);
}

// A part of a block stopped inside: true when the block at addr is one. Its checks were
// made when it first came; it keeps the time it was charged, and nothing runs between its
// parts, not even a due event.
bool Machine::cut_part(uc_struct* uc, std::uint32_t addr) {
    if (dbg_.cut.phase == Cut::Running && addr == dbg_.cut.from) {
        if (dbg_.cut.from == dbg_.cut.addr) {
            if (observer_ != nullptr) observer_->block(addr, dbg_.cut.end - addr, timing_.s.cycles);
            timing_.charge(cost_of(addr, dbg_.cut.end - addr), addr, dbg_.cut.end - addr);
        } else {
            timing_.s.instructions += dbg_.cut.from_rest;
            timing_.s.expected_next = dbg_.cut.end;
        }
        return true;
    }
    if ((dbg_.cut.phase == Cut::Inside || dbg_.cut.phase == Cut::Finishing) &&
        addr == dbg_.cut.at) {
        if (timing_.s.instructions + dbg_.cut.rest > dbg_.insn_stop) {
            // The stop asked for is further inside the same block (a Finishing run's exit
            // at the block's end gives way to the cut's).
            const auto k = std::uint32_t(dbg_.insn_stop - timing_.s.instructions);
            dbg_.cut = Cut{Cut::Arm,
                           dbg_.cut.addr,
                           dbg_.cut.end,
                           dbg_.cut.at,
                           address_after(dbg_.cut.at, k),
                           dbg_.cut.rest,
                           dbg_.cut.rest - k};
            uc_emu_stop(uc);
            return true;
        }
        timing_.s.instructions += dbg_.cut.rest;
        timing_.s.expected_next = dbg_.cut.end;
        if (dbg_.cut.phase == Cut::Inside) dbg_.cut.phase = Cut::None;
        return true;
    }
    return false;
}

std::uint32_t Machine::address_after(std::uint32_t addr, std::uint32_t instructions) const {
    return emu::address_after([this](std::uint32_t a) { return halfword(a); }, addr, instructions);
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
    if (dbg_.cut.phase == Cut::Arm) {
        uc_ctl_remove_cache(uc_, dbg_.cut.from, dbg_.cut.end);
        set_exit(uc_, dbg_.cut.at);
        dbg_.cut.phase = Cut::Running;
    } else if (dbg_.cut.phase == Cut::Inside) {
        uc_ctl_remove_cache(uc_, dbg_.cut.at, dbg_.cut.end);
        // Unicorn's block from `at` ends where the original did unless a length limit cut
        // the original short; then an exit at its end keeps the timing.
        uc_tb tb{};
        if (uc_ctl_request_cache(uc_, dbg_.cut.at, &tb) != UC_ERR_OK ||
            dbg_.cut.at + tb.size != dbg_.cut.end) {
            uc_ctl_remove_cache(uc_, dbg_.cut.at, dbg_.cut.end);
            set_exit(uc_, dbg_.cut.end);
            dbg_.cut.phase = Cut::Finishing;
        }
    }
    stop_at_ = 0;
}

// After it: true when the run ended at the cut's exit.
bool Machine::after_cut_run() {
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    if (dbg_.cut.phase == Cut::Running && pc == dbg_.cut.at) {
        set_exit(uc_, std::nullopt);
        uc_ctl_remove_cache(uc_, dbg_.cut.from, dbg_.cut.end);
        timing_.s.instructions -= dbg_.cut.rest;
        timing_.s.expected_next = dbg_.cut.at;
        dbg_.cut.phase = Cut::Inside;
        dbg_.insn_reached = true;
        return true;
    }
    if (dbg_.cut.phase == Cut::Finishing && pc == dbg_.cut.end) {
        set_exit(uc_, std::nullopt);
        uc_ctl_remove_cache(uc_, dbg_.cut.at, dbg_.cut.end);
        dbg_.cut.phase = Cut::None;
        return true;
    }
    return false;
}

void Machine::on_interrupt(uc_struct* uc, std::uint32_t intno, void* user) {
    auto* m = static_cast<Machine*>(user);
    if (m->fault_) {  // the rest of a block after an access between the blocks
        uc_emu_stop(uc);
        return;
    }
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    // Exception return, unstacked at top level. Unicorn's Cortex-M3 does not see the
    // handler mode we entered, so a branch to EXC_RETURN comes as the prefetch abort of
    // the never-executable address it names; 8 is its own exception-exit.
    if (intno == 8 || (intno == 3 && m->exc_.s.handler != 0 && pc >= 0xFFFFFFF0u)) {
        m->exc_.return_due = true;
        uc_emu_stop(uc);
        return;
    }
    constexpr std::uint32_t kSemihostBkpt = 0xBEAB;
    if (intno == 7 && m->semihost_ && m->halfword(pc) == kSemihostBkpt) {
        try {
            m->set_reg(UC_ARM_REG_R0, m->semihost_(m->reg(UC_ARM_REG_R0), m->reg(UC_ARM_REG_R1)));
        } catch (const CoreFault& e) {
            m->fault(e.what());
            return;
        }
        uc_emu_stop(uc);  // the run goes on after the BKPT, which ended its block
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

// Every SRAM store comes here: a word store with nothing watching or recording, above the
// lowest store so far, makes no call.
bool Machine::on_unmapped(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t value,
                          void* user) {
    auto* m = static_cast<Machine*>(user);
    const std::uint64_t off = addr - kSramBase;
    if (type == UC_MEM_WRITE_PROT && off < kSramSize && m->sram_by_hook_) {
        if (m->fault_) return false;  // after an access between the blocks: the core stops
        if (size == 4 && off <= kSramSize - 4 && off >= m->note_below_ && !m->ff_.recording &&
            m->dbg_.watches.empty()) {
            const auto w = static_cast<std::uint32_t>(value);
            std::memcpy(m->sram_->bytes + off, &w, 4);
        } else {
            m->store_sram(static_cast<std::uint32_t>(addr), size,
                          static_cast<std::uint64_t>(value));
        }
        return true;  // Unicorn then drops the store to the read-only page
    }
    m->unmapped(type, addr, size);
    return false;
}

[[gnu::noinline]] void Machine::unmapped(int type, std::uint64_t addr, int size) {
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
    if (!fault_) {
        if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
            board_->scs.record_fault(sim::Scs::kIbusErr);
        } else {
            board_->scs.record_fault(sim::Scs::kPreciseErr, static_cast<std::uint32_t>(addr));
        }
        fault_ = std::string(what) + " " + sim::hex(addr) + " (" + std::to_string(size) + " bytes)";
        if (type == UC_MEM_WRITE_UNMAPPED) {
            if (auto stack = stack_below_sram(static_cast<std::uint32_t>(addr))) fault_ = stack;
        }
    }
}

// A store Unicorn split (unaligned, across a page) comes again byte by byte: writing the
// same bytes twice is harmless. Bytes past the end of SRAM fault on their own.
void Machine::store_sram(std::uint32_t addr, int size, std::uint64_t value) {
    if (!dbg_.watches.empty()) watch_hit(addr, std::uint32_t(size), true);
    const std::uint32_t off = addr - kSramBase;
    const std::uint32_t n = std::min<std::uint32_t>(std::uint32_t(size), kSramSize - off);
    // Only a store below every store so far can deepen the stack or be the stack's in
    // static data; with the check of loads on, every store is noted.
    if (off < note_below_) [[unlikely]]
        note_store(off, n, Store::Core);
    if (ff_.recording && std::memcmp(sram_->bytes + off, &value, std::min(n, 8u)) != 0) {
        ff_.dirty = true;  // a loop that changes memory does more than wait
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

void Machine::write_sram(std::uint32_t addr, const void* data, std::uint32_t len, Store by) {
    if (addr >= kSramBase && addr - kSramBase < kSramSize) {
        note_store(addr - kSramBase, std::min(len, kSramBase + kSramSize - addr), by);
    }
    if (sram_by_hook_ && addr >= kSramBase && addr - kSramBase + len <= kSramSize) {
        std::memcpy(sram_->bytes + (addr - kSramBase), data, len);
        return;
    }
    check(uc_mem_write(uc_, addr, data, len), "SRAM write");
}

// Code runs from SRAM: from now on its stores must reach Unicorn's check for changed code.
void Machine::sram_to_ram() {
    sram_by_hook_ = false;
    if (!dbg_.watches.empty()) fault("code ran from SRAM under a watchpoint: not supported");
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
    const std::uint8_t range = r.range_at(static_cast<std::uint32_t>(off));
    if (range == Region::kNone) {
        bus_gap(addr, size, write);
        return 0;
    }
    if (size != 4) {
        access_fault(addr, std::to_string(size * 8) + "-bit " +
                               (write ? "write to " : "read from ") + sim::hex(addr) +
                               ": the peripheral registers take whole words");
        return 0;
    }
    const sim::Cycles t = timing_.access_time();
    std::uint32_t v = value;
    // Checked before the access: the read must not have run an event or changed a model.
    const bool ff_ok = ff_.recording && !write && t < board_->clock.next_due() &&
                       board_->bus.quiet_in(range, addr);
    try {
        board_->clock.advance_to(t);
        if (write) {
            board_->bus.write_in(range, addr, value);
        } else {
            v = board_->bus.read_in(range, addr);
        }
    } catch (const std::exception& e) {
        access_fault(addr, e.what());
        return 0;
    }
    if (ff_.recording) ff_.read(timing_.s.block_accesses - 1, addr, v, ff_ok);
    mix_access(t, addr, write, v);
    if (write && range == r.syscon) refresh_core_clock();
    update_stop();
    if (!dbg_.watches.empty()) watch_hit(addr, 4, write);
    return v;
}

// An access between the blocks: as Unicorn's own unmapped access, except that the core
// stops at the end of the block, whose further stores and exceptions the fault drops.
[[gnu::noinline]] void Machine::bus_gap(std::uint32_t addr, unsigned size, bool write) {
    unmapped(write ? UC_MEM_WRITE_UNMAPPED : UC_MEM_READ_UNMAPPED, addr, int(size));
    uc_emu_stop(uc_);
}

// Out of access(), which every register access runs through, with what it takes to
// build the message.
[[gnu::noinline]] void Machine::access_fault(std::uint32_t addr, const std::string& why) {
    board_->scs.record_fault(sim::Scs::kPreciseErr, addr);
    fault(why);
}

void Machine::refresh_core_clock() {
    const std::uint64_t hz = board_->syscon.system_clock_hz();
    if (hz == 0) {
        fault("the system clock stopped: the core cannot run on: " + board_->syscon.why_stopped());
        return;
    }
    timing_.set_core_hz(hz);
}

bool Machine::catch_up() {
    try {
        board_->clock.advance_to(timing_.s.cycles);
    } catch (const std::exception& e) {
        if (!fault_) fault_ = e.what();
        return false;
    }
    update_stop();
    return !(exc_.due());
}

bool Machine::it_active() const { return (reg(UC_ARM_REG_XPSR) & kXpsrItMask) != 0; }

void Machine::enter_exception(int n) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    const Exceptions::Frame f =
        Exceptions::entry_frame(n, sp,
                                {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2),
                                 reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR)},
                                resume_pc_, reg(UC_ARM_REG_XPSR));
    if (f.sp < kSramBase && sp >= kSramBase && sp <= kSramBase + kSramSize) {
        throw CoreFault(frame_below_sram(f.sp));
    }
    if (f.sp < kSramBase || sp > kSramBase + kSramSize) {
        throw CoreFault("exception " + std::to_string(n) + " at PC " + where(resume_pc_) +
                        " with SP " + sim::hex(sp) + " outside SRAM: the stack has overflowed");
    }
    if (stack_floor_ && f.sp - kSramBase <= *stack_floor_ + kNearFloor) sram_use_.near_floor = true;
    write_sram(f.sp, f.words.data(), sizeof f.words, Store::Frame);
    // The table VTOR names: 0 out of reset, moved by the firmware (or a bootloader's
    // jump to an application) to flash or SRAM.
    const std::uint32_t vector = read_word(board_->scs.state().vtor + 4u * std::uint32_t(n));
    if ((vector & 1) == 0) {
        board_->scs.record_fault(sim::Scs::kInvState);
        throw CoreFault("vector " + std::to_string(n) + " is " + sim::hex(vector) +
                        ", without the Thumb bit: the core would take a HardFault");
    }
    set_reg(UC_ARM_REG_SP, f.sp);
    set_reg(UC_ARM_REG_LR, kExcReturnThreadMsp);
    set_reg(UC_ARM_REG_XPSR, f.xpsr);
    exc_.entered(n);
    if (observer_ != nullptr) observer_->exception_entry(n, timing_.s.cycles);
    ff_.s.parked = false;
    timing_.s.cycles += timing_.scaled(kExceptionCycles);
    resume_pc_ = vector & ~1u;  // the PC last: the next run starts there
    timing_.s.expected_next = resume_pc_;
    mix(0xE0000000ull | std::uint64_t(n));
    mix(timing_.s.cycles);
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
    set_reg(UC_ARM_REG_SP, Exceptions::sp_after_return(sp, w[7]));
    set_reg(UC_ARM_REG_XPSR, Exceptions::xpsr_after_return(w[7]));
    exc_.returned(w[7]);
    timing_.s.cycles += timing_.scaled(kExceptionCycles);
    resume_pc_ = w[6] & ~1u;
    timing_.s.expected_next = resume_pc_;
    if (observer_ != nullptr) observer_->exception_return(timing_.s.cycles);
    mix(0xE1000000ull);
    mix(timing_.s.cycles);
}

void Machine::run_until(sim::Cycles t, const std::function<bool()>& stop) {
    limit_ = t;
    while (!fault_ && !dbg_.at_breakpoint && !dbg_.insn_reached &&
           dbg_.stop.why == DebugStop::Why::None) {
        // Stopped inside a block, the clock stays where that block's accesses left it.
        const bool inside = dbg_.mid_block();
        if (!inside) board_->clock.advance_to(timing_.s.cycles);
        if (stop && stop()) break;
        if (timing_.s.cycles >= t) break;

        if (!inside && exc_.due()) {
            if (!it_active()) {
                enter_exception(exc_.next());
                if (dbg_.stepping) dbg_.stop.why = DebugStop::Why::Step;
                continue;
            }
            ff_.s.parked = false;  // run on to the end of the IT block
            ++exc_.s.it_deferrals;
        }
        if (!inside && ff_.s.parked) {
            // Only an event can end the branch to itself: skip to it.
            sim::Cycles next = t;
            if (auto e = board_->clock.next_event(); e && *e < next) next = *e;
            if (next <= timing_.s.cycles) next = timing_.s.cycles + 1;
            sim::Cycles dt = next - timing_.s.cycles;
            const sim::Cycles per =
                std::max<sim::Cycles>(1, (1 + kBranchRefill) * sim::kCoreHz / timing_.s.core_hz);
            if (dbg_.insn_stop != DebugControl::kNoStop &&
                timing_.s.instructions + (ff_.s.parked_remainder + dt) / per >= dbg_.insn_stop) {
                // Exactly when the count gets there, wherever the run came from.
                const std::uint64_t need = dbg_.insn_stop - timing_.s.instructions;
                dbg_.insn_reached = true;
                if (need == 0) break;
                dt = need * per - ff_.s.parked_remainder;
            }
            timing_.s.instructions += (ff_.s.parked_remainder + dt) / per;
            ff_.s.parked_remainder = (ff_.s.parked_remainder + dt) % per;
            timing_.s.cycles += dt;  // short of the event when the count got there first
            continue;
        }

        update_stop();
        if (exc_.due()) stop_at_ = timing_.s.cycles + 1;  // one block, then retry
        if (dbg_.cut.phase != Cut::None) start_cut_run();
        const uc_err e = uc_emu_start(uc_, resume_pc_ | 1u, 0, 0, 0);
        pause_ = false;
        // A pass the core left (an exception, a stop): the head waits longer next time.
        if (ff_.recording) ff_.fail();
        if (e != UC_ERR_OK) {
            if (!fault_ && e == UC_ERR_INSN_INVALID)
                board_->scs.record_fault(sim::Scs::kUndefInstr);
            if (!fault_) fault_ = std::string("core stopped: ") + uc_strerror(e);
            break;
        }
        if (fault_) break;
        if (dbg_.cut.phase != Cut::None && after_cut_run()) {
            resume_pc_ = reg(UC_ARM_REG_PC);
            continue;
        }
        // Every other stop but an exception return comes before the instruction at
        // timing_.s.expected_next runs: a block's first, or the one a debug stop names. Unicorn's
        // own PC is stale there once a code hook is set.
        if (dbg_.at_breakpoint) {
            resume_pc_ = timing_.s.expected_next;
            break;
        }
        if (dbg_.stop.why != DebugStop::Why::None) break;  // resume_pc_ is set
        if (exc_.return_due) {
            exc_.return_due = false;
            return_from_exception();
        } else {
            resume_pc_ = timing_.s.expected_next;
        }
        if (dbg_.watch_pending) {  // the access was the last instruction before a return
            dbg_.stop = *dbg_.watch_pending;
            dbg_.watch_pending.reset();
        } else if (dbg_.stepping &&
                   dbg_.stepped) {  // it ended its block: a pending exception waits
            dbg_.stop.why = DebugStop::Why::Step;
        }
    }
    if (!dbg_.mid_block()) board_->clock.advance_to(timing_.s.cycles);
    if (fault_) throw CoreFault(*fault_);
}

void Machine::on_code(uc_struct*, std::uint64_t addr64, std::uint32_t, void* user) {
    auto* m = static_cast<Machine*>(user);
    const auto addr = static_cast<std::uint32_t>(addr64);
    const DebugControl::Verdict v = m->dbg_.at_instruction(
        [m](std::uint32_t a) { return m->halfword(a); }, addr, m->resume_pc_);
    if (v.what == DebugControl::Verdict::StopAgain) uc_emu_stop(m->uc_);
    if (v.what == DebugControl::Verdict::Stop) m->stop_before(addr, v.why);
}

bool Machine::step_in_it_block() {
    const std::uint16_t hw = halfword(pc());
    const bool it_here = (hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0;
    return (it_here || it_active()) && about_to_execute();
}

// Stopped inside the block it was charged for whole: it keeps that time, and its rest
// runs on it (as after run_to_instruction), so a debugger's stops change nothing of
// what follows. The instructions not run yet are not counted.
void Machine::stop_before(std::uint32_t addr, DebugStop::Why why) {
    if (addr > timing_.block_addr && addr < timing_.s.expected_next) {
        const BlockCost full =
            cost_of(timing_.block_addr, timing_.s.expected_next - timing_.block_addr);
        const BlockCost done = cost_of(timing_.block_addr, addr - timing_.block_addr);
        const std::uint32_t rest = full.instructions - done.instructions;
        timing_.s.instructions -= rest;
        dbg_.cut = Cut{
            Cut::Inside, timing_.block_addr, timing_.s.expected_next, timing_.block_addr, addr, 0,
            rest};
    } else if (addr == timing_.block_addr && addr < timing_.s.expected_next) {
        // Before its first instruction: as if the block had not begun.
        const BlockCost full =
            cost_of(timing_.block_addr, timing_.s.expected_next - timing_.block_addr);
        timing_.s.instructions -= full.instructions;
        timing_.s.cycles = timing_.s.block_start;
    }
    resume_pc_ = addr;
    timing_.s.expected_next = addr;
    dbg_.stop.why = why;
    uc_emu_stop(uc_);
}

void Machine::on_watched(uc_struct*, int type, std::uint64_t addr, int size, std::int64_t,
                         void* user) {
    static_cast<Machine*>(user)->watch_hit(static_cast<std::uint32_t>(addr),
                                           static_cast<std::uint32_t>(size), type == UC_MEM_WRITE);
}

void Machine::watch_hit(std::uint32_t addr, std::uint32_t size, bool write) {
    dbg_.watch_hit(addr, size, write);
}

// One hook on every instruction while stepping or watching, else one per breakpoint
// address. Translated blocks carry their hooks, so the ones affected are dropped.
void Machine::update_code_hooks() {
    const bool global = dbg_.hooks_global();
    for (const std::size_t h : dbg_.code_hooks) uc_hook_del(uc_, h);
    dbg_.code_hooks.clear();
    auto add = [&](std::uint64_t begin, std::uint64_t end) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::on_code), this,
                          begin, end),
              "code hook");
        dbg_.code_hooks.push_back(h);
    };
    if (global) {
        add(1, 0);
    } else {
        for (const std::uint32_t a : dbg_.breakpoints) add(a, a);
    }
    drop_translations();
    dbg_.code_hooks_global = global;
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
    if (!dbg_.add_breakpoint(addr)) return;
    if (ff_.s.parked && addr == ff_.s.parked_pc) ff_.s.parked = false;  // the next pass hits it
    if (!dbg_.code_hooks_global) update_code_hooks();
}

void Machine::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    if (!dbg_.remove_breakpoint(addr)) return;
    if (!dbg_.code_hooks_global) update_code_hooks();
}

void Machine::add_watch(std::uint32_t addr, std::uint32_t len, Watch kind) {
    debugged_ = true;
    DebugControl::WatchRange w{addr, std::max<std::uint32_t>(len, 1), kind, 0};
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
    dbg_.watches.push_back(w);
    update_code_hooks();
}

bool Machine::remove_watch(std::uint32_t addr, std::uint32_t len, Watch kind) {
    len = std::max<std::uint32_t>(len, 1);
    for (auto it = dbg_.watches.begin(); it != dbg_.watches.end(); ++it) {
        if (it->addr != addr || it->len != len || it->kind != kind) continue;
        if (it->hook != 0) uc_hook_del(uc_, it->hook);
        dbg_.watches.erase(it);
        drop_translations();
        update_code_hooks();
        return true;
    }
    return false;
}

void Machine::set_stepping(bool on) {
    if (on) debugged_ = true;
    dbg_.stepping = on;
    dbg_.stepped = false;
    if (on) ff_.s.parked = false;  // the branch to itself is stepped, not skipped
    const bool global = dbg_.hooks_global();
    if (global != dbg_.code_hooks_global &&
        (on || !dbg_.breakpoints.empty() || dbg_.code_hooks_global)) {
        update_code_hooks();
    }
}

void Machine::resume(bool over_breakpoint) { dbg_.resume(over_breakpoint, resume_pc_); }

void Machine::set_core_reg(int r, std::uint32_t v) {
    switch (r) {
        case UC_ARM_REG_PC:
            resume_pc_ = v & ~1u;
            timing_.s.expected_next = resume_pc_;
            ff_.s.parked = false;
            break;
        case UC_ARM_REG_XPSR:
            // The exception number is the core's state, not a register one can set.
            set_reg(r, (v & ~0x1FFu) | kXpsrThumb | std::uint32_t(exc_.s.handler));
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
        board_->clock.advance_to(timing_.s.cycles);
        const sim::Board::Snapshot before = board_->save();
        sim::Bus::DebugAccess a =
            write ? board_->bus.debug_write(addr, value, size) : board_->bus.debug_read(addr, size);
        if (write && addr - sim::map::kSyscon < sim::map::kApbBlockSize) refresh_core_clock();
        DebugAccess d{a.value, std::move(a.notes), !(board_->save() == before)};
        if (d.changed) mix_access(timing_.s.cycles, addr, write, write ? value : d.value);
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
    write_sram(addr, data, len, Store::Debugger);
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
    if (dbg_.mid_block()) return true;
    board_->clock.advance_to(timing_.s.cycles);
    return !(exc_.due() && !it_active());
}

bool Machine::run_to_instruction(std::uint64_t n, const std::function<bool()>& stop,
                                 sim::Cycles until) {
    debugged_ = true;
    if (n < timing_.s.instructions || fault_) return false;
    if (n == timing_.s.instructions && about_to_execute()) return true;
    // Fast-forward skips whole passes of a loop: it could pass n by. Off, the run is the
    // same, only slower.
    struct Restore {  // however the run ends, a fault thrown included
        Machine& m;
        bool ff;
        ~Restore() {
            m.dbg_.insn_stop = DebugControl::kNoStop;
            m.set_fast_forward(ff);
        }
    };
    {
        const Restore restore{*this, ff_.enabled};
        set_fast_forward(false);
        dbg_.insn_stop = n;
        dbg_.insn_reached = false;
        run_until(until, stop);
    }
    if (dbg_.cut.phase == Cut::Arm) {
        // Stopped short before the cut ran: nothing of it happened.
        dbg_.cut = dbg_.cut.from == dbg_.cut.addr ? Cut{} : Cut{Cut::Inside,       dbg_.cut.addr,
                                                                dbg_.cut.end,      dbg_.cut.from,
                                                                dbg_.cut.from,     0,
                                                                dbg_.cut.from_rest};
    }
    const bool reached = dbg_.insn_reached;
    dbg_.insn_reached = false;
    return reached;
}

}  // namespace emu
