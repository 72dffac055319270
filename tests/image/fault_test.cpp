// Faults on the I2C bus end in the error handler's blink code, never in a silent hang.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using image_test::boot;
using image_test::EepromFile;

struct FaultCase {
    const char* name;
    emu::Faults faults;
    int code;
    const char* pattern;
};

emu::Faults make(bool no_eeprom, bool nack_word, bool nack_data, bool sda_low) {
    emu::Faults f;
    f.no_eeprom = no_eeprom;
    f.nack_word_address = nack_word;
    f.nack_data = nack_data;
    f.sda_low = sda_low;
    return f;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BlinkCode : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BlinkCode, EndsInTheCodesPatternForEver) {
    const FaultCase& c = GetParam();
    EepromFile ee;
    ee.store(5);
    const emu::BootResult r = boot(ee.path(), c.faults);
    ASSERT_EQ(r.end, emu::BootResult::End::Blinking) << r.summary() << r.fault;
    const emu::BlinkReport& b = r.blinks;
    ASSERT_TRUE(b.code) << b.describe();
    EXPECT_EQ(*b.code, c.code) << b.describe();
    ASSERT_GE(b.complete, 3);
    for (int i = 0; i < b.complete; ++i) EXPECT_EQ(b.periods[std::size_t(i)], c.pattern);
    // The handler's units: a long flash is 3 on, a short 1, 1 dark after each flash and 3
    // more after the sequence; in time they hold as every unit runs the same busy loop.
    if (std::string(c.pattern).find('L') != std::string::npos) {
        EXPECT_NEAR(b.long_on, 3.0, 0.05);
    }
    EXPECT_NEAR(b.short_on, 1.0, 0.02);
    EXPECT_NEAR(b.gap, 1.0, 0.02);
    EXPECT_NEAR(b.pause, 4.0, 0.05);
    // Nothing was stored and nothing was printed.
    EXPECT_EQ(r.eeprom[0], 5);
    EXPECT_EQ(r.text->joined(), "");
    EXPECT_FALSE(r.idle_time);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlinkCode,
    ::testing::Values(FaultCase{"NoEeprom", make(true, false, false, false), 1, "LS"},
                      FaultCase{"WordAddressNack", make(false, true, false, false), 2, "SSSL"},
                      FaultCase{"DataNack", make(false, false, true, false), 2, "SSSL"},
                      FaultCase{"SdaHeldLow", make(false, false, false, true), 1, "LS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SlowWriteCycle, PollingWaitsItOutAndTheCountIsStored) {
    EepromFile ee;
    ee.store(3);
    emu::Faults f;
    f.write_cycle_ms = 40;
    const emu::BootResult r = boot(ee.path(), f);
    EXPECT_EQ(r.end, emu::BootResult::End::Idle);
    EXPECT_EQ(r.eeprom[0], 4);
    EXPECT_EQ(boot(ee.path(), f).eeprom[0], 5);
}

}  // namespace
