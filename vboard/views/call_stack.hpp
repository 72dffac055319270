// The core's call stack as the views that name functions read it (the profile, the
// timeline), from the blocks it runs: one rule for both, so the timeline's slices are the
// profile's stacks.
//
// Calls are the core's own branches with link (BL, BLX), a frame ending when the core comes
// back to its return address; an exception's entry is a frame of its own on top of the stack
// it interrupted, named after its handler. Code reached without a call of its own (a tail
// call's branch, the reset handler) runs under the frame it was reached in, as a node of
// its own below it; a branch to a function's first instruction counts as a call of it.
//
// The stacks seen are kept as a tree of nodes, each one path from the power-up; leaf() is
// the node the code from the last block on runs in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/views/debug_info.hpp"

namespace emu {

class CallStack {
public:
    struct Node {
        int parent = -1;
        std::string name;
        bool exception = false;  // an exception's frame
        std::uint64_t calls = 0;
        std::map<std::string, int> children;
    };
    static constexpr int kRoot = 0;  // the power-up, before the first block: no function

    // Both must outlive the stack.
    CallStack(const Image& image, const DebugInfo& info);

    // The block [addr, addr + size) is about to run.
    void block(std::uint32_t addr, std::uint32_t size);
    void exception_entry(int n);
    void exception_return();
    // A power-up: the stack starts afresh at the root; the tree stays.
    void reset();

    int leaf() const { return leaf_; }
    const Node& node(int i) const { return nodes_[std::size_t(i)]; }
    std::size_t nodes() const { return nodes_.size(); }

    // A wait loop's pass the fast-forward skipped, gone through once for all n of them:
    // the calls made between the two are counted n times.
    void begin_pass();
    void end_pass(std::uint64_t n);

private:
    struct Frame {
        int node = kRoot;
        std::uint32_t ret = 0;  // where its caller goes on
        bool exception = false;
        bool call_due = false;  // (exception frames) the thread's BL target not reached yet
        std::uint32_t call_ret = 0;
        int leaf = kRoot;
    };
    int child(int parent, const std::string& name);
    std::string name_at(std::uint32_t addr) const;
    void called(int node);
    void set_leaf(std::uint32_t addr);

    const Image* image_;
    const DebugInfo* info_;
    std::vector<Node> nodes_;
    std::vector<Frame> stack_;
    int leaf_ = kRoot;
    const DebugInfo::Function* leaf_fn_ = nullptr;  // the leaf's code, null when unknown
    bool call_due_ = false;  // the last block ended in a call: the next is its target
    std::uint32_t call_ret_ = 0;
    bool in_pass_ = false;
    std::vector<int> pass_calls_;
};

}  // namespace emu
