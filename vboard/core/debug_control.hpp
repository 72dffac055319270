// A debugger's control of the core: breakpoints, watchpoints, single steps and the stops
// inside a translated block they lead to. This part keeps the bookkeeping and decides;
// the machine owns the Unicorn hooks that report to it and carries its decisions out.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

struct DebugStop {
    enum class Why { None, Step, Breakpoint, Watch };
    Why why = Why::None;
    std::uint32_t data_addr = 0;  // Watch: the address accessed
    bool write = false;           // Watch: a store
};
enum class Watch { Write, Read, Access };

// The IT block that starts at addr, its instructions read by
// fetch(address): [addr, end), or nothing when hw is no IT instruction.
template <class Fetch>
std::optional<std::uint32_t> it_block_end(const Fetch& fetch, std::uint32_t addr) {
    const std::uint16_t hw = fetch(addr);
    const unsigned mask = hw & 0xF;
    if ((hw & 0xFF00) != 0xBF00 || mask == 0) return std::nullopt;
    std::uint32_t end = addr + 2;
    for (int i = 0; i < 4 - std::countr_zero(mask); ++i) end += (fetch(end) >> 11) >= 0x1D ? 4 : 2;
    return end;
}

class DebugControl {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // no address
    static constexpr std::uint64_t kNoStop = ~std::uint64_t{0};

    // A stop at an instruction inside the block [addr, end) as the uninterrupted run
    // translates it. Arm: found where, nothing run yet. Running: the run from `from`
    // (addr, or an earlier stop inside) goes to an exit at `at`; the block is charged
    // whole when it starts. Inside: stopped at `at`, `rest` instructions of the block
    // still to run. Finishing: the rest runs under an exit at `end`, needed only when
    // Unicorn's block from `at` would run past the original's end.
    struct Cut {
        enum Phase : std::uint8_t { None, Arm, Running, Inside, Finishing };
        Phase phase = None;
        std::uint32_t addr = 0, end = 0, from = 0, at = 0;
        std::uint32_t from_rest = 0, rest = 0;
    };
    // What a snapshot keeps: a stop inside a block, the rest of it still to run.
    struct State {
        bool inside_block = false;  // stopped inside the block [cut_addr, cut_end)
        std::uint32_t cut_addr = 0, cut_end = 0, cut_rest = 0;
        bool operator==(const State&) const = default;
    };
    State save() const {
        if (cut.phase != Cut::Inside) return {};
        return {true, cut.addr, cut.end, cut.rest};
    }
    // pc: where the core stands, inside the block when the state says so.
    void restore(const State& s, std::uint32_t pc) {
        cut = s.inside_block
                  ? Cut{Cut::Inside, s.cut_addr, s.cut_end, s.cut_addr, pc, 0, s.cut_rest}
                  : Cut{};
        at_breakpoint = false;
    }

    bool mid_block() const {
        return cut.phase == Cut::Inside || (cut.phase == Cut::Arm && cut.from != cut.addr);
    }

    bool breakpoint_at(std::uint32_t addr) const {
        return std::find(breakpoints.begin(), breakpoints.end(), addr) != breakpoints.end();
    }
    // False when nothing changed: the address already had one.
    bool add_breakpoint(std::uint32_t addr) {
        if (breakpoint_at(addr)) return false;
        breakpoints.push_back(addr);
        return true;
    }
    bool remove_breakpoint(std::uint32_t addr) {
        auto it = std::find(breakpoints.begin(), breakpoints.end(), addr);
        if (it == breakpoints.end()) return false;
        breakpoints.erase(it);
        return true;
    }

    struct WatchRange {
        std::uint32_t addr, len;
        Watch kind;
        std::size_t hook;  // Unicorn's hook on the range, 0 when none is needed
    };
    // The stop the access of [addr, addr + size) calls for, the first watch it meets.
    std::optional<DebugStop> watch_match(std::uint32_t addr, std::uint32_t size, bool write) const;
    // Noted and stopped at the next instruction: stopping inside the access would make
    // Unicorn run it again on resume.
    void watch_hit(std::uint32_t addr, std::uint32_t size, bool write) {
        if (watch_pending || stop.why != DebugStop::Why::None) return;
        watch_pending = watch_match(addr, size, write);
    }

    // One code hook on every instruction while stepping or watching, else one per
    // breakpoint address.
    bool hooks_global() const { return stepping || !watches.empty(); }

    // The code hook's verdict before the instruction at addr: run it, stop before it
    // (why says for what), or ask Unicorn again for the stop already made.
    struct Verdict {
        enum What : std::uint8_t { Run, Stop, StopAgain };
        What what = Run;
        DebugStop::Why why = DebugStop::Why::None;
    };
    template <class Fetch>
    Verdict at_instruction(const Fetch& fetch, std::uint32_t addr, std::uint32_t resume_pc);

    // Before running on from a stop at pc.
    void resume(bool over_breakpoint, std::uint32_t pc) {
        stop = {};
        watch_pending.reset();
        stepped = false;
        skip_at = over_breakpoint ? pc : kNone;
    }

    std::uint32_t break_at = kNone;  // a test's breakpoint on a block's start
    bool at_breakpoint = false;
    std::vector<std::uint32_t> breakpoints;
    std::vector<WatchRange> watches;
    std::vector<std::size_t> code_hooks;
    bool code_hooks_global = false;
    bool stepping = false;
    bool stepped = false;                    // the step's instruction has begun
    std::uint32_t it_start = 0, it_end = 0;  // the IT block a step runs through
    std::uint32_t skip_at = kNone;           // the breakpoint a resume runs over
    std::optional<DebugStop> watch_pending;
    DebugStop stop;
    Cut cut;
    std::uint64_t insn_stop = kNoStop;  // run_to_instruction's count
    bool insn_reached = false;
};

// Unicorn keeps the IT state of a block it leaves in the middle only at the block's
// start, so a stop inside an IT block would lose it: a step that starts with an IT
// instruction runs on to the block's end. The debugger's single steps go by instruction
// count there instead (Machine::step_in_it_block).
template <class Fetch>
DebugControl::Verdict DebugControl::at_instruction(const Fetch& fetch, std::uint32_t addr,
                                                   std::uint32_t resume_pc) {
    if (stop.why != DebugStop::Why::None) {
        // Unicorn can drop a stop asked for just after a store it took the slow way, and
        // comes here again for the same instruction: ask again.
        return {addr == resume_pc ? Verdict::StopAgain : Verdict::Run};
    }
    if (watch_pending) {
        stop = *watch_pending;
        watch_pending.reset();
        return {Verdict::Stop, stop.why};
    }
    if (stepping) {
        if (stepped && !(addr > it_start && addr < it_end))
            return {Verdict::Stop, DebugStop::Why::Step};
        if (!stepped) {
            const auto end = it_block_end(fetch, addr);
            it_start = end ? addr : 0;
            it_end = end.value_or(0);
        }
        stepped = true;
        skip_at = kNone;
        return {};
    }
    const bool skip = addr == skip_at;
    skip_at = kNone;
    if (!skip && breakpoint_at(addr)) return {Verdict::Stop, DebugStop::Why::Breakpoint};
    return {};
}

}  // namespace emu
