// Line, function and branch coverage of the firmware, counted exactly from the blocks the
// core ran (the passes the fast-forward skipped included) and written as an lcov
// tracefile (SF, FN, FNDA, DA, BRDA, end_of_record) that lcov and genhtml read.
//
// A line's count is the most times any of its rows' first instructions ran; a function's
// the times its first instruction ran. A conditional branch is listed once its block has
// run, with the times it was taken and not taken. One Coverage adds up over every boot it
// sees, and two add up with merge (the workers of a sweep).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/core/observer.hpp"
#include "vboard/views/debug_info.hpp"

namespace emu {

class Coverage : public Observer {
public:
    explicit Coverage(const Image& image) : image_(&image) {}

    void block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) override;
    void skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles start,
                 sim::Cycles per) override;
    void exception_entry(int n, sim::Cycles now) override;
    void exception_return(sim::Cycles now) override;

    // Times each instruction ran, by its address.
    std::map<std::uint32_t, std::uint64_t> instruction_counts() const;
    struct Branch {
        std::uint64_t taken = 0, not_taken = 0;
        bool operator==(const Branch&) const = default;
    };
    // By the branch instruction's address.
    const std::map<std::uint32_t, Branch>& branches() const { return branches_; }
    void merge(const Coverage& other);
    // The counts as a file of this program's own (a sweep's worker leaves it for the
    // sweep), throwing with the system's reason when it cannot be written, and those of
    // such a file added to these; false when it cannot be read.
    void save(const std::string& path) const;
    bool add_saved(const std::string& path);

    // The tracefile, one record per source file of the line table that exists here.
    std::string lcov(const DebugInfo& info, const std::string& test_name = "vboard") const;

private:
    struct Slot {
        std::uint16_t size = 0;
        std::uint8_t end = 0;  // BlockEnd
        std::uint32_t last = 0;
        std::uint64_t count = 0;
    };
    Slot& slot(std::uint32_t addr, std::uint32_t size);
    void seen(std::uint32_t addr, std::uint32_t size, std::uint64_t n);

    const Image* image_;
    std::vector<Slot> flash_ = std::vector<Slot>(kFlashSize / 2);
    std::map<std::uint64_t, Slot> other_;  // SRAM code, or a block of a second size
    std::map<std::uint32_t, Branch> branches_;
    struct Pending {
        std::uint32_t branch = 0, fallthrough = 0;
        std::uint64_t n = 0;  // 0: none
    };
    Pending pending_, thread_pending_;
};

}  // namespace emu
