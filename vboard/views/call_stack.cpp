/*
 * Follows the core block by block with a stack of frames for what is active now and a tree of
 * nodes that only grows, one per path of names. block() first settles how the core got there, by
 * pushing, popping or moving the leaf, and only then decodes the block's end, which tells the next
 * block() whether it is a call's target. An exception's frame saves that half-finished state for
 * the return to restore.
 */
#include "vboard/views/call_stack.hpp"

#include <cstdio>

#include "vboard/views/code_walk.hpp"

namespace emu {

CallStack::CallStack(const Image& image, const DebugInfo& info) : image_(&image), info_(&info) {
    nodes_.push_back(Node{});
    stack_.push_back(Frame{});
}

int CallStack::child(int parent, const std::string& name) {
    auto it = nodes_[std::size_t(parent)].children.find(name);
    if (it != nodes_[std::size_t(parent)].children.end()) return it->second;
    const int n = int(nodes_.size());
    // This push may move the nodes in memory, so the parent is looked up by index again afterwards
    // instead of being held by reference.
    nodes_.push_back(Node{parent, name, false, 0, {}});
    nodes_[std::size_t(parent)].children.emplace(name, n);
    return n;
}

std::string CallStack::name_at(std::uint32_t addr) const {
    if (const DebugInfo::Function* f = info_->function_at(addr)) return f->name;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", addr);
    return buf;
}

void CallStack::called(int node) {
    ++nodes_[std::size_t(node)].calls;
    if (in_pass_) pass_calls_.push_back(node);
}

void CallStack::set_leaf(std::uint32_t addr) {
    const int top = stack_.back().node;
    const DebugInfo::Function* f = info_->function_at(addr);
    const std::string name = name_at(addr);
    const int was = leaf_;
    leaf_ = nodes_[std::size_t(top)].name == name ? top : child(top, name);
    leaf_fn_ = f;
    // Counts a leaf only when it is newly reached at its function's first instruction. The frame's
    // own node is left out because it was counted when the frame was pushed.
    if (leaf_ != was && leaf_ != top && f != nullptr && f->low == addr) called(leaf_);
}

void CallStack::block(std::uint32_t addr, std::uint32_t size) {
    bool moved = true;
    if (call_due_) {
        call_due_ = false;
        const int n = child(leaf_, name_at(addr));
        called(n);
        stack_.push_back(Frame{n, call_ret_, false, false, 0, kRoot});
    } else {
        moved = false;
        while (stack_.size() > 1 && !stack_.back().exception && stack_.back().ret == addr) {
            stack_.pop_back();
            moved = true;
        }
    }
    // On the same frame and in the same function, the leaf stays: most blocks.
    if (moved || leaf_fn_ == nullptr || addr < leaf_fn_->low || addr >= leaf_fn_->high)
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

void CallStack::exception_entry(int n) {
    const std::uint32_t vector = 4u * std::uint32_t(n);
    std::string name = "exception " + std::to_string(n);
    if (vector + 4 <= image_->flash.size()) {
        const std::uint32_t handler = image_->word(vector) & ~1u;
        if (info_->function_at(handler) != nullptr) name = name_at(handler);
    }
    const int node = child(leaf_, name);
    nodes_[std::size_t(node)].exception = true;
    called(node);
    stack_.push_back(Frame{node, 0, true, call_due_, call_ret_, leaf_});
    call_due_ = false;
    leaf_ = node;
    leaf_fn_ = nullptr;
}

void CallStack::exception_return() {
    while (stack_.size() > 1 && !stack_.back().exception) stack_.pop_back();
    if (stack_.size() <= 1) return;
    const Frame f = stack_.back();
    stack_.pop_back();
    call_due_ = f.call_due;
    call_ret_ = f.call_ret;
    leaf_ = f.leaf;
    // The frame does not save the leaf's function. Null makes the next block look it up again, and
    // finding the same leaf counts no new call.
    leaf_fn_ = nullptr;
}

void CallStack::reset() {
    stack_.resize(1);
    leaf_ = kRoot;
    leaf_fn_ = nullptr;
    call_due_ = false;
}

void CallStack::begin_pass() {
    in_pass_ = true;
    pass_calls_.clear();
}

void CallStack::end_pass(std::uint64_t n) {
    in_pass_ = false;
    // called() has already counted each entry once, so n - 1 remain. With n = 5, a node called
    // twice in the pass is listed twice and goes from 2 to 2 + 4 + 4 = 10.
    for (const int node : pass_calls_) nodes_[std::size_t(node)].calls += n - 1;
}

}  // namespace emu
