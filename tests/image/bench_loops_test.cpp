// The loops that `vboard bench` times on three engines: each must run the same
// instructions to the same end on the board, on bare Unicorn and on QEMU, or the ratios
// compare different work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bare/loops.hpp"
#include "support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/session.hpp"

namespace {

// A whole run is 2 + 1000 * loop_length(l) instructions: two outside the passes, the rest inside
// them. The board test and the bare Unicorn test both check against this sum, which ties the two
// engines to the same work.
constexpr std::uint32_t kPasses = 1000;

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        // A nonzero exit status leaves a mark after the output, so a comparison of the text fails
        // too. When popen itself fails the result is an empty string.
        if (::pclose(p) != 0) out += "(failed)";
    }
    return out;
}

class BenchLoop : public ::testing::TestWithParam<bench::Loop> {};

TEST_P(BenchLoop, ParksWhereItEndsAfterEveryPassOnTheBoard) {
    const bench::Loop l = GetParam();
    emu::Image img;
    // The rest of the flash reads 0xFF, as erased flash does; the loop's image goes over its
    // start.
    img.flash.assign(emu::kFlashSize, 0xFF);
    const auto code = bench::loop_image(l, kPasses, emu::kSramBase, false);
    std::copy(code.begin(), code.end(), img.flash.begin());
    EXPECT_EQ(emu::vector_sum(img.flash), 0u);
    for (const bool skip : {true, false}) {
        emu::BootOptions o;
        o.fast_forward = skip;
        o.blink_periods = 0;
        const emu::BootResult r = emu::boot(img, o);
        EXPECT_EQ(r.end, emu::BootResult::End::Idle) << r.summary();
        EXPECT_EQ(r.parked_pc, bench::loop_end(l));
        EXPECT_EQ(r.instructions_to_idle, 2 + kPasses * bench::loop_length(l));
    }
    if (l == bench::Loop::Compute) {
        // Each pass stores r4 and reloads it, three more: the last store holds 3 (P - 1).
        emu::Session s(img, emu::BootOptions{});
        s.power_on();
        s.run_until(10 * sim::kCyclesPerMs);
        // For 1000 passes the word is 3 * 999 = 2997.
        EXPECT_EQ(s.machine().read_word(emu::kSramBase + 0x100), 3 * (kPasses - 1));
    }
}

TEST_P(BenchLoop, RunsAsManyInstructionsOnBareUnicorn) {
    const bench::Loop l = GetParam();
    const std::string out = output_of(std::string(BARE_UNICORN) + " " + bench::loop_name(l) + " " +
                                      std::to_string(kPasses));
    // The first line of the output is passed over. What follows must be the count and its newline
    // exactly, so a further line or the "(failed)" mark breaks the match.
    const auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(nl + 1), std::to_string(2 + kPasses * bench::loop_length(l)) + "\n");
}

TEST_P(BenchLoop, EndsQemuBySemihostingExit) {
    if (std::system("command -v qemu-system-arm >/dev/null") != 0) {
        GTEST_SKIP() << "qemu-system-arm is not installed";
    }
    const auto img = bench::loop_image(GetParam(), kPasses, 0x20000000, true);
    // The process id keeps tests that run at the same time from writing one file.
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("vboard-loop-" + std::to_string(::getpid()) + ".bin"))
                                 .string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // QEMU opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    // A loop that never reached the exit would be killed at 30 s and fail.
    const int status = std::system(("timeout 30 qemu-system-arm -M lm3s6965evb -display none "
                                    "-monitor none -serial none -semihosting-config "
                                    "enable=on,target=native 2>/dev/null -kernel " +
                                    file)
                                       .c_str());
    std::filesystem::remove(file);
    EXPECT_EQ(status, 0);
}

TEST(BareUnicorn, RefusesBadUseWithStatus2) {
    // Each entry begins with its own space because it is joined straight to the program's path.
    // 4294967296 is 2^32, one more than 32 bits hold. std::system returns a wait status, with the
    // exit code in the second byte: 2 << 8 is 512.
    for (const char* args : {"", " mmio", " spin 10", " mmio 0", " mmio 10x", " mmio 4294967296"}) {
        EXPECT_EQ(std::system((std::string(BARE_UNICORN) + args + " 2>/dev/null").c_str()), 2 << 8)
            << args;
    }
}

INSTANTIATE_TEST_SUITE_P(Loops, BenchLoop,
                         ::testing::Values(bench::Loop::Mmio, bench::Loop::Compute),
                         [](const auto& info) {
                             // This becomes the suffix of the test's name, where gtest takes
                             // letters, digits and underscores. The same word picks the loop on
                             // the bare Unicorn command line.
                             return std::string(bench::loop_name(info.param));
                         });

}  // namespace
