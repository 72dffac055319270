// Any text as an Intel HEX image: refused with one line, or an image of exactly the
// flash's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vboard/core/image.hpp"

namespace {
volatile std::uint32_t sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const emu::Image img = emu::parse_hex(text);
        if (img.flash.size() != emu::kFlashSize) std::abort();
        sink = sink + emu::vector_sum(img.flash);
    } catch (const emu::ImageError& e) {
        if (std::strchr(e.what(), '\n') != nullptr) std::abort();
    }
    return 0;
}
