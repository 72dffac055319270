// vboard as a person runs it: the one-line-per-boot report and the refusal of an image
// the boot ROM would not start.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "support.hpp"

namespace {

struct Output {
    int status;
    std::string text;
};

Output vboard(const std::string& args) {
    const std::string cmd = std::string(VBOARD) + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    Output out{-1, {}};
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    const int st = ::pclose(p);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(Cli, BootsCountUpOneLineEach) {
    image_test::EepromFile ee;
    const Output o = vboard("run " FIRMWARE_ELF " --eeprom " + ee.path() + " --boots 3");
    EXPECT_EQ(o.status, 0) << o.text;
    for (int n : {0, 1, 2}) {
        EXPECT_NE(o.text.find("boot " + std::to_string(n + 1) + ": Reboot Count: " +
                              std::to_string(n) + " "),
                  std::string::npos)
            << o.text;
    }
}

TEST(Cli, ShowsTheLcdAndTheSummary) {
    image_test::EepromFile ee;
    const Output o = vboard("run " FIRMWARE_ELF " --eeprom " + ee.path());
    EXPECT_EQ(o.status, 0) << o.text;
    // 32 picture lines between the frame's top and bottom edges.
    const auto top = o.text.find("\u250C"), bottom = o.text.find("\u2514");
    ASSERT_NE(top, std::string::npos);
    ASSERT_NE(bottom, std::string::npos);
    int lines = 0;
    for (auto i = top; i < bottom; ++i) lines += o.text[i] == '\n';
    EXPECT_EQ(lines, 33);  // the top edge's line and 32 picture lines
    EXPECT_NE(o.text.find("|Reboot Count: 0 |"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("summary: idle at"), std::string::npos) << o.text;
}

TEST(Cli, ErrorEndsWithItsBlinkCodeAndStatus1) {
    image_test::EepromFile ee;
    const Output o = vboard("run " FIRMWARE_ELF " --no-lcd --nack-data --periods 2 --eeprom " + ee.path());
    EXPECT_EQ(o.status, 1) << o.text;
    EXPECT_NE(o.text.find("blink code: code 2: short, short, short, long"), std::string::npos)
        << o.text;
}

TEST(Cli, RefusesABinTheBootRomWouldNotStart) {
    std::ifstream in(FIRMWARE_BIN, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GE(bytes.size(), 32u);
    bytes[4] ^= 0x10;  // the reset vector, so the checksum no longer holds
    image_test::EepromFile ee;
    const std::string bin = ee.path() + ".bin";
    std::ofstream(bin, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    const Output o = vboard("run " + bin + " --eeprom " + ee.path());
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_NE(o.text.find("the boot ROM would not start it"), std::string::npos) << o.text;
    std::remove(bin.c_str());
}

}  // namespace
