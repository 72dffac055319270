/*
 * Carries register accesses by address to the block mapped there. The firmware's reach the current
 * bus through mmio_load and mmio_store, and route checks budget, alignment and mapping before the
 * clock gate decides whether the block sees them. The debugger's go through debug_read and
 * debug_write, which take narrower sizes, spend no budget, leave no log entry and turn raised
 * flags into notes. A bus has to be made current before the firmware's first access.
 */
#include "sim/bus.hpp"

#include "sim/hex.hpp"

namespace sim {

namespace {
// Not owned: Board's destructor clears it if it still points at that board's bus.
Bus* g_current = nullptr;

// Out of line, so the path every access takes stays short.
[[noreturn, gnu::cold, gnu::noinline]] void budget_exhausted(std::uint32_t addr) {
    throw BudgetExhausted("register access budget exhausted at " + hex(addr));
}

[[noreturn, gnu::cold, gnu::noinline]] void unaligned(std::uint32_t addr) {
    throw UnmappedAccess("unaligned register access at " + hex(addr));
}

[[noreturn, gnu::cold, gnu::noinline]] void unmapped(std::uint32_t addr, bool write) {
    throw UnmappedAccess(std::string(write ? "write to" : "read from") + " unmapped address " +
                         hex(addr));
}
}  // namespace

void set_current_bus(Bus* bus) { g_current = bus; }
Bus* current_bus() { return g_current; }

// The block is kept by pointer, so it must outlive its use here. Ranges must not overlap, which
// nothing checks.
void Bus::map(std::uint32_t base, std::uint32_t size, Block& block, ClockGate gate) {
    ranges_.push_back(Range{base, size, &block, gate});
}

// Drivers work one block at a time: try the block of the last access first.
inline Bus::Range* Bus::find(std::uint32_t addr) {
    // An index stays good when map grows the vector; the comparison also covers a bus with no
    // ranges.
    if (last_ < ranges_.size()) {
        Range& r = ranges_[last_];
        // One unsigned compare tests both ends: for base 0x40040000, address 0x40000000 wraps to
        // 0xFFFC0000, far above the size.
        if (addr - r.base < r.size) return &r;
    }
    return find_other(addr);
}

Bus::Range* Bus::find_other(std::uint32_t addr) {
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        Range& r = ranges_[i];
        if (addr - r.base < r.size) {
            last_ = i;
            return &r;
        }
    }
    return nullptr;
}

inline Bus::Range& Bus::route(std::uint32_t addr, bool write) {
    // Charged before the other checks, so an access that then throws for its address still counts.
    if (limited_) {
        if (budget_ == 0) budget_exhausted(addr);  // and stays exhausted
        --budget_;
    }
    if (addr & 3u) unaligned(addr);
    Range* r = find(addr);
    if (r == nullptr) unmapped(addr, write);
    // Runs before the gate test and the log's time stamp, so both see what the hook changed. It
    // must not map blocks, since r points into ranges_.
    if (before_access) before_access(addr);
    return *r;
}

std::uint32_t Bus::read(std::uint32_t addr) {
    Range& r = route(addr, false);
    std::uint32_t v = 0;
    // A gated block is never reached: the read gives 0, raises a flag and is still logged.
    if (!r.gate.open()) {
        flags_.raise("unclocked-access", std::string(r.block->name()) + " read at " + hex(addr));
    } else {
        v = r.block->read(addr - r.base);
    }
    if (logging_) log_.push_back(Access{clock_.now(), addr, false, v});
    return v;
}

void Bus::write(std::uint32_t addr, std::uint32_t value) {
    Range& r = route(addr, true);
    if (!r.gate.open()) {
        flags_.raise("unclocked-access", std::string(r.block->name()) + " write at " + hex(addr));
    } else {
        r.block->write(addr - r.base, value);
    }
    if (logging_) log_.push_back(Access{clock_.now(), addr, true, value});
}

