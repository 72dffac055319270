// Any bytes as an ELF image. The reader either refuses them with one line or gives an
// image of exactly the flash's size; an image it accepts is then powered up on the
// virtual board and looked at as the command line does (stack high water through _ebss,
// the font, the blink codes, the tick counter), which reads through every symbol the
// board uses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vboard/core/image.hpp"
#include "vboard/session/session.hpp"

namespace {
volatile std::uint32_t sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file(data, data + size);
    emu::Image img;
    try {
        img = emu::parse_elf(file);
    } catch (const emu::ImageError& e) {
        if (std::strchr(e.what(), '\n') != nullptr) std::abort();
        return 0;
    }
    if (img.flash.size() != emu::kFlashSize) std::abort();
    emu::BootOptions opt;
    emu::Session session(img, opt);
    session.power_on();
    const emu::BootResult r = session.snapshot_result();
    sink = sink + r.stack_high_water + std::uint32_t(img.symbols.size());
    return 0;
}
