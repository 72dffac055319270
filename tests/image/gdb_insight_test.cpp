// `monitor coverage FILE` and `monitor profile FILE`: what the debugging session's core has
// run so far, over its resets, written as `vboard run` writes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support.hpp"
#include "vboard/gdb/target.hpp"
#include "vboard/views/insight.hpp"

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each folded line ends in a space and its cycle count. The last space is the one that counts, as
// a frame's name may hold spaces itself: "main;putchar(unsigned char) 12" adds 12. An empty file
// sums to 0.
sim::Cycles folded_total(const std::string& folded) {
    std::istringstream in(folded);
    sim::Cycles sum = 0;
    for (std::string line; std::getline(in, line);)
        sum += std::stoull(line.substr(line.rfind(' ') + 1));
    return sum;
}

void run_to_end(emu::gdb::Target& t) {
    while (t.resume(false, {}).kind != emu::gdb::Stop::Kind::End) {
    }
}

TEST(GdbInsight, WritesWhatRanSoFarOverResets) {
    emu::Image img = image_test::firmware();
    // Declared before the session, which keeps reporting to its observers through a raw pointer;
    // being destroyed in reverse order, the session goes first.
    emu::Insight insight(img, emu::read_debug_info(FIRMWARE_ELF));
    emu::BootOptions o;
    o.observer = insight.observers.get();
    emu::Session s(img, o);
    emu::gdb::Target t(s, img);
    t.set_insight(&insight);
    image_test::EepromFile info, folded;

    run_to_end(t);
    const sim::Cycles first = s.now();
    EXPECT_EQ(t.monitor("coverage " + info.path()), "coverage: " + info.path() + "\n");
    EXPECT_NE(read(info.path()).find("FNDA:1,main\n"), std::string::npos);
    const std::string reply = t.monitor("profile " + folded.path());
    EXPECT_EQ(
        reply.rfind("profile: " + folded.path() + " (" + std::to_string(first) + " cycles", 0), 0u)
        << reply;
    EXPECT_NE(reply.find("gpio_set_pin"), std::string::npos) << reply;
    // The stacks' counts add up to the clock itself, so no cycle is lost or counted twice.
    EXPECT_EQ(folded_total(read(folded.path())), first);

    t.monitor("reset");
    run_to_end(t);
    t.monitor("coverage " + info.path());
    EXPECT_NE(read(info.path()).find("FNDA:2,main\n"), std::string::npos);
    t.monitor("profile " + folded.path());
    // The session's clock starts again at the reset while the profile goes on adding, hence the
    // first run's cycles plus the second's. A file appended to rather than rewritten would hold
    // the first run twice and fail here.
    EXPECT_EQ(folded_total(read(folded.path())), first + s.now());
}

// With no set_insight() both commands have nothing to write from: the reply says so and no file is
// created.
TEST(GdbInsight, SaysWhyWithoutDwarfOrAFile) {
    emu::Image img = image_test::firmware();
    emu::Session s(img, emu::BootOptions{});
    emu::gdb::Target t(s, img);
    EXPECT_NE(t.monitor("coverage /tmp/x.info").find("no coverage or profile"), std::string::npos);
    // Without the file's name: the command's usage.
    EXPECT_NE(t.monitor("profile").find("profile FILE"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("/tmp/x.info"));
}

}  // namespace
