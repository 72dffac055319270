// What the machine sees of SRAM beyond its bytes: the power-up contents, the stack's
// depth, a stack grown into static data or below SRAM, and loads of bytes never written.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "sim/hex.hpp"
#include "sim/power_up.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/core/symbols.hpp"

namespace emu {

namespace {

constexpr std::uint32_t kSramTop = kSramBase + kSramSize;

// The bytes a push-type store lays under SP: PUSH, STMDB SP!, and STR, STRB, STRH or STRD
// pre-indexed down with writeback to SP, which move SP only after they land. 0 for others.
std::uint32_t push_reach(std::uint16_t hw1, std::uint16_t hw2) {
    if ((hw1 & 0xFE00) == 0xB400) return 4 * std::uint32_t(std::popcount(hw1 & 0x1FFu));
    if (hw1 == 0xE92D) return 4 * std::uint32_t(std::popcount(hw2));
    if (hw1 == 0xE96D) return 4 * (hw2 & 0xFFu);
    if ((hw1 == 0xF80D || hw1 == 0xF82D || hw1 == 0xF84D) && (hw2 & 0x0F00) == 0x0D00)
        return hw2 & 0xFFu;
    return 0;
}
constexpr std::uint32_t kMaxPushReach = 4 * 0xFF;  // STRD's offset

}  // namespace

void Machine::find_stack_floor() {
    stack_floor_.reset();
    if (auto ebss = fw_symbol(*image_, FwSymbol::Ebss)) {
        stack_floor_ = std::min(kSramTop, (ebss->value + 3) & ~3u) - kSramBase;
    }
}

void Machine::power_up_sram(std::optional<std::uint64_t> seed) {
    sram_use_.seed = seed;
    sram_use_.low = kSramSize;
    sram_use_.deeper = 0;
    sram_use_.near_floor = false;
    if (seed) {
        sim::PowerUpBytes(*seed).fill(sram_->bytes);
    } else {
        std::memset(sram_->bytes, 0, kSramSize);
    }
    update_note_below();
}

std::vector<std::uint8_t> Machine::power_up_contents() const {
    std::vector<std::uint8_t> out(kSramSize, 0);
    if (sram_use_.seed) sim::PowerUpBytes(*sram_use_.seed).fill(out);
    return out;
}

void Machine::check_uninit(bool on) {
    auto add = [this](int type, void* fn, std::uint64_t lo, std::uint64_t hi) {
        uc_hook h;
        if (uc_hook_add(uc_, &h, type, fn, this, lo, hi) != UC_ERR_OK) {
            throw CoreFault("a hook for --check-uninit was refused");
        }
        return h;
    };
    if (on && uninit_hook_ == 0) {
        uninit_hook_ = add(UC_HOOK_MEM_READ, reinterpret_cast<void*>(&Machine::on_sram_load),
                           kSramBase, kSramTop - 1);
        // Every instruction's address, so that a flag names the very load or store.
        insn_hook_ =
            add(UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::on_insn), kFlashBase, kSramTop - 1);
        drop_translations();
    } else if (!on && uninit_hook_ != 0) {
        uc_hook_del(uc_, uninit_hook_);
        uc_hook_del(uc_, insn_hook_);
        uninit_hook_ = insn_hook_ = 0;
        drop_translations();
    }
    sram_use_.written.assign(on ? kSramSize / 8 : 0, 0);
    update_note_below();
}

void Machine::on_insn(uc_struct*, std::uint64_t addr, std::uint32_t, void* user) {
    static_cast<Machine*>(user)->insn_pc_ = static_cast<std::uint32_t>(addr);
}

std::string Machine::access_pc() const {
    if (insn_hook_ != 0) return "PC " + where(insn_pc_);
    return "in the code from " + where(timing_.block_addr);
}

std::string Machine::store_pc(std::uint32_t addr, std::uint32_t sp) const {
    if (insn_hook_ == 0) {
        if (auto pc = push_storing(addr, sp)) return "PC " + where(*pc);
    }
    return access_pc();
}

// The push of the block running that lays addr under SP: the one running now, as an
// earlier one would have moved SP past it.
std::optional<std::uint32_t> Machine::push_storing(std::uint32_t addr, std::uint32_t sp) const {
    // Most stores under the floor are of statics, far under SP: no push reaches them.
    if (addr >= sp || sp - addr > kMaxPushReach) return std::nullopt;
    for (std::uint32_t pc = timing_.block_addr; pc < timing_.s.expected_next;) {
        const std::uint16_t hw1 = halfword(pc);
        const bool wide = (hw1 >> 11) >= 0x1D;
        const std::uint32_t reach = push_reach(hw1, wide ? halfword(pc + 2) : 0);
        if (addr < sp && sp - addr <= reach) return pc;
        pc += wide ? 4 : 2;
    }
    return std::nullopt;
}

