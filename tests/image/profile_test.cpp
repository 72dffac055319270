// The profile of the real image: every cycle of the boot charged to one call stack, calls
// counted from the core's own branches, and the same figures whether the fast-forward
// skips the waits or the core runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "sim/board.hpp"
#include "support.hpp"
#include "vboard/core/timing.hpp"
#include "vboard/views/debug_info.hpp"
#include "vboard/views/profile.hpp"

namespace {

const emu::DebugInfo& debug_info() {
    static const emu::DebugInfo info = emu::read_debug_info(FIRMWARE_ELF);
    return info;
}

// The folded stacks' cycles, added up.
sim::Cycles folded_total(const std::string& folded) {
    std::istringstream in(folded);
    std::string line;
    sim::Cycles sum = 0;
    while (std::getline(in, line)) sum += std::stoull(line.substr(line.rfind(' ') + 1));
    return sum;
}

struct Profiled {
    emu::BootResult result;
    std::string folded;
    std::vector<emu::Profile::Row> rows;
    sim::Cycles total = 0;
    std::size_t lcd_bytes = 0;
};

// A boot as `vboard run` runs it, the LCD's byte log kept.
Profiled profiled(bool fast_forward, emu::Faults faults = {}) {
    emu::Profile p(image_test::firmware(), debug_info());
    emu::BootOptions o;
    o.fast_forward = fast_forward;
    o.observer = &p;
    o.faults = faults;
    o.blink_periods = 1;
    const image_test::LoggedBoot b = image_test::boot_logging_lcd(o);
    Profiled r;
    r.lcd_bytes = b.lcd_bytes;
    r.result = b.result;
    p.end_boot(r.result.end_time);
    r.folded = p.folded();
    r.rows = p.rows();
    r.total = p.total();
    return r;
}

const emu::Profile::Row& row(const Profiled& r, const std::string& name) {
    for (const emu::Profile::Row& x : r.rows)
        if (x.name == name) return x;
    static const emu::Profile::Row none;
    ADD_FAILURE() << "no row for " << name;
    return none;
}

struct Case {
    const char* name;
    emu::Faults faults;
    emu::BootResult::End end;
};

class ProfileOfABoot : public ::testing::TestWithParam<Case> {};

TEST_P(ProfileOfABoot, AddsUpToTheBootAndIsTheSameWithoutSkipping) {
    const Case& c = GetParam();
    const Profiled fast = profiled(true, c.faults), slow = profiled(false, c.faults);
    ASSERT_EQ(fast.result.end, c.end) << fast.result.summary();
    EXPECT_GT(fast.result.skipped_instructions, 0u);
    for (const Profiled* r : {&fast, &slow}) {
        EXPECT_EQ(r->total, r->result.end_time);
        EXPECT_EQ(folded_total(r->folded), r->result.end_time);
        // The entry point holds the whole boot but for the SysTicks it was interrupted by.
        EXPECT_EQ(row(*r, "entry").calls, 1u);
        EXPECT_EQ(row(*r, "systick_interrupt").calls, r->result.systicks);
        // Each byte the LCD took came through one call of the SPI transfer.
        EXPECT_EQ(row(*r, "spi_tx_rx").calls, r->lcd_bytes);
    }
    EXPECT_GT(fast.lcd_bytes, 1000u);
    EXPECT_EQ(fast.folded, slow.folded);
    ASSERT_EQ(fast.rows.size(), slow.rows.size());
    for (std::size_t i = 0; i < fast.rows.size(); ++i) {
        SCOPED_TRACE(fast.rows[i].name);
        EXPECT_EQ(fast.rows[i].name, slow.rows[i].name);
        EXPECT_EQ(fast.rows[i].self, slow.rows[i].self);
        EXPECT_EQ(fast.rows[i].total, slow.rows[i].total);
        EXPECT_EQ(fast.rows[i].calls, slow.rows[i].calls);
    }
}

emu::Faults no_eeprom() {
    emu::Faults f;
    f.no_eeprom = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Boots, ProfileOfABoot,
                         ::testing::Values(Case{"clean", {}, emu::BootResult::End::Idle},
                                           Case{"no_eeprom", no_eeprom(),
                                                emu::BootResult::End::Blinking}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Profile, KeepsAWaitWithTheFunctionThatPolls) {
    const Profiled r = profiled(true);
    // The millisecond waits poll the tick count, a call a pass: a third of the boot, and
    // every pass counted though the fast-forward ran few of them.
    EXPECT_GT(r.result.skipped_instructions, r.result.instructions / 4);
    EXPECT_GT(row(r, "mdelay").total, r.total / 3);
    EXPECT_GT(row(r, "timer_expired").calls, 50'000u);
    EXPECT_NE(r.folded.find(";mdelay;timer_expired;systick_get_ticks "), std::string::npos);
    // A SysTick shows on top of the stack it interrupted, with its entry and return.
    EXPECT_NE(r.folded.find(";systick_get_ticks;systick_interrupt "), std::string::npos);
    const emu::Profile::Row& tick = row(r, "systick_interrupt");
    EXPECT_GE(tick.self, tick.calls * 2 * emu::kExceptionCycles);
}

TEST(Profile, OfSeveralBootsAddsThemUp) {
    emu::Profile p(image_test::firmware(), debug_info());
    emu::BootOptions o;
    o.observer = &p;
    sim::Cycles sum = 0;
    for (int i = 0; i < 2; ++i) {
        const emu::BootResult r = emu::boot(image_test::firmware(), o);
        p.end_boot(r.end_time);
        sum += r.end_time;
    }
    EXPECT_EQ(p.total(), sum);
    EXPECT_EQ(folded_total(p.folded()), sum);
    EXPECT_EQ(p.folded().find("(power-up)"), std::string::npos);
}

TEST(Profile, OnTheCommandLineWritesFoldedStacksAndATable) {
    image_test::EepromFile out;
    const std::string cmd = std::string(VBOARD) +
                            " run " FIRMWARE_ELF " --no-lcd --eeprom '' --profile " + out.path() +
                            " 2>&1";
    const image_test::Output o = image_test::shell(cmd);
    const std::string& text = o.text;
    EXPECT_EQ(o.status, 0) << text;
    const auto at = text.find("profile: " + out.path() + " (");
    ASSERT_NE(at, std::string::npos) << text;
    const sim::Cycles total = std::stoull(text.substr(at + out.path().size() + 11));
    std::ifstream in(out.path());
    const std::string folded((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(folded_total(folded), total);
    EXPECT_NE(text.find("function "), std::string::npos) << text;
    const auto rows =
        std::count(text.begin() + std::ptrdiff_t(text.find("function ")), text.end(), '\n');
    EXPECT_EQ(rows, 21) << text;  // the heading and the top 20
}

}  // namespace
