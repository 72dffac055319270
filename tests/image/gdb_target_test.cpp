// The debugger's stops on the real image: a run that stops and steps ends exactly where a
// free run ends; `monitor` as its command table has it; and the packet reader's framing.
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/gdb/packet.hpp"
#include "vboard/gdb/target.hpp"

namespace {

using image_test::firmware;

// What two runs are compared by: the simulated time, the instruction count and the machine's hash
// of its trace, all taken when the run ends.
struct End {
    sim::Cycles time;
    std::uint64_t instructions;
    std::uint64_t hash;
};

// Boots to idle on a fresh EEPROM, first doing what `debug` does with the target.
End run_to_idle(const std::function<void(emu::gdb::Target&)>& debug) {
    emu::Image img = firmware();
    emu::Session s(img, emu::BootOptions{});
    emu::gdb::Target t(s, img);
    // An ASSERT_ that fails inside `debug` returns from that lambda alone, so the run still goes
    // on to its end. Stops left over from it are resumed through by the loop below.
    debug(t);
    while (t.resume(false, {}).kind != emu::gdb::Stop::Kind::End) {
    }
    const emu::Machine& m = s.machine();
    return {m.now(), m.instructions(), m.trace_hash()};
}

// A Thumb function's symbol has bit 0 set, which is no part of the address: 0x1235 becomes 0x1234,
// the form in which breakpoints are set and the PC reads back.
std::uint32_t symbol(const char* name) { return firmware().symbol(name)->value & ~1u; }

TEST(GdbTarget, StopsAndStepsEndWhereAFreeRunEnds) {
    const End free = run_to_idle([](emu::gdb::Target&) {});
    const End stepped = run_to_idle([](emu::gdb::Target& t) {
        ASSERT_TRUE(t.insert(emu::gdb::Point::Hardware, symbol("main"), 2));
        ASSERT_EQ(t.resume(false, {}).kind, emu::gdb::Stop::Kind::Breakpoint);
        // Register 15 is the PC. It equals main's own address, so the stop comes before main's
        // first instruction has run.
        ASSERT_EQ(*t.read_register(15), symbol("main"));
        // Taken out before the stepping, so that each stop below is a step's and not the
        // breakpoint's.
        t.remove(emu::gdb::Point::Hardware, symbol("main"), 2);
        emu::Machine& m = t.session().machine();
        for (int i = 0; i < 40; ++i) {
            const std::uint64_t before = m.instructions();
            ASSERT_EQ(t.resume(true, {}).kind, emu::gdb::Stop::Kind::Step);
            // One instruction, or an exception entered (which runs none).
            ASSERT_LE(m.instructions() - before, 1u);
        }
    });
    EXPECT_EQ(stepped.time, free.time);
    EXPECT_EQ(stepped.instructions, free.instructions);
}

TEST(GdbTarget, BreakpointsAndWatchpointsLeaveTheRunAsItWas) {
    const End free = run_to_idle([](emu::gdb::Target&) {});
    const End watched = run_to_idle([](emu::gdb::Target& t) {
        // Data has no Thumb bit to clear, so the symbol's value is used as it stands.
        const std::uint32_t count = firmware().symbol("count")->value;
        // The mangled name of lcd_putc(unsigned char).
        ASSERT_TRUE(t.insert(emu::gdb::Point::Software, symbol("_Z8lcd_putch"), 2));
        ASSERT_EQ(t.resume(false, {}).kind, emu::gdb::Stop::Kind::Breakpoint);
        // The first argument is passed in r0: the first character sent to the LCD is the R of
        // "Reboot Count".
        EXPECT_EQ(*t.read_register(0), std::uint32_t('R'));
        t.remove(emu::gdb::Point::Software, symbol("_Z8lcd_putch"), 2);
        ASSERT_TRUE(t.insert(emu::gdb::Point::Write, count, 4));
        const emu::gdb::Stop s = t.resume(false, {});
        ASSERT_EQ(s.kind, emu::gdb::Stop::Kind::Watch);
        EXPECT_EQ(s.data_addr, count);
        EXPECT_EQ(s.watch, 'w');
        // Stopped just after the store, inside the handler.
        EXPECT_EQ(*t.read_register(16) & 0x1FF, 15u);
        t.remove(emu::gdb::Point::Write, count, 4);
    });
    EXPECT_EQ(watched.time, free.time);
    EXPECT_EQ(watched.instructions, free.instructions);
    // The hash is held to as well here: stopping at breakpoints and watchpoints, without single
    // steps, must leave the trace itself unchanged.
    EXPECT_EQ(watched.hash, free.hash);
}

TEST(GdbTarget, FlashTakesNoPlainWritesButLoadsBySector) {
    emu::Image img = firmware();
    emu::Session s(img, emu::BootOptions{});
    emu::gdb::Target t(s, img);
    // These calls return an error text, and an empty string means success. A plain write to flash
    // is refused.
    EXPECT_FALSE(t.write_memory(0x100, std::string(4, '\0')).empty());
    // 0x100 is not a multiple of the 0x1000 bytes to erase, so this erase is refused, while the
    // one at 0x7000 below is taken.
    EXPECT_FALSE(t.flash_erase(0x100, 0x1000).empty());
    ASSERT_TRUE(t.flash_erase(0x7000, 0x1000).empty());
    ASSERT_TRUE(t.flash_write(0x7000, "\x12\x34").empty());
    ASSERT_TRUE(t.flash_done().empty());
    const auto bytes = t.read_memory(0x7000, 3);
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x12);
    EXPECT_EQ((*bytes)[1], 0x34);
    // Only two bytes were written after the erase, so the third still reads as erased flash.
    EXPECT_EQ((*bytes)[2], 0xFF);
    t.reset();  // the next power-up boots what was loaded
    EXPECT_EQ((*t.read_memory(0x7000, 1))[0], 0x12);
}

