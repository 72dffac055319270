// Every test starts on firmware statics as the chip starts on them: before each test the
// firmware's data section gets back the values it had when the program was loaded, and
// its zero-initialised section is cleared (the sections come from fw_statics.ld). So one
// process runs every test, in any order or alone, and each sees the firmware fresh.
#include "tests/unit/support/fw_statics.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

extern "C" {
extern unsigned char fw_data_begin[];
extern unsigned char fw_data_end[];
extern unsigned char fw_bss_begin[];
extern unsigned char fw_bss_end[];
}

namespace {

// Byte by byte and out of AddressSanitizer's sight: in the asan build the sections also
// hold the redzones it puts around each global, and a checked copy would report them.
__attribute__((no_sanitize_address)) void put_bytes(unsigned char* to, const unsigned char* end,
                                                    const unsigned char* from) {
    for (volatile unsigned char* p = to; p != end; ++p) *p = from != nullptr ? *from++ : 0;
}

__attribute__((no_sanitize_address)) std::vector<unsigned char> load_image() {
    std::vector<unsigned char> out(std::size_t(fw_data_end - fw_data_begin));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<volatile unsigned char*>(fw_data_begin)[i];
    }
    return out;
}

// Copied while the program starts, before any firmware code has run: the firmware has
// no dynamic initialisation (constinit), so the section still holds its load image.
const std::vector<unsigned char> initial_data = load_image();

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
    put_bytes(fw_data_begin, fw_data_end, initial_data.data());
    put_bytes(fw_bss_begin, fw_bss_end, nullptr);
}
