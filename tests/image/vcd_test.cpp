// The VCD of a boot, read by sigrok-cli's own decoders as a logic analyser would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "support.hpp"
#include "vboard/session/session.hpp"

namespace {

std::vector<std::string> decode(const std::string& vcd, const std::string& decoder) {
    const std::string cmd =
        std::string(SIGROK_CLI) + " -I vcd:compress=1000 -i '" + vcd + "' -P " + decoder + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
    std::vector<std::string> lines;
    if (!p) return lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p.get())) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // "i2c-1: Address write: 50" -> "Address write: 50"
        if (auto colon = s.find(": "); colon != std::string::npos) s = s.substr(colon + 2);
        // The direction bit is annotated on its own as well; the address lines carry it.
        if (s == "Write" || s == "Read") continue;
        lines.push_back(s);
    }
    return lines;
}

class Vcd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(std::string(SIGROK_CLI).empty()) << "sigrok-cli is not installed";
        ee.store(0x41);
        emu::BootOptions o;
        o.eeprom_file = ee.path();
        o.vcd_path = vcd;
        result = emu::boot(image_test::firmware(), o);
        ASSERT_EQ(result.end, emu::BootResult::End::Idle);
    }
    void TearDown() override { std::filesystem::remove(vcd); }

    image_test::EepromFile ee;
    std::string vcd = ee.path() + ".vcd";
    emu::BootResult result;
};

TEST_F(Vcd, I2cDecoderSeesTheEepromTransactions) {
    const std::vector<std::string> got =
        decode(vcd,
               "i2c:scl=SCL:sda=SDA -A i2c=address-read:address-write:data-read:"
               "data-write:start:repeat-start:stop:ack:nack");
    const std::vector<std::string> poll = {"Start", "Address write: 50", "ACK", "Stop"};
    std::vector<std::string> want = poll;
    // Random read of byte 0: dummy write of the word address, repeated START, one byte
    // answered with NACK.
    for (const char* s :
         {"Start", "Address write: 50", "ACK", "Data write: 00", "ACK", "Start repeat",
          "Address read: 50", "ACK", "Data read: 41", "NACK", "Stop"}) {
        want.push_back(s);
    }
    want.insert(want.end(), poll.begin(), poll.end());
    // Byte write of the new count.
    for (const char* s : {"Start", "Address write: 50", "ACK", "Data write: 00", "ACK",
                          "Data write: 42", "ACK", "Stop"}) {
        want.push_back(s);
    }
    EXPECT_EQ(got, want);
}

TEST_F(Vcd, SpiDecoderSeesTheLcdBringUpThenWholeRepaints) {
    const std::vector<std::string> got =
        decode(vcd, "spi:clk=SCK:mosi=MOSI:cs=LCD_CS:cpol=1:cpha=1 -A spi=mosi-data");
    const std::vector<std::string> bring_up = {"E2", "A3", "AF", "A0", "C8", "22", "81", "32",
                                               "2F", "40", "B0", "10", "00", "AF", "A4"};
    ASSERT_GT(got.size(), bring_up.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 15), bring_up);
    // Then a repaint for lcd_init and one per character of "Reboot Count: 66\n", each 1056
    // bytes, starting at page 0, column 0.
    EXPECT_EQ(got.size() - 15, 18u * 1056u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 15, got.begin() + 18),
              (std::vector<std::string>{"B0", "00", "10"}));
}

TEST_F(Vcd, EndsWithAClosingTimestamp) {
    std::ifstream in(vcd);
    std::string line, last, header;
    std::uint64_t last_change = 0;
    bool timescale = false;
    while (std::getline(in, line)) {
        if (line.rfind("$timescale", 0) == 0) timescale = true;
        if (!line.empty() && line[0] == '#') {
            last_change = std::stoull(line.substr(1));
        }
        last = line;
    }
    EXPECT_TRUE(timescale);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last[0], '#') << "the trace must close with a timestamp";
    // The closing time is the end of the run, in ns.
    EXPECT_NEAR(double(last_change), double(result.end_time) * 1e9 / 72e6, 1.0);
}

// A board left running keeps recording only up to its limit, and the trace says it stopped
// (sigrok-cli still reads it, up to there).
TEST(VcdLimit, StopsRecordingAtTheLimitAndSaysSo) {
    emu::BootOptions o;
    o.record_vcd = true;
    o.vcd_limit = 500;
    emu::Session s(image_test::firmware(), o);
    s.power_on();
    s.run_until(100 * sim::kCyclesPerMs);
    const std::string text = s.vcd_text();
    EXPECT_NE(text.find("$comment recording stopped after 500 changes $end"), std::string::npos);
    std::istringstream in(text.substr(text.find("$end", text.find("$dumpvars")) + 4));
    std::string line;
    int changes = 0;
    while (std::getline(in, line)) changes += !line.empty() && (line[0] == '0' || line[0] == '1');
    EXPECT_GT(changes, 0);
    EXPECT_LE(changes, 500);

    o.vcd_limit = SIZE_MAX;
    emu::Session whole(image_test::firmware(), o);
    whole.power_on();
    whole.run_until(100 * sim::kCyclesPerMs);
    EXPECT_EQ(whole.vcd_text().find("$comment"), std::string::npos);
}

// The trace is taken at the pins: a signal routed to no pin is a flat line, which the
// decoders find nothing on, while the other bus still decodes.
TEST(VcdAtThePins, AMisroutedSignalIsAFlatLine) {
    ASSERT_FALSE(std::string(SIGROK_CLI).empty()) << "sigrok-cli is not installed";
    struct Case {
        const char* fault;
        bool i2c, spi;  // whether each bus decodes
    };
    for (const Case c : {Case{"scl-gpio", false, true}, Case{"sck-gpio", true, false},
                         Case{"mosi-gpio", true, false}}) {
        SCOPED_TRACE(c.fault);
        image_test::EepromFile ee;
        const std::string vcd = ee.path() + ".vcd";
        emu::BootOptions o;
        o.eeprom_file = ee.path();
        o.vcd_path = vcd;
        o.time_limit_ms = 100;
        emu::boot(emu::load_image(std::string(FAULT_DIR) + "/" + c.fault + ".elf"), o);
        const auto i2c = decode(vcd, "i2c:scl=SCL:sda=SDA -A i2c=address-write");
        const auto spi =
            decode(vcd, "spi:clk=SCK:mosi=MOSI:cs=LCD_CS:cpol=1:cpha=1 -A spi=mosi-data");
        std::filesystem::remove(vcd);
        EXPECT_EQ(!i2c.empty(), c.i2c) << i2c.size();
        // MOSI on its pull-up still shows bytes: every one 0xFF.
        const bool spi_data =
            std::any_of(spi.begin(), spi.end(), [](const std::string& b) { return b != "FF"; });
        EXPECT_EQ(spi_data, c.spi) << spi.size();
    }
}

}  // namespace
