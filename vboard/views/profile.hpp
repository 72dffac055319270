// The exact cost of a run per function, in the models' 72 MHz cycles: every cycle the core
// is charged goes to the call stack it was charged under, so the profile adds up to the
// run's time with no sampling.
//
// The stacks are the core's calls and exceptions as call_stack.hpp reads them, the
// timeline's too; an exception's frame has its entry and return cycles. A taken branch's
// refill goes to the branch, and a wait loop's cycles stay with the function that
// polls, whether the fast-forward skipped its passes or the core ran them: the profile is
// the same either way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/core/observer.hpp"
#include "vboard/views/call_stack.hpp"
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
    void charge(sim::Cycles now);
    sim::Cycles self(std::size_t node) const { return node < self_.size() ? self_[node] : 0; }

    CallStack stack_;
    std::vector<sim::Cycles> self_;  // by node of the stack's tree
    sim::Cycles last_ = 0;           // the cycles up to here are charged
    sim::Cycles total_ = 0;
    // While one skipped pass is gone through: what it charged, by node.
    bool in_pass_ = false;
    std::vector<std::pair<int, sim::Cycles>> pass_cycles_;
};

}  // namespace emu