void Machine::note_store(std::uint32_t off, std::uint32_t n, Store by) {
    if (!sram_use_.written.empty()) sram_use_.mark(off, n);
    if (!stack_floor_ || off >= *stack_floor_) {
        sram_use_.low = std::min(sram_use_.low, off);
    } else if (by == Store::Frame) {
        stack_into_static(kSramBase + off, "PC " + where(resume_pc_), by);
    } else if (by == Store::Core &&
               (sram_use_.near_floor || sram_use_.low - *stack_floor_ <= kNearFloor)) {
        const std::uint32_t addr = kSramBase + off, sp = reg(UC_ARM_REG_SP);
        if (addr >= sp || push_storing(addr, sp)) stack_into_static(addr, store_pc(addr, sp), by);
    }
    update_note_below();
}

void Machine::stack_into_static(std::uint32_t addr, const std::string& pc, Store by) {
    constexpr const char* kKind = "stack-into-bss";
    sram_use_.deeper = std::max(sram_use_.deeper, kSramTop - addr);
    std::string detail;
    if (board_->flags.count(kKind) == 0) {
        const std::uint32_t floor = kSramBase + *stack_floor_;
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "%s stores at 0x%08X, %u bytes deep and %u bytes below _ebss (0x%08X): ",
                      by == Store::Frame ? "an exception entry" : "the stack", addr,
                      kSramTop - addr, floor - addr, floor);
        detail = buf + pc;
    }
    board_->flags.raise(kKind, detail);
}

std::optional<std::string> Machine::stack_below_sram(std::uint32_t addr) {
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (addr >= kSramBase || !(addr >= sp || push_storing(addr, sp))) return std::nullopt;
    return below_sram("the stack", addr, store_pc(addr, sp));
}

std::string Machine::frame_below_sram(std::uint32_t frame) {
    return below_sram("an exception entry", frame, "PC " + where(resume_pc_));
}

std::string Machine::below_sram(const char* who, std::uint32_t addr, const std::string& pc) {
    char buf[112];
    std::snprintf(buf, sizeof buf, "%s stores at 0x%08X, %u bytes deep, below SRAM: ", who, addr,
                  kSramTop - addr);
    std::string detail = buf + pc;
    sram_use_.deeper = std::max(sram_use_.deeper, kSramTop - addr);
    board_->flags.raise("stack-below-sram", detail);
    return detail;
}

void Machine::on_sram_load(uc_struct*, int, std::uint64_t addr64, int size, std::int64_t,
                           void* user) {
    auto* m = static_cast<Machine*>(user);
    SramUse& u = m->sram_use_;
    const auto addr = static_cast<std::uint32_t>(addr64);
    if (u.written.empty() || addr - kSramBase >= kSramSize) return;
    const std::uint32_t off = addr - kSramBase;
    const auto n = static_cast<std::uint32_t>(size);
    const auto first = u.unwritten(off, n);
    if (!first) return;
    constexpr const char* kKind = "uninit-read";
    std::string detail;
    if (m->board_->flags.count(kKind) == 0) {
        detail = m->access_pc() + " loads " + std::to_string(n) +
                 (n == 1 ? " byte at " : " bytes at ") + m->where(addr) +
                 ", not written since power-up";
    }
    m->board_->flags.raise(kKind, detail);
    u.mark(off, n);  // each byte once, as its first use
}

std::string Machine::where(std::uint32_t addr) const {
    std::string out = sim::hex(addr);
    if (auto name = image_->symbol_at(addr)) out += " (" + *name + ")";
    return out;
}

std::uint32_t Machine::stack_high_water() const {
    const std::vector<std::uint8_t> was = power_up_contents();
    auto changed = [&](std::uint32_t off) { return std::memcmp(sram_->bytes + off, &was[off], 4); };
    if (stack_floor_) {
        // Every store is seen while SRAM is read-only to Unicorn; code run from SRAM stores
        // past the hook, and what it changed still shows against the power-up contents.
        std::uint32_t low = std::min(sram_use_.low & ~3u, kSramSize);
        for (std::uint32_t off = *stack_floor_; off + 4 <= low; off += 4) {
            if (changed(off) != 0) {
                low = off;
                break;
            }
        }
        return std::max(kSramSize - std::max(low, *stack_floor_), (sram_use_.deeper + 3) & ~3u);
    }
    // Without _ebss: past the static data the start-up wrote from the bottom, the first
    // word still as it powered up, the stack is the first word changed above it.
    const std::uint32_t deeper = (sram_use_.deeper + 3) & ~3u;
    std::uint32_t off = 0;
    while (off + 4 <= kSramSize && changed(off) != 0) off += 4;
    for (; off + 4 <= kSramSize; off += 4) {
        if (changed(off) != 0) return std::max(kSramSize - off, deeper);
    }
    return deeper;
}

}  // namespace emu
