// Every test starts on firmware statics as the chip starts on them: before each test the
// firmware's data section gets back the values it had when the program was loaded, and
// its zero-initialised section is cleared (the sections come from fw_statics.ld). So one
// process runs every test, in any order or alone, and each sees the firmware fresh.
#include "tests/unit/support/fw_statics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

extern "C" {
extern unsigned char fw_data_begin[];
extern unsigned char fw_data_end[];
extern unsigned char fw_bss_begin[];
extern unsigned char fw_bss_end[];
}

namespace {

// Copied while the program starts, before any firmware code has run: the firmware has
// no dynamic initialisation (constinit), so the section still holds its load image.
const std::vector<unsigned char> initial_data(fw_data_begin, fw_data_end);

class FreshFirmwareStatics : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { fw_statics::reset(); }
};

// The listener list owns what is appended to it.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshFirmwareStatics);
    return true;
}();

}  // namespace

void fw_statics::reset() {
    std::copy(initial_data.begin(), initial_data.end(), fw_data_begin);
    std::fill(fw_bss_begin, fw_bss_end, 0);
}
