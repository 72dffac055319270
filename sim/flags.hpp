// Things a model noticed that real hardware would not forgive or would not show: bytes
// sent to the LCD above its clock limit, a block used while unclocked, a write-only
// register read, and the like. Counted by kind, with the first detail kept.
#pragma once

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

    void raise(const std::string& kind, const std::string& detail = {}) {
        Entry& e = entries_[kind];
        if (e.count++ == 0) e.first_detail = detail;
    }
    std::uint64_t count(const std::string& kind) const {
        auto it = entries_.find(kind);
        return it == entries_.end() ? 0 : it->second.count;
    }
    bool any() const { return !entries_.empty(); }
    const std::map<std::string, Entry>& entries() const { return entries_; }
    void clear() { entries_.clear(); }
    bool operator==(const Flags&) const = default;

private:
    std::map<std::string, Entry> entries_;
};

}  // namespace sim
