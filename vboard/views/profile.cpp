#include "vboard/views/profile.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "vboard/views/code_walk.hpp"

namespace emu {

Profile::Profile(const Image& image, const DebugInfo& info) : image_(&image), info_(&info) {
    nodes_.push_back(Node{});
    stack_.push_back(Frame{});
}

int Profile::child(int parent, const std::string& name) {
    auto it = nodes_[std::size_t(parent)].children.find(name);
    if (it != nodes_[std::size_t(parent)].children.end()) return it->second;
    const int n = int(nodes_.size());
    nodes_.push_back(Node{parent, name, 0, 0, {}});
    nodes_[std::size_t(parent)].children.emplace(name, n);
    return n;
}

std::string Profile::name_at(std::uint32_t addr) const {
    if (const DebugInfo::Function* f = info_->function_at(addr)) return f->name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", addr);
    return buf;
}

void Profile::charge(sim::Cycles now) {
    if (now <= last_) return;
    nodes_[std::size_t(leaf_)].self += now - last_;
    total_ += now - last_;
    if (in_pass_) pass_cycles_.emplace_back(leaf_, now - last_);
    last_ = now;
}

// Code reached without a call of its own (a tail call's branch, the reset handler) is
// shown under the frame it runs in; a branch to a function's first instruction is a call.
void Profile::set_leaf(std::uint32_t addr) {
    const int top = stack_.back().node;
    const std::string name = name_at(addr);
    const int was = leaf_;
    leaf_ = nodes_[std::size_t(top)].name == name ? top : child(top, name);
    const DebugInfo::Function* f = info_->function_at(addr);
    if (leaf_ != was && leaf_ != top && f != nullptr && f->low == addr) {
        ++nodes_[std::size_t(leaf_)].calls;
        if (in_pass_) pass_calls_.push_back(leaf_);
    }
}

// The first pass as the core would have run it, the others as copies of it: a pass ends
// on the stack it began with (calls inside it, a wait's poll of the tick count, included).
void Profile::skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles start,
                      sim::Cycles per) {
    if (pass.empty() || n == 0) return;
    charge(start);
    in_pass_ = true;
    pass_cycles_.clear();
    pass_calls_.clear();
    for (const PassBlock& b : pass) block(b.addr, b.size, start + b.at);
    charge(start + per);
    in_pass_ = false;
    for (const auto& [node, c] : pass_cycles_) {
        nodes_[std::size_t(node)].self += c * (n - 1);
        total_ += c * (n - 1);
    }
    for (const int node : pass_calls_) nodes_[std::size_t(node)].calls += n - 1;
    last_ = start + n * per;
}

void Profile::block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) {
    charge(now);
    if (call_due_) {
        call_due_ = false;
        const int n = child(leaf_, name_at(addr));
        ++nodes_[std::size_t(n)].calls;
        if (in_pass_) pass_calls_.push_back(n);
        stack_.push_back(Frame{n, call_ret_, false, false, 0, 0});
    } else {
        while (stack_.size() > 1 && !stack_.back().exception && stack_.back().ret == addr)
            stack_.pop_back();
    }
    set_leaf(addr);
    if (addr + size <= kFlashSize) {
        const auto fetch = [this](std::uint32_t a) {
            return std::uint16_t(image_->flash[a] | image_->flash[a + 1] << 8);
        };
        if (block_exit(fetch, addr, size).end == BlockEnd::Call) {
            call_due_ = true;
            call_ret_ = addr + size;
        }
    }
}

void Profile::exception_entry(int n, sim::Cycles now) {
    charge(now);
    const std::uint32_t vector = 4u * std::uint32_t(n);
    std::string name = "exception " + std::to_string(n);
    if (vector + 4 <= image_->flash.size()) {
        const std::uint32_t handler = image_->word(vector) & ~1u;
        if (info_->function_at(handler) != nullptr) name = name_at(handler);
    }
    const int node = child(leaf_, name);
    ++nodes_[std::size_t(node)].calls;
    stack_.push_back(Frame{node, 0, true, call_due_, call_ret_, leaf_});
    call_due_ = false;
    leaf_ = node;
}

void Profile::exception_return(sim::Cycles now) {
    charge(now);
    while (stack_.size() > 1 && !stack_.back().exception) stack_.pop_back();
    if (stack_.size() <= 1) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    call_due_ = f.call_due;
    call_ret_ = f.call_ret;
    leaf_ = f.leaf;
}

void Profile::end_boot(sim::Cycles now) {
    charge(now);
    stack_.resize(1);
    leaf_ = 0;
    last_ = 0;
    call_due_ = false;
}

void Profile::powered_up(sim::Board&) {
    stack_.resize(1);
    leaf_ = 0;
    last_ = 0;
    call_due_ = false;
}

std::string Profile::folded() const {
    std::string out;
    std::vector<std::string> path(nodes_.size());
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        path[i] = n.parent > 0 ? path[std::size_t(n.parent)] + ";" + n.name : n.name;
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].self > 0) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return path[a] < path[b]; });
    for (std::size_t i : order) {
        out += (i == 0 ? std::string("(power-up)") : path[i]) + " " +
               std::to_string(nodes_[i].self) + "\n";
    }
    return out;
}

std::vector<Profile::Row> Profile::rows() const {
    std::map<std::string, Row> by_name;
    std::vector<sim::Cycles> subtree(nodes_.size());
    for (std::size_t i = nodes_.size(); i-- > 0;) {  // children come after their parents
        subtree[i] += nodes_[i].self;
        if (nodes_[i].parent >= 0) subtree[std::size_t(nodes_[i].parent)] += subtree[i];
    }
    for (std::size_t i = 1; i < nodes_.size(); ++i) {
        const Node& n = nodes_[i];
        Row& r = by_name[n.name];
        r.name = n.name;
        r.self += n.self;
        r.calls += n.calls;
        bool nested = false;  // a recursive call's cycles are in its outer one's already
        for (int p = n.parent; p > 0; p = nodes_[std::size_t(p)].parent)
            nested = nested || nodes_[std::size_t(p)].name == n.name;
        if (!nested) r.total += subtree[i];
    }
    std::vector<Row> out;
    out.reserve(by_name.size());
    for (auto& [name, r] : by_name) out.push_back(r);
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
