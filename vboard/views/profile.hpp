// The exact cost of a run per function, in the models' 72 MHz cycles: every cycle the core
// is charged goes to the call stack it was charged under, so the profile adds up to the
// run's time with no sampling.
//
// Calls are the core's own branches with link (BL, BLX), a frame ending when the core comes
// back to its return address; an exception's entry is a frame of its own on top of the stack
// it interrupted, named after its handler, with its entry and return cycles. A taken
// branch's refill goes to the branch, and a wait loop's cycles stay with the function that
// polls, whether the fast-forward skipped its passes or the core ran them: the profile is
// the same either way.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/core/observer.hpp"
#include "vboard/views/debug_info.hpp"

namespace emu {

class Profile : public Observer {
public:
    // Both must outlive the profile.
    Profile(const Image& image, const DebugInfo& info);

    void block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) override;
    void skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles start,
                 sim::Cycles per) override;
    void exception_entry(int n, sim::Cycles now) override;
    void exception_return(sim::Cycles now) override;
    // The boot ended at `now`: its last cycles are charged, and the next boot starts from
    // power-up at time 0.
    void end_boot(sim::Cycles now);
    // A power-up that came without end_boot (a debugger's reset): the stack starts afresh,
    // the old boot's cycles after the last one charged are not known.
    void powered_up(sim::Board&) override;
    // The cycles up to `now` charged (a debugger asks in the middle of a run).
    void charge_to(sim::Cycles now) { charge(now); }

    sim::Cycles total() const { return total_; }
    // One line per call stack with cycles of its own: "entry;main;lcd_putc 1234".
    std::string folded() const;
    struct Row {
        std::string name;
        sim::Cycles self = 0, total = 0;  // total: with what it called, recursion once
        std::uint64_t calls = 0;
    };
    // By function, the most self cycles first.
    std::vector<Row> rows() const;
    // The first n rows as a table, with each one's share of the run.
    std::string table(std::size_t n) const;

private:
    struct Node {
        int parent = -1;
        std::string name;
        sim::Cycles self = 0;
        std::uint64_t calls = 0;
        std::map<std::string, int> children;
    };
    struct Frame {
        int node = 0;
        std::uint32_t ret = 0;  // where its caller goes on
        bool exception = false;
        bool call_due = false;  // (exception frames) the thread's BL target not reached yet
        std::uint32_t call_ret = 0;
        int leaf = 0;
    };
    int child(int parent, const std::string& name);
    std::string name_at(std::uint32_t addr) const;
    void charge(sim::Cycles now);
    void set_leaf(std::uint32_t addr);

    const Image* image_;
    const DebugInfo* info_;
    std::vector<Node> nodes_;
    std::vector<Frame> stack_;
    int leaf_ = 0;  // the node the cycles from last_ on belong to
    sim::Cycles last_ = 0;
    sim::Cycles total_ = 0;
    bool call_due_ = false;  // the last block ended in a call: the next is its target
    std::uint32_t call_ret_ = 0;
    // While one skipped pass is gone through: what it charged and called, by node.
    bool in_pass_ = false;
    std::vector<std::pair<int, sim::Cycles>> pass_cycles_;
    std::vector<int> pass_calls_;
};

}  // namespace emu
