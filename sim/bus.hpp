// The register bus of the board model: address ranges mapped to block models, an ordered
// log of every access, reset values held by the blocks themselves, and clock gating.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clock.hpp"
#include "sim/flags.hpp"

namespace sim {

// One memory-mapped block. Offsets are from the block's base; accesses are whole words.
class Block {
public:
    virtual ~Block() = default;
    virtual std::string_view name() const = 0;
    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
    // True when a read at offset changes nothing and returns what it would return at any
    // later time up to the block's next clock event or the next write: a loop that only
    // polls it may be fast-forwarded. The default claims nothing.
    virtual bool quiet(std::uint32_t /*offset*/) const { return false; }
    // A read by the debugger rather than the core: the same, except where the chip
    // tells the two apart.
    virtual std::uint32_t debug_read(std::uint32_t offset) { return read(offset); }
    // A write of the byte lanes set in `lanes` (0xFF per byte) of the aligned word at
    // offset, `value` in every lane as the core drives it. The default is a block on the
    // APB, which has no byte strobes: the block takes the whole word.
    virtual void write_lanes(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
        (void)lanes;
        write(offset, value);
    }
};

struct Access {
    Cycles time;
    std::uint32_t addr;
    bool write;
    std::uint32_t value;  // the value stored, or the value the read returned
    bool operator==(const Access&) const = default;
};

// Thrown for an access no block answers to: a driver bug, never a silent zero.
struct UnmappedAccess : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown when a host test's access budget runs out, so a poll against a model that
// never answers ends the test instead of hanging it.
struct BudgetExhausted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A block's register interface is clocked while a bit of a clock-control word is set:
// a plain load per access, where a callback would cost a call through.
struct ClockGate {
    const std::uint32_t* word = nullptr;  // null: always clocked
    std::uint32_t mask = 0;
    bool open() const { return word == nullptr || (*word & mask) != 0; }
};

class Bus {
public:
    Bus(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) {}

    struct Range {
        std::uint32_t base;
        std::uint32_t size;
        Block* block;
        ClockGate gate;
    };

    void map(std::uint32_t base, std::uint32_t size, Block& block, ClockGate gate = {});
    const std::vector<Range>& ranges() const { return ranges_; }

    std::uint32_t read(std::uint32_t addr);
    void write(std::uint32_t addr, std::uint32_t value);
    // The same, for a caller that already knows the range (index into ranges()) the
    // address falls in, as the virtual board does from the mapping the access came
    // through. Without a budget, a log or a before_access watcher, an aligned access to
    // a clocked block goes straight to it.
    std::uint32_t read_in(std::size_t range, std::uint32_t addr) {
        const Range& r = ranges_[range];
        if (direct(r, addr)) return r.block->read(addr - r.base);
        return read(addr);
    }
    void write_in(std::size_t range, std::uint32_t addr, std::uint32_t value) {
        const Range& r = ranges_[range];
        if (direct(r, addr)) return r.block->write(addr - r.base, value);
        write(addr, value);
    }
    // A read at addr in that range would be a quiet one (see Block::quiet): aligned,
    // clocked, and neither budgeted, logged nor watched.
    bool quiet_in(std::size_t range, std::uint32_t addr) const {
        const Range& r = ranges_[range];
        return direct(r, addr) && r.block->quiet(addr - r.base);
    }

    // A debugger's access, as a probe makes it on the chip's bus: through the block, so a
    // read of a data register still takes its entry, but not the firmware's: no log
    // entry, budget, watcher or flag. size is 1, 2 or 4, addr aligned to it; a narrow
    // read takes its lanes of the word read. A reserved offset reads as zero and an
    // unclocked block reads as zero and ignores writes. `notes` says what the chip did
    // of note (a flag the firmware would have raised, a reserved offset). Throws
    // UnmappedAccess where no block is.
    struct DebugAccess {
        std::uint32_t value = 0;
        std::vector<std::string> notes;
    };
    DebugAccess debug_read(std::uint32_t addr, unsigned size);
    DebugAccess debug_write(std::uint32_t addr, std::uint32_t value, unsigned size);

    // Called before every access with the address, so a host test can let model time
    // pass while the firmware polls (the virtual board keeps time itself).
    std::function<void(std::uint32_t addr)> before_access;

    void set_logging(bool on) { logging_ = on; }
    const std::vector<Access>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    // At most n further accesses; 0 lifts the limit.
    void set_budget(std::uint64_t n) {
        limited_ = n != 0;
        budget_ = n;
    }

private:
    Range* find(std::uint32_t addr);
    Range* find_other(std::uint32_t addr);
    Range& route(std::uint32_t addr, bool write);
    Range& debug_route(std::uint32_t addr, unsigned size);
    void debug_notes(const Flags::State& before, DebugAccess& a);
    bool direct(const Range& r, std::uint32_t addr) const {
        return !logging_ && !limited_ && !before_access && (addr & 3u) == 0 && r.gate.open();
    }

    Clock& clock_;
    Flags& flags_;
    std::vector<Range> ranges_;
    std::size_t last_ = 0;  // index of the range the last access found
    std::vector<Access> log_;
    bool logging_ = true;
    bool limited_ = false;
    std::uint64_t budget_ = 0;
};

// The bus that the host build of the register helpers reaches. Tests set it through
// a Board (see board.hpp).
void set_current_bus(Bus* bus);
Bus* current_bus();

}  // namespace sim
