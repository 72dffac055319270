// A sweep longer than a few seconds shows how far it is on a terminal, and nothing of the
// kind when its output goes to a file or a pipe.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support.hpp"

namespace {

using image_test::Output;
using image_test::shell;

// Cuts enough for many runs of points, one worker; the line shows from the start, so the
// test does not depend on how fast this machine is.
const std::string kSweep = "VBOARD_PROGRESS_AFTER_MS=0 " + std::string(VBOARD) +
                           " sweep " FIRMWARE_ELF
                           " --eeprom '' --power-cut-insn 0:200000:1 --jobs 1";

TEST(SweepProgress, OnATerminalALineOfProgressThatGoesAtTheEnd) {
    // script(1) gives the sweep a terminal; its report goes to /dev/null.
    const Output o = shell("script -qec \"" + kSweep + " >/dev/null\" /dev/null");
    ASSERT_EQ(o.status, 0) << o.text;
    const auto at = o.text.find("\r\033[Ksweep: ");
    ASSERT_NE(at, std::string::npos) << o.text;
    EXPECT_NE(o.text.find(" of 200001 points, ", at), std::string::npos) << o.text;
    EXPECT_NE(o.text.find(" points/s, ", at), std::string::npos) << o.text;
    EXPECT_NE(o.text.find(" left", at), std::string::npos) << o.text;
    // The line is wiped once the sweep is done.
    EXPECT_NE(o.text.find("left\r\033[K"), std::string::npos) << o.text;
}

TEST(SweepProgress, IntoAPipeNoProgressAtAll) {
    const Output o = shell(kSweep + " 2>&1");
    ASSERT_EQ(o.status, 0) << o.text;
    EXPECT_EQ(o.text.find('\r'), std::string::npos);
    EXPECT_EQ(o.text.find(" left"), std::string::npos);
    EXPECT_NE(o.text.find("\n200001 points in "), std::string::npos) << o.text;
}

}  // namespace