struct ReaderCase {
    const char* name;
    std::string bytes;
    // Everything the reader must report for `bytes`, in order; what it drops silently is not
    // listed.
    std::vector<emu::gdb::Input::Kind> kinds;
    std::string body;  // of the last packet
};

// The names in the table's own order, joined as the unknown-command reply joins them, so a new
// command needs no change here.
std::string joined_names() {
    std::string out;
    for (const emu::gdb::MonitorCommand& c : emu::gdb::Target::monitor_commands()) {
        out += (out.empty() ? "" : ", ") + std::string(c.name);
    }
    return out;
}

TEST(GdbMonitor, HelpListsEveryFormOfEveryCommandAndTheFaultSwitches) {
    emu::Image img = firmware();
    emu::Session s(img, emu::BootOptions{});
    emu::gdb::Target t(s, img);
    const std::string help = t.monitor("help");
    EXPECT_EQ(t.monitor(""), help);
    for (const emu::gdb::MonitorCommand& c : emu::gdb::Target::monitor_commands()) {
        for (const emu::gdb::MonitorCommand::Form& f : c.forms) {
            if (f.usage.empty()) continue;
            // The space after the usage keeps it from matching the start of a longer word.
            const auto at = help.find("monitor " + std::string(f.usage) + " ");
            ASSERT_NE(at, std::string::npos) << f.usage << "\n" << help;
            // Its help on the same line.
            EXPECT_LT(help.find(std::string(f.help) + "\n", at), help.find('\n', at)) << help;
        }
    }
    EXPECT_NE(help.find(emu::fault_names()), std::string::npos) << help;
}

TEST(GdbMonitor, AnUnknownCommandIsAnsweredWithTheNamesAndABadFormWithItsUsage) {
    emu::Image img = firmware();
    emu::Session s(img, emu::BootOptions{});
    emu::gdb::Target t(s, img);
    EXPECT_EQ(t.monitor("bogus 1 2"),
              "unknown monitor command: bogus; the commands are: " + joined_names() + "\n");
    // A command that fits no form is answered with all its forms, joined by " | ". Once goto's
    // form is clear from its # or ms, only that form is named: "#12x" has a bad number, and 1e10
    // ms reads as a number but lies above the limit of 1e9.
    const struct {
        const char* command;
        const char* reply;
    } bad[] = {
        {"lcd now", "usage: monitor lcd\n"},
        {"reset later", "usage: monitor reset | monitor reset run\n"},
        {"fault no-eeprom", "usage: monitor fault | monitor fault NAME on|off\n"},
        {"fault no-eeprom maybe", "usage: monitor fault | monitor fault NAME on|off\n"},
        {"goto", "usage: monitor goto 12.5ms | monitor goto #1000000\n"},
        {"goto soon", "usage: monitor goto 12.5ms | monitor goto #1000000\n"},
        {"goto #12x", "usage: monitor goto #INSTRUCTIONS\n"},
        {"goto 1e10ms", "usage: monitor goto MSms (0 to 1e9 ms)\n"},
    };
    for (const auto& b : bad) EXPECT_EQ(t.monitor(b.command), b.reply) << b.command;
    // None of them moved the board.
    EXPECT_EQ(s.machine().instructions(), 0u);
}

