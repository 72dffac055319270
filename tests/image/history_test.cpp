// Going backwards through the recorded history of a boot.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "tests/image/support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/session/history.hpp"

namespace {

using image_test::firmware;

TEST(History, ReverseFindsABreakpointOnASnapshotsOwnInstruction) {
    // main runs once: a snapshot taken just as it is entered is the only hit there is.
    const auto main_sym = firmware().symbol("main");
    ASSERT_TRUE(main_sym);
    const std::uint32_t main_addr = main_sym->value & ~1u;

    emu::Session s(firmware(), {});
    s.power_on();
    emu::History h;
    h.note(s, true);
    emu::Machine& m = s.machine();
    m.add_breakpoint(main_addr);
    s.run_until(90 * sim::kCyclesPerMs);
    ASSERT_EQ(m.debug_stop().why, emu::Machine::DebugStop::Why::Breakpoint);
    const std::uint64_t at_main = m.instructions();
    h.note(s, true);
    m.remove_breakpoint(main_addr);
    m.resume();
    ASSERT_TRUE(s.run_to_instruction(at_main + 50'000));

    m.add_breakpoint(main_addr);
    const std::optional<std::uint64_t> hit = h.last_stop_before(
        s, [&] { return m.debug_stop().why == emu::Machine::DebugStop::Why::Breakpoint; });
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, at_main);
    EXPECT_EQ(m.instructions(), at_main);
    EXPECT_EQ(m.pc(), main_addr);
}

}  // namespace
