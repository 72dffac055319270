// What a view of the run (coverage, profile, timeline) is told by the core: each block as
// it is charged, the passes of a wait loop the fast-forward accounts without running
// them, and exception entry and return. Calls and returns are the views' to read from
// the blocks' last instructions (views/code_walk.hpp): the core decodes nothing for them.
//
// The machine tests one pointer per block; without an observer nothing else runs.
#pragma once

#include <cstdint>

#include "sim/clock.hpp"

namespace emu {

class Observer {
public:
    virtual ~Observer() = default;
    // The block [addr, addr + size) is about to run, the clock at `now` (its cycles not yet
    // charged; a taken branch's refill into it already is, as the branch's own).
    virtual void block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) = 0;
    // The block ran n more times inside a wait loop the fast-forward skipped: its time is
    // the clock's, seen at the next block, and stays with the code that polls.
    virtual void skipped(std::uint32_t addr, std::uint32_t size, std::uint64_t n) = 0;
    // Exception n is entered at `now`, before its 12 cycles of stacking.
    virtual void exception_entry(int n, sim::Cycles now) = 0;
    // The handler returned, its unstacking charged: `now` is the thread's again.
    virtual void exception_return(sim::Cycles now) = 0;
};

}  // namespace emu