TEST(GdbMonitor, OnlyTheCommandsMarkedSoWorkWhileTheBoardIsOff) {
    emu::Image img = firmware();
    emu::Session s(img, emu::BootOptions{});
    emu::gdb::Target t(s, img);
    const std::string off = "the board is off: monitor reset powers it up\n";
    for (const emu::gdb::MonitorCommand& c : emu::gdb::Target::monitor_commands()) {
        // Switched off anew for each command, since reset turns the board on and would leave it on
        // for the commands after it.
        t.kill();
        // The first form's usage is sent word for word as the command.
        const std::string reply = t.monitor(std::string(c.forms[0].usage));
        if (c.when_off) EXPECT_NE(reply, off) << c.name;
        else EXPECT_EQ(reply, off) << c.name;
        // Of all the commands only reset may power the board up; the others leave it off even when
        // they answer.
        EXPECT_EQ(t.powered(), c.name == "reset") << c.name;
    }
    t.kill();
    EXPECT_EQ(t.monitor("fault sda-low on"), "fault sda-low on\n");
    // A fresh EEPROM reads as erased, ff in each byte. The ten characters compared are the row's
    // address and its first two bytes.
    EXPECT_EQ(t.monitor("eeprom").substr(0, 10), "00: ff ff ");
}

TEST(GdbPacketReader, Framing) {
    using K = emu::gdb::Input::Kind;
    // A checksum is the sum of the body's bytes modulo 256, in two hex digits: "g" alone is 67. In
    // the cut-short case the second $ drops the unfinished packet without reporting it, so only
    // "g" comes out.
    const ReaderCase cases[] = {
        {"plain", "$g#67", {K::Packet}, "g"},
        {"acks and Ctrl-C between packets",
         "+-\x03$g#67",
         {K::Ack, K::Nak, K::Interrupt, K::Packet},
         "g"},
        {"bad checksum", "$g#00", {K::BadChecksum}, ""},
        {"checksum not hex", "$g#zz", {K::BadChecksum}, ""},
        {"cut short by a new start", "$m0,4$g#67", {K::Packet}, "g"},
        {"noise dropped", "xyz$g#67", {K::Packet}, "g"},
        {"upper-case checksum", "$?#3F", {K::Packet}, "?"},
        {"oversized",
         "$" + std::string(emu::gdb::kMaxPacket + 1, 'a') + "#" +
             [] {
                 char b[3];
                 // The checksum is the right one for the body, so that the length alone can be why
                 // the packet is turned down.
                 std::snprintf(b, sizeof b, "%02x", unsigned(emu::gdb::kMaxPacket + 1) * 'a' % 256);
                 return std::string(b);
             }(),
         {K::Oversized},
         ""},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        emu::gdb::PacketReader r;
        // Byte by byte: framing must not depend on how the stream is cut.
        for (const char ch : c.bytes) r.feed(std::string_view(&ch, 1));
        std::vector<K> kinds;
        std::string body;
        while (auto in = r.next()) {
            kinds.push_back(in->kind);
            if (in->kind == K::Packet) body = in->body;
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(body, c.body);
    }
}

TEST(GdbPacketReader, FramedBinaryComesBackWhole) {
    std::string all;
    // All 256 byte values, among them $, # and }, which have a meaning in the framing and must be
    // escaped to come through.
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    emu::gdb::PacketReader r;
    r.feed(emu::gdb::frame(all));
    auto in = r.next();
    ASSERT_TRUE(in);
    ASSERT_EQ(in->kind, emu::gdb::Input::Kind::Packet);
    EXPECT_EQ(emu::gdb::unescape(in->body), all);
    // An escape character with nothing after it is malformed: unescape() returns no value rather
    // than a shortened body.
    EXPECT_FALSE(emu::gdb::unescape("ab}"));
}

}  // namespace
