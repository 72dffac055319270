// The core's observer: every block it charges, every pass the fast-forward skips and every
// exception, so that a view sees the same run with the fast-forward on as with it off.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "support.hpp"
#include "vboard/core/timing.hpp"

namespace {

struct Counts : emu::Observer {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> blocks;
    std::uint64_t skipped_passes = 0;
    std::map<int, std::uint64_t> entries;
    std::uint64_t returns = 0;
    sim::Cycles last = 0;
    bool time_went_back = false;

    void seen(sim::Cycles now) {
        if (now < last) time_went_back = true;
        last = now;
    }
    void block(std::uint32_t addr, std::uint32_t size, sim::Cycles now) override {
        ++blocks[{addr, size}];
        seen(now);
    }
    void skipped(std::span<const PassBlock> pass, std::uint64_t n, sim::Cycles start,
                 sim::Cycles per) override {
        for (const PassBlock& b : pass) {
            blocks[{b.addr, b.size}] += n;
            if (b.at >= per) time_went_back = true;  // a block outside its pass
        }
        skipped_passes += n;
        seen(start);
        seen(start + n * per);
    }
    void exception_entry(int n, sim::Cycles now) override {
        ++entries[n];
        seen(now);
    }
    void exception_return(sim::Cycles now) override {
        ++returns;
        seen(now);
    }
    // Instructions of every block seen, the branch to itself the core parked on included.
    std::uint64_t instructions(const emu::Image& img) const {
        std::uint64_t sum = 0;
        for (const auto& [block, n] : blocks) {
            const auto fetch = [&](std::uint32_t a) {
                return std::uint16_t(img.flash[a] | img.flash[a + 1] << 8);
            };
            sum += n * emu::block_cost(fetch, block.first, block.second).instructions;
        }
        return sum;
    }
};

TEST(Observer, SeesTheSameRunWithTheFastForwardAsWithout) {
    Counts seen[2];
    emu::BootResult r[2];
    for (int skip = 0; skip < 2; ++skip) {
        emu::BootOptions o;
        o.fast_forward = skip == 1;
        o.observer = &seen[skip];
        r[skip] = emu::boot(image_test::firmware(), o);
        ASSERT_EQ(r[skip].end, emu::BootResult::End::Idle);
    }
    EXPECT_EQ(seen[0].skipped_passes, 0u);
    EXPECT_GT(seen[1].skipped_passes, 50'000u);  // the boot's waits, most of them skipped
    EXPECT_EQ(seen[0].blocks, seen[1].blocks);
    EXPECT_EQ(seen[0].entries, seen[1].entries);
    for (const Counts& c : seen) {
        EXPECT_EQ(c.entries.at(15), r[0].systicks);
        EXPECT_EQ(c.returns, r[0].systicks);
        EXPECT_FALSE(c.time_went_back);
        // Every instruction the boot counted, and the idle loop's one it parked on.
        EXPECT_EQ(c.instructions(image_test::firmware()), r[0].instructions + 1);
    }
}

TEST(Observer, IsLeftBehindByTheNextBootWithoutOne) {
    Counts seen;
    emu::BootOptions o;
    o.observer = &seen;
    emu::boot(image_test::firmware(), o);
    const auto blocks = seen.blocks;
    o.observer = nullptr;
    emu::boot(image_test::firmware(), o);  // on the same engine
    EXPECT_EQ(seen.blocks, blocks);
}

}  // namespace
