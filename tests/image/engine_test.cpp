// The emulated core itself: how it boots an image, takes and leaves exceptions, and
// refuses what the chip would refuse.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/board.hpp"
#include "sim/hex.hpp"
#include "support.hpp"
#include "vboard/core/machine.hpp"

namespace {

using image_test::firmware;

std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string write_temp(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto path = (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
                    .string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

TEST(StartUp, MainSeesDataCopiedBssZeroedAndTheRestStillPainted) {
    const emu::Image& img = firmware();
    const auto sym = [&](const char* n) {
        auto s = img.symbol(n);
        EXPECT_TRUE(s) << n;
        return s ? s->value : 0;
    };
    sim::Board board;
    emu::Machine m(board, img);
    m.power_up_sram(7);
    const std::vector<std::uint8_t> was = m.power_up_contents();
    m.set_breakpoint(sym("main"));
    m.run_until(72'000'000);
    ASSERT_TRUE(m.at_breakpoint());

    const std::uint32_t data = sym("_data"), edata = sym("_edata");
    const std::uint32_t bss = sym("_bss"), ebss = sym("_ebss"), etext = sym("_etext");
    ASSERT_GT(edata, data);
    ASSERT_GT(ebss, bss);
    EXPECT_EQ(m.read(data, edata - data), img.bytes(etext, edata - data));
    for (std::uint8_t b : m.read(bss, ebss - bss)) ASSERT_EQ(b, 0);
    // Between .bss and the little stack entry used, SRAM keeps its power-up contents: the
    // zeroing stopped at _ebss.
    const std::uint32_t above = (ebss + 3) & ~3u;
    EXPECT_EQ(m.read(above, 256),
              std::vector<std::uint8_t>(was.begin() + (above - emu::kSramBase),
                                        was.begin() + (above - emu::kSramBase) + 256));
    ASSERT_NE(m.read(above, 256), std::vector<std::uint8_t>(256, 0)) << "contents not zeros";
}

TEST(Images, FlashableBinBootsLikeTheElf) {
    const emu::Image bin = emu::load_image(FIRMWARE_BIN);
    EXPECT_EQ(emu::vector_sum(bin.flash), 0u);
    // Same code: only word 7, the checksum, differs.
    std::vector<std::uint8_t> a = bin.flash, b = firmware().flash;
    std::memset(a.data() + 28, 0, 4);
    std::memset(b.data() + 28, 0, 4);
    EXPECT_EQ(a, b);

    image_test::EepromFile ee;
    emu::BootOptions o;
    o.eeprom_file = ee.path();
    const emu::BootResult r = emu::boot(bin, o);
    EXPECT_EQ(r.end, emu::BootResult::End::Idle);
    EXPECT_EQ(r.eeprom[0], 0);
    EXPECT_FALSE(r.text) << "a .bin has no symbols, so no font";
}

TEST(Images, BrokenChecksumIsRefused) {
    std::vector<std::uint8_t> bytes = file_bytes(FIRMWARE_BIN);
    ASSERT_GE(bytes.size(), 32u);
    bytes[28] ^= 1;  // word 7 off by one
    const std::string bin = write_temp("broken.bin", bytes);
    try {
        emu::load_image(bin);
        FAIL() << "a .bin whose vector words do not sum to 0 was accepted";
    } catch (const emu::ImageError& e) {
        EXPECT_NE(std::string(e.what()).find("sum to"), std::string::npos) << e.what();
    }
    std::filesystem::remove(bin);
}

TEST(Images, HexLoadsAsTheBinAndItsRecordsAreChecked) {
    std::string hex_path = FIRMWARE_BIN;
    hex_path.replace(hex_path.size() - 3, 3, "hex");
    EXPECT_EQ(emu::load_image(hex_path).flash, emu::load_image(FIRMWARE_BIN).flash);

    std::vector<std::uint8_t> text = file_bytes(hex_path);
    ASSERT_GT(text.size(), 20u);
    text[12] = text[12] == '0' ? '1' : '0';  // a data digit of the first data record
    EXPECT_THROW(emu::parse_hex(std::string(text.begin(), text.end())), emu::ImageError);
}

TEST(Images, ElfContentsWithoutTheChecksumAreNotBootableFromFlash) {
    // What a .bin made straight from the ELF, without the image tool, would be.
    const std::string path = write_temp("unpatched.bin", firmware().flash);
    EXPECT_THROW(emu::load_image(path), emu::ImageError);
    std::filesystem::remove(path);
}

TEST(Images, ElfOutsideFlashIsRefused) {
    std::vector<std::uint8_t> elf = file_bytes(FIRMWARE_ELF);
    // Move the first program header's load address past the end of flash.
    const std::uint32_t phoff =
        elf[28] | elf[29] << 8 | elf[30] << 16 | std::uint32_t(elf[31]) << 24;
    const std::uint32_t bad = 0x9000;
    std::memcpy(elf.data() + phoff + 12, &bad, 4);
    EXPECT_THROW(emu::parse_elf(elf), emu::ImageError);
    EXPECT_THROW(emu::parse_elf(std::vector<std::uint8_t>(elf.begin(), elf.begin() + 40)),
                 emu::ImageError);
}

class ExceptionImage : public ::testing::Test {
protected:
    emu::Image img = emu::load_image(EXCEPTION_ELF);
    sim::Board board;
};

TEST_F(ExceptionImage, EntryAndReturnKeepTheThreadsRegisters) {
    emu::Machine m(board, img);
    // 100 000 core cycles at 12 MHz.
    m.run_until(600'000);

    const std::uint32_t ticks = m.read_word(0x10000000);
    EXPECT_EQ(ticks, m.exceptions_taken(15));
    // One every 100 core cycles, less the start-up before SysTick ran.
    EXPECT_GE(ticks, 990u);
    EXPECT_LE(ticks, 1000u);
    EXPECT_EQ(m.read_word(0x10000004), 15u) << "IPSR in the handler";
    EXPECT_EQ(m.read_word(0x10000008), emu::kExcReturnThreadMsp) << "LR in the handler";
    // SP was 0x10001FFC: padded to 0x10001FF8, then eight words.
    EXPECT_EQ(m.read_word(0x1000000C), 0x10001FD8u) << "SP in the handler";
    const std::uint32_t stacked_xpsr = m.read_word(0x10001FD8 + 28);
    EXPECT_TRUE(stacked_xpsr & (1u << 9)) << "frame padding bit";
    EXPECT_TRUE(stacked_xpsr & (1u << 24)) << "Thumb bit";
    EXPECT_EQ(stacked_xpsr & 0x1FF, 0u) << "taken from thread mode";

    // Back in thread mode with every register the handler clobbered restored.
    EXPECT_FALSE(m.in_handler());
    EXPECT_EQ(m.reg(UC_ARM_REG_R0), 0x11111111u);
    EXPECT_EQ(m.reg(UC_ARM_REG_R1), 0x22222222u);
    EXPECT_EQ(m.reg(UC_ARM_REG_R2), 0x33333333u);
    EXPECT_EQ(m.reg(UC_ARM_REG_R3), 0x44444444u);
    EXPECT_EQ(m.reg(UC_ARM_REG_R12), 0x55555555u);
    EXPECT_EQ(m.reg(UC_ARM_REG_LR), 0x66666666u);
    EXPECT_EQ(m.reg(UC_ARM_REG_SP), 0x10001FFCu);
    EXPECT_EQ(m.reg(UC_ARM_REG_IPSR), 0u);
    EXPECT_GT(m.reg(UC_ARM_REG_R6), 1000u) << "thread code made progress between ticks";
}

TEST_F(ExceptionImage, SameImageSameTrace) {
    sim::Board other;
    emu::Machine a(board, img), b(other, img);
    a.run_until(50'000);
    b.run_until(50'000);
    EXPECT_EQ(a.trace_hash(), b.trace_hash());
    EXPECT_EQ(a.instructions(), b.instructions());
    EXPECT_EQ(a.reg(UC_ARM_REG_R6), b.reg(UC_ARM_REG_R6));
}

TEST_F(ExceptionImage, VectorWithoutThumbBitIsAFault) {
    img.flash[15 * 4] &= 0xFE;
    emu::Machine m(board, img);
    EXPECT_THROW(m.run_until(10'000), emu::CoreFault);
}

// The addresses between the blocks, where no block answers: in a block's megabyte, past
// the last block of one, in a megabyte with no block, and in the core's private bus.
TEST_F(ExceptionImage, UnmappedAccessIsAFault) {
    const std::uint32_t gaps[] = {0x40010000, 0x4004C000, 0x48000000, 0x50040000,
                                  0xE0003000, 0xE000F000, 0xE00FE000};
    for (const std::uint32_t gap : gaps) {
        SCOPED_TRACE(sim::hex(gap));
        // Point SYST_CSR's literal there: the first access, to SYST_RVR at +4, faults.
        emu::Image bad = img;
        bool patched = false;
        for (std::size_t a = 0x200; a + 4 <= 0x300; a += 4) {
            std::uint32_t w;
            std::memcpy(&w, bad.flash.data() + a, 4);
            if (w == 0xE000E010) {
                std::memcpy(bad.flash.data() + a, &gap, 4);
                patched = true;
            }
        }
        ASSERT_TRUE(patched);
        sim::Board b;
        emu::Machine m(b, bad);
        try {
            m.run_until(10'000);
            ADD_FAILURE() << "no fault";
        } catch (const emu::CoreFault& e) {
            EXPECT_EQ(std::string(e.what()),
                      "write to unmapped address " + sim::hex(gap + 4) + " (4 bytes)");
        }
        // A precise bus fault with its address, as the chip records it.
        EXPECT_EQ(m.bus_read(0xE000ED28).value, (1u << 9) | (1u << 15));  // PRECISERR, BFARVALID
        EXPECT_EQ(m.bus_read(0xE000ED38).value, gap + 4);
        EXPECT_THROW(m.read_word(gap), emu::CoreFault);
        EXPECT_THROW(m.read(gap - 4, 8), emu::CoreFault);
    }
}

TEST(ItBlock, ExceptionsWaitForTheEndOfTheBlock) {
    const emu::Image img = emu::load_image(IT_BLOCK_ELF);
    sim::Board board;
    emu::Machine m(board, img);
    m.run_until(6'000'000);  // a million core cycles at 12 MHz
    EXPECT_GT(m.exceptions_taken(15), 10'000u);
    EXPECT_GT(m.it_deferrals(), 0u) << "no tick fell inside the IT block: the test proves nothing";
    EXPECT_EQ(m.reg(UC_ARM_REG_R5), 0u) << "an IT block ran with its condition lost";
    EXPECT_GT(m.reg(UC_ARM_REG_R4), 1'000u);
}

// SP 16 bytes above SRAM's base when SysTick comes: its 32-byte frame lands below SRAM,
// a bus fault on the chip, and the board says where, how deep and at which PC.
TEST(Core, AnExceptionFrameBelowSramIsAStackFault) {
    emu::Image img;
    img.flash.assign(emu::kFlashSize, 0xFF);
    const std::uint32_t vectors[2] = {0x10000010, 0x101};
    std::memcpy(img.flash.data(), vectors, sizeof vectors);
    const std::uint32_t systick = 0x121;
    std::memcpy(img.flash.data() + 0x3C, &systick, 4);
    // ldr r0, =0xE000E010; movs r2, #100; str r2, [r0, #4] (RVR); movs r1, #7;
    // str r1, [r0] (CSR: on, interrupt, core clock); b .
    const std::uint16_t code[] = {0x4802, 0x2264, 0x6042, 0x2107, 0x6001, 0xE7FE, 0xE010, 0xE000};
    std::memcpy(img.flash.data() + 0x100, code, sizeof code);
    const std::uint16_t handler = 0xE7FE;
    std::memcpy(img.flash.data() + 0x120, &handler, 2);
    sim::Board board;
    emu::Machine m(board, img);
    try {
        m.run_until(10'000);
        FAIL() << "no fault";
    } catch (const emu::CoreFault& e) {
        EXPECT_EQ(std::string(e.what()),
                  "an exception entry stores at 0x0FFFFFF0, 8208 bytes deep, below SRAM: PC "
                  "0x0000010A");
    }
    EXPECT_EQ(board.flags.count("stack-below-sram"), 1u);
    EXPECT_EQ(m.stack_high_water(), 8208u);
}

// The core is the chip's Cortex-M3: an ARMv8-M instruction (TT) is undefined on it.
TEST(Core, IsACortexM3) {
    emu::Image img;
    img.flash.assign(emu::kFlashSize, 0xFF);
    const std::uint32_t vectors[2] = {0x10002000, 0x101};
    std::memcpy(img.flash.data(), vectors, sizeof vectors);
    const std::uint16_t code[] = {0xE841, 0xF000, 0xE7FE};  // tt r0, r1; b .
    std::memcpy(img.flash.data() + 0x100, code, sizeof code);
    sim::Board board;
    emu::Machine m(board, img);
    EXPECT_THROW(m.run_until(10'000), emu::CoreFault);
}

TEST(Sram, StoresOfEveryWidthLandAndCodeThereSeesItsOwnChanges) {
    const emu::Image img = emu::load_image(SRAM_ELF);
    sim::Board board;
    emu::Machine m(board, img);
    m.power_up_sram(7);
    const std::vector<std::uint8_t> was = m.power_up_contents();
    m.run_until(100'000);
    ASSERT_TRUE(m.parked());

    // Around what was stored SRAM shows what it powered up with.
    const auto p = [&](std::uint32_t a) { return was[a - emu::kSramBase]; };
    const std::vector<std::uint8_t> want = {
        0x44, 0x33, 0x22, 0x11, 0x5A, 0xAB, 0xEF, 0xCD,  // word, bytes 4 and 5, halfword
        p(0x10000108), 0x88, 0x77, 0x66, 0x55, p(0x1000010D), p(0x1000010E), p(0x1000010F),
        // the unaligned word
        0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99,  // STRD
        0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,  // STM
        0xCC, 0xBB, 0xAA, 0x99};
    EXPECT_EQ(m.read(0x10000100, std::uint32_t(want.size())), want);
    EXPECT_EQ(m.read(0x100003FE, 4), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(m.read_word(0x10000130), 0x11223344u);
    EXPECT_EQ(m.reg(UC_ARM_REG_R6), 0u) << "STREX failed";
    EXPECT_EQ(m.reg(UC_ARM_REG_R7), 0x55667788u) << "unaligned word read back";
    EXPECT_EQ(m.reg(UC_ARM_REG_R8), 1u) << "code copied into SRAM";
    EXPECT_EQ(m.reg(UC_ARM_REG_R9), 2u) << "the core ran the code it replaced in SRAM";
}

}  // namespace

// The machine's state is every part's: a second machine restored from it saves the same
// and runs on the same, also when the first stopped in a handler or inside a block.
TEST(MachineState, RestoredIntoAnotherMachineItSavesAndRunsTheSame) {
    const emu::Image img = emu::load_image(IT_BLOCK_ELF);
    sim::Board board;
    emu::Machine m(board, img);
    int handlers = 0;
    m.run_until(100'000);
    for (sim::Cycles step = 1; step < 400; step += 37) {
        m.run_until(m.now() + step);
        const sim::Cycles t = m.now();
        handlers += m.in_handler() ? 1 : 0;
        const emu::Machine::State s = m.save();
        sim::Board other_board;
        other_board.restore(board.save());
        emu::Machine other(other_board, img);
        EXPECT_NE(other.save(), s);
        other.restore(s);
        EXPECT_EQ(other.save(), s) << "at " << t;
        m.run_until(m.now() + 20'000);
        other.run_until(other.now() + 20'000);
        EXPECT_EQ(other.save(), m.save()) << "at " << t;
    }
    EXPECT_GT(handlers, 0) << "no stop in a handler: the test proves less";

    ASSERT_TRUE(m.run_to_instruction(m.instructions() + 5));
    const emu::Machine::State inside = m.save();
    ASSERT_TRUE(inside.debug.inside_block) << "the stop is at a block's start";
    sim::Board other_board;
    emu::Machine other(other_board, img);
    other.restore(inside);
    EXPECT_EQ(other.save(), inside);
}
