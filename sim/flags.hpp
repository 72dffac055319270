// Things a model noticed that real hardware would not forgive or would not show: bytes
// sent to the LCD above its clock limit, a block used while unclocked, a write-only
// register read, and the like. Counted by kind, with the first detail kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace sim {

class Flags {
public:
    struct Entry {
        std::uint64_t count = 0;
        std::string first_detail;
        bool operator==(const Entry&) const = default;
    };

    // Everything a snapshot holds.
    struct State {
        std::map<std::string, Entry> entries;
        std::size_t heap_bytes() const {
            std::size_t n = 0;
            for (const auto& [kind, e] : entries) {
                n +=
                    64 + kind.capacity() + e.first_detail.capacity();  // a map node and its strings
            }
            return n;
        }
        bool operator==(const State&) const = default;
    };

    void raise(const std::string& kind, const std::string& detail = {}) {
        Entry& e = s_.entries[kind];
        if (e.count++ == 0) e.first_detail = detail;
    }
    std::uint64_t count(const std::string& kind) const {
        auto it = s_.entries.find(kind);
        return it == s_.entries.end() ? 0 : it->second.count;
    }
    bool any() const { return !s_.entries.empty(); }
    const std::map<std::string, Entry>& entries() const { return s_.entries; }
    void clear() { restore(State{}); }

    const State& state() const { return s_; }
    void restore(const State& s) { s_ = s; }

private:
    State s_;
};

}  // namespace sim
