// What a view of the run (coverage, profile, timeline) is told by the core: each block as
// it is charged, the passes of a wait loop the fast-forward accounts without running
// them, and exception entry and return. Calls and returns are the views' to read from
// the blocks' last instructions (views/code_walk.hpp): the core decodes nothing for them.
//
// The machine tests one pointer per block; without an observer nothing else runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/clock.hpp"

namespace sim {
class Board;
}

namespace emu {

class Observer {
public:
    virtual ~Observer() = default;
    // A boot powers up on this board (fresh, its models at reset): one that watches the
    // models' own events (the bus, the LED) hooks on here.
    virtual void powered_up(sim::Board&) {}
    // The block [addr, addr + size) is about to run, the clock at `now` (its cycles not yet
    // charged; a taken branch's refill into it already is, as the branch's own).
    virtual void block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) = 0;
    // A pass of a wait loop the fast-forward accounted without running it, n times over:
    // pass i starts at start + i * per, each of its blocks `at` cycles into it (after its
    // refill, as block() would see it). Only whole passes are skipped, so the stack a pass
    // ends with is the one it began with.
    struct PassBlock {
        std::uint32_t addr = 0, size = 0;
        sim::Cycles at = 0;
    };
    virtual void skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles start,
                         sim::Cycles per) = 0;
    // Exception n is entered at `now`, before its 12 cycles of stacking.
    virtual void exception_entry(int n, sim::Cycles now) = 0;
    // The handler returned, its unstacking charged: `now` is the thread's again.
    virtual void exception_return(sim::Cycles now) = 0;
};

// Several observers as one, each told in turn.
class Observers : public Observer {
public:
    void add(Observer* o) {
        if (o != nullptr) list_.push_back(o);
    }
    // Null when there is none: the core then pays nothing.
    Observer* get() { return list_.empty() ? nullptr : list_.size() == 1 ? list_[0] : this; }

    void powered_up(sim::Board& board) override {
        for (Observer* o : list_) o->powered_up(board);
    }
    void block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) override {
        for (Observer* o : list_) o->block(addr, size, now);
    }
    void skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles start,
                 sim::Cycles per) override {
        for (Observer* o : list_) o->skipped(pass, n, start, per);
    }
    void exception_entry(int n, sim::Cycles now) override {
        for (Observer* o : list_) o->exception_entry(n, now);
    }
    void exception_return(sim::Cycles now) override {
        for (Observer* o : list_) o->exception_return(now);
    }

private:
    std::vector<Observer*> list_;
};

}  // namespace emu