Bus::Range& Bus::debug_route(std::uint32_t addr, unsigned size) {
    // Natural alignment keeps an access within one word; the size test comes first, so the modulo
    // never sees zero.
    if ((size != 1 && size != 2 && size != 4) || addr % size != 0) unaligned(addr);
    for (Range& r : ranges_) {
        if (addr - r.base < r.size) return r;
    }
    unmapped(addr, false);
}

// The flags an access raised are the chip's answer, told to the debugger; they stay out
// of the run's flags, which are the firmware's.
void Bus::debug_notes(const Flags::State& before, DebugAccess& a) {
    for (const auto& [kind, e] : flags_.entries()) {
        const auto was = before.entries.find(kind);
        // An unchanged count means this access did not raise the kind. For a kind already present,
        // first_detail belongs to an earlier event and is left out.
        if (was != before.entries.end() && was->second.count == e.count) continue;
        const std::string& detail = was == before.entries.end() ? e.first_detail : std::string();
        a.notes.push_back(kind + (detail.empty() ? "" : " (" + detail + ")"));
    }
    flags_.restore(before);
}

Bus::DebugAccess Bus::debug_read(std::uint32_t addr, unsigned size) {
    Range& r = debug_route(addr, size);
    DebugAccess a;
    if (!r.gate.open()) {
        a.notes.push_back(std::string(r.block->name()) + " is not clocked: reads as zero");
        return a;
    }
    // A copy taken before the access, for debug_notes to compare with and put back.
    const Flags::State before = flags_.state();
    const std::uint32_t word = addr & ~3u;
    std::uint32_t v = 0;
    try {
        v = r.block->debug_read(word - r.base);
    } catch (const UnmappedAccess&) {
        a.notes.push_back(std::string(r.block->name()) + ": reserved offset, reads as zero");
    }
    debug_notes(before, a);
    const unsigned shift = 8 * (addr & 3u);
    // With v 0x11223344, a byte at offset 2 shifts by 16 and gives 0x22. Size 4 is split off
    // because shifting 1u by 32 is undefined.
    a.value = size == 4 ? v : (v >> shift) & ((1u << (8 * size)) - 1);
    return a;
}

Bus::DebugAccess Bus::debug_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    Range& r = debug_route(addr, size);
    DebugAccess a;
    if (!r.gate.open()) {
        a.notes.push_back(std::string(r.block->name()) + " is not clocked: the write is lost");
        return a;
    }
    const Flags::State before = flags_.state();
    const std::uint32_t word = addr & ~3u;
    // The core drives a narrow value in every lane of the word.
    std::uint32_t lanes = 0xFFFFFFFF, wide = value;
    // Byte 0xAB at offset 1 becomes wide 0xABABABAB with lanes 0x0000FF00.
    if (size == 1) {
        wide = (value & 0xFF) * 0x01010101u;
        lanes = 0xFFu << (8 * (addr & 3u));
    } else if (size == 2) {
        wide = (value & 0xFFFF) * 0x00010001u;
        lanes = 0xFFFFu << (8 * (addr & 2u));
    }
    try {
        if (size == 4) r.block->write(word - r.base, wide);
        else r.block->write_lanes(word - r.base, wide, lanes);
    } catch (const UnmappedAccess&) {
        a.notes.push_back(std::string(r.block->name()) + ": reserved offset, the write is lost");
    }
    // Only the flags are rolled back; what the write changed in the block stays.
    debug_notes(before, a);
    return a;
}

uint32_t mmio_load(std::uint32_t addr) {
    if (g_current == nullptr) throw UnmappedAccess("register read with no board: " + hex(addr));
    return g_current->read(addr);
}

void mmio_store(std::uint32_t addr, std::uint32_t value) {
    if (g_current == nullptr) throw UnmappedAccess("register write with no board: " + hex(addr));
    g_current->write(addr, value);
}

}  // namespace sim
