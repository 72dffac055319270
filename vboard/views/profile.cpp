/*
 * Charges each stretch of core time to the call-stack node that was the leaf while it passed, then
 * adds the charges up into folded stacks and a table by function. Block and exception events first
 * charge the time since last_ to the old leaf and only then move the stack; the other way round,
 * the callee would pay for its caller. The counts in self_ and total_ run on across boots, while
 * last_ goes back to 0 with each.
 */
#include "vboard/views/profile.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace emu {

Profile::Profile(const Image& image, const DebugInfo& info) : stack_(image, info) {}

void Profile::charge(sim::Cycles now) {
    // An event at or before last_ adds nothing and leaves last_ where it is, so no cycle is
    // charged twice.
    if (now <= last_) return;
    const int leaf = stack_.leaf();
    // The tree may have gained nodes since the last charge; their entries start at 0.
    if (self_.size() < stack_.nodes()) self_.resize(stack_.nodes());
    self_[std::size_t(leaf)] += now - last_;
    total_ += now - last_;
    if (in_pass_) pass_cycles_.emplace_back(leaf, now - last_);
    last_ = now;
}

// The first pass as the core would have run it, the others as copies of it: a pass ends
// on the stack it began with (calls inside it, a wait's poll of the tick count, included).
void Profile::skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles start,
                      sim::Cycles per) {
    if (pass.empty() || n == 0) return;
    // Time before the loop is charged while in_pass_ is still false, or it would be multiplied
    // along with the pass.
    charge(start);
    in_pass_ = true;
    pass_cycles_.clear();
    stack_.begin_pass();
    for (const PassBlock& b : pass) block(b.addr, b.size, start + b.at);
    charge(start + per);
    in_pass_ = false;
    stack_.end_pass(n);
    // The walk above charged one pass; the other n - 1 are added here by node. With per = 10 and n
    // = 5 the walk charges 10, this loop 40, and last_ ends at start + 50.
    for (const auto& [node, c] : pass_cycles_) {
        self_[std::size_t(node)] += c * (n - 1);
        total_ += c * (n - 1);
    }
    last_ = start + n * per;
}

void Profile::block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) {
    charge(now);
    stack_.block(addr, size);
}

void Profile::exception_entry(int n, sim::Cycles now) {
    charge(now);
    stack_.exception_entry(n);
}

void Profile::exception_return(sim::Cycles now) {
    charge(now);
    stack_.exception_return();
}

void Profile::end_boot(sim::Cycles now) {
    charge(now);
    stack_.reset();
    last_ = 0;
}

void Profile::powered_up(sim::Board&) {
    stack_.reset();
    last_ = 0;
}

std::string Profile::folded() const {
    std::string out;
    const std::size_t count = stack_.nodes();
    std::vector<std::string> path(count);
    for (std::size_t i = 1; i < count; ++i) {
        const CallStack::Node& n = stack_.node(int(i));
        // A parent has a lower number than its children, so its path is already built. The root,
        // node 0, adds no name.
        path[i] = n.parent > 0 ? path[std::size_t(n.parent)] + ";" + n.name : n.name;
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < count; ++i)
        if (self(i) > 0) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return path[a] < path[b]; });
    for (std::size_t i : order) {
        out +=
            (i == 0 ? std::string("(power-up)") : path[i]) + " " + std::to_string(self(i)) + "\n";
    }
    return out;
}

std::vector<Profile::Row> Profile::rows() const {
    std::map<std::string, Row> by_name;
    const std::size_t count = stack_.nodes();
    std::vector<sim::Cycles> subtree(count);
    for (std::size_t i = count; i-- > 0;) {  // children come after their parents
        const CallStack::Node& n = stack_.node(int(i));
        subtree[i] += self(i);
        if (n.parent >= 0) subtree[std::size_t(n.parent)] += subtree[i];
    }
    for (std::size_t i = 1; i < count; ++i) {
        const CallStack::Node& n = stack_.node(int(i));
        Row& r = by_name[n.name];
        r.name = n.name;
        r.self += self(i);
        r.calls += n.calls;
        bool nested = false;  // a recursive call's cycles are in its outer one's already
        for (int p = n.parent; p > 0; p = stack_.node(p).parent)
            nested = nested || stack_.node(p).name == n.name;
        // If f spends 10 cycles and the f it calls spends 5, self is 15, and total is the outer
        // subtree's 15, not 20.
        if (!nested) r.total += subtree[i];
    }
    std::vector<Row> out;
    out.reserve(by_name.size());
    for (auto& [name, r] : by_name) out.push_back(r);
    // The map gives the rows by name and the sort is stable, so equal self cycles stay in name
    // order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Row& a, const Row& b) { return a.self > b.self; });
    return out;
}

std::string Profile::table(std::size_t n) const {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "%-26s %12s %6s %12s %6s %8s\n", "function", "self cycles",
                  "self", "total cycles", "total", "calls");
    out += line;
    // With nothing charged, 1.0 avoids a division by zero. total_ includes the root's cycles,
    // which rows() leaves out.
    const double all = total_ > 0 ? double(total_) : 1.0;
    const std::vector<Row> rs = rows();
    for (std::size_t i = 0; i < rs.size() && i < n; ++i) {
        const Row& r = rs[i];
        std::snprintf(line, sizeof line, "%-26s %12llu %5.1f%% %12llu %5.1f%% %8llu\n",
                      r.name.c_str(), static_cast<unsigned long long>(r.self),
                      100.0 * double(r.self) / all, static_cast<unsigned long long>(r.total),
                      100.0 * double(r.total) / all, static_cast<unsigned long long>(r.calls));
        out += line;
    }
    return out;
}

}  // namespace emu
