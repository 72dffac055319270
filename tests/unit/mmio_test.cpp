/*
 * Checks the register access helpers by the exact bus traffic they cause. A small RAM block stands
 * in for a peripheral, the bus logs each access, and the tests compare that log with the expected
 * reads and stores. The helpers take no bus argument, so the fixture installs its own as the
 * current one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "chip/mmio.hpp"
#include "sim/bus.hpp"

namespace {

// Plain read/write storage: the helpers' contract is about accesses, not any block.
class Ram : public sim::Block {
public:
    std::string_view name() const override { return "ram"; }
    // The map's operator[] creates a missing word as 0, so an offset not written before reads as
    // 0.
    std::uint32_t read(std::uint32_t off) override { return words[off]; }
    void write(std::uint32_t off, std::uint32_t v) override { words[off] = v; }
    std::map<std::uint32_t, std::uint32_t> words;
};

constexpr std::uint32_t kBase = 0x40000000;
constexpr std::uint32_t kReg = kBase + 0x10;

class MmioTest : public ::testing::Test {
protected:
    MmioTest() {
        bus.map(kBase, 0x100, ram);
        sim::set_current_bus(&bus);
        // Stored straight into the block, so the log starts empty.
        ram.words[0x10] = 0xA5A5F00F;
    }
    // The bus dies with the fixture; the global pointer must not outlive it.
    ~MmioTest() override { sim::set_current_bus(nullptr); }

    std::vector<sim::Access> log() const { return bus.log(); }
    // Time is 0 because no test advances the clock.
    static sim::Access rd(std::uint32_t v) { return {0, kReg, false, v}; }
    static sim::Access wr(std::uint32_t v) { return {0, kReg, true, v}; }

    sim::Clock clock;
    sim::Flags flags;
    sim::Bus bus{clock, flags};
    Ram ram;
};

TEST_F(MmioTest, WriteAndReadAreSingleAccesses) {
    fw::mmio_write(kReg, 0x12345678);
    EXPECT_EQ(fw::mmio_read(kReg), 0x12345678u);
    EXPECT_EQ(log(), (std::vector{wr(0x12345678), rd(0x12345678)}));
}

TEST_F(MmioTest, ReadModifyWritesAlwaysReadOnceAndStoreOnce) {
    struct Case {
        const char* name;
        void (*op)();
        std::uint32_t stored;
    };
    // A field is masked before it is shifted: 0xFD & 7 is 5, and 5 << 4 turns 0x0F into 0x5F. A
    // bit's value counts as zero or not, so 7 at bit 4 sets that bit alone. Bit 32 changes nothing
    // but still makes both accesses.
    const Case cases[] = {
        {"or 0 still stores", [] { fw::mmio_or(kReg, 0); }, 0xA5A5F00F},
        {"and all-ones still stores", [] { fw::mmio_and(kReg, 0xFFFFFFFF); }, 0xA5A5F00F},
        {"or", [] { fw::mmio_or(kReg, 0x00000FF0); }, 0xA5A5FFFF},
        {"and", [] { fw::mmio_and(kReg, 0xFFFF0000); }, 0xA5A50000},
        {"set bit 31", [] { fw::mmio_set_bit(kReg, 31, 1); }, 0xA5A5F00F},
        {"clear bit 31", [] { fw::mmio_set_bit(kReg, 31, 0); }, 0x25A5F00F},
        {"set bit 4", [] { fw::mmio_set_bit(kReg, 4, 7); }, 0xA5A5F01F},
        {"clear bit 0", [] { fw::mmio_set_bit(kReg, 0, 0); }, 0xA5A5F00E},
        {"bit 32 rewrites unchanged (set)", [] { fw::mmio_set_bit(kReg, 32, 1); }, 0xA5A5F00F},
        {"bit 32 rewrites unchanged (clear)", [] { fw::mmio_set_bit(kReg, 32, 0); }, 0xA5A5F00F},
        {"field: value wider than mask is cut", [] { fw::mmio_set_bits(kReg, 0x7, 4, 0xFD); },
         0xA5A5F05F},
        {"field: whole word", [] { fw::mmio_set_bits(kReg, 0xFFFFFFFF, 0, 0x01020304); },
         0x01020304},
        {"field: FUNC of an IOCON-style register", [] { fw::mmio_set_bits(kReg, 7, 0, 1); },
         0xA5A5F009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous operation changed the word, so each case puts it back.
        ram.words[0x10] = 0xA5A5F00F;
        bus.clear_log();
        c.op();
        EXPECT_EQ(log(), (std::vector{rd(0xA5A5F00F), wr(c.stored)}));
    }
}

TEST_F(MmioTest, UnmappedAddressFailsLoudly) {
    // The bus maps only 0x100 bytes from kBase, and this address lies outside them.
    EXPECT_THROW(fw::mmio_read(0x40100000), sim::UnmappedAccess);
    EXPECT_THROW(fw::mmio_write(0x40100000, 1), sim::UnmappedAccess);
}

}  // namespace
