#include "sim/iocon.hpp"

#include <cstdio>
#include <string>

#include "sim/hex.hpp"

namespace sim {

namespace {

// Three layouts of pin register: plain digital pins (FUNC, MODE, HYS; bits 7:6 reserved,
// reading 1), pins with an analogue input (bit 7 ADMODE, bit 6 reserved reading 1), and
// the two open-drain I2C pins (FUNC and I2CMODE bits 9:8 only).
enum class Kind : std::uint8_t { none, digital, analog, i2c, sck_loc };

struct Layout {
    std::uint32_t reset;
    std::uint32_t writable;
};

constexpr Layout layout(Kind k) {
    switch (k) {
        case Kind::digital:
            return {0xD0, 0x3F};  // FUNC 0, pull-up, no hysteresis
        case Kind::analog:
            return {0xD0, 0xBF};  // digital mode
        case Kind::i2c:
            return {0x00, 0x307};  // standard-mode I2C
        case Kind::sck_loc:
            return {0x00, 0x3};
        default:
            return {0, 0};
    }
}

struct Pin {
    const char* name;
    Kind kind;
};

// Indexed by offset / 4.
constexpr Pin kRegs[Iocon::kSize / 4] = {
    {"PIO2_6", Kind::digital},         // 0x00
    {"", Kind::none},                  // 0x04
    {"PIO2_0", Kind::digital},         // 0x08
    {"RESET_PIO0_0", Kind::digital},   // 0x0C
    {"PIO0_1", Kind::digital},         // 0x10
    {"PIO1_8", Kind::digital},         // 0x14
    {"", Kind::none},                  // 0x18
    {"PIO0_2", Kind::digital},         // 0x1C
    {"PIO2_7", Kind::digital},         // 0x20
    {"PIO2_8", Kind::digital},         // 0x24
    {"PIO2_1", Kind::digital},         // 0x28
    {"PIO0_3", Kind::digital},         // 0x2C
    {"PIO0_4", Kind::i2c},             // 0x30
    {"PIO0_5", Kind::i2c},             // 0x34
    {"PIO1_9", Kind::digital},         // 0x38
    {"PIO3_4", Kind::digital},         // 0x3C
    {"PIO2_4", Kind::digital},         // 0x40
    {"PIO2_5", Kind::digital},         // 0x44
    {"PIO3_5", Kind::digital},         // 0x48
    {"PIO0_6", Kind::digital},         // 0x4C
    {"PIO0_7", Kind::digital},         // 0x50
    {"PIO2_9", Kind::digital},         // 0x54
    {"PIO2_10", Kind::digital},        // 0x58
    {"PIO2_2", Kind::digital},         // 0x5C
    {"PIO0_8", Kind::digital},         // 0x60
    {"PIO0_9", Kind::digital},         // 0x64
    {"SWCLK_PIO0_10", Kind::digital},  // 0x68
    {"PIO1_10", Kind::analog},         // 0x6C
    {"PIO2_11", Kind::digital},        // 0x70
    {"R_PIO0_11", Kind::analog},       // 0x74
    {"R_PIO1_0", Kind::analog},        // 0x78
    {"R_PIO1_1", Kind::analog},        // 0x7C
    {"R_PIO1_2", Kind::analog},        // 0x80
    {"PIO3_0", Kind::digital},         // 0x84
    {"PIO3_1", Kind::digital},         // 0x88
    {"PIO2_3", Kind::digital},         // 0x8C
    {"SWDIO_PIO1_3", Kind::analog},    // 0x90
    {"PIO1_4", Kind::analog},          // 0x94
    {"PIO1_11", Kind::analog},         // 0x98
    {"PIO3_2", Kind::digital},         // 0x9C
    {"PIO1_5", Kind::digital},         // 0xA0
    {"PIO1_6", Kind::digital},         // 0xA4
    {"PIO1_7", Kind::digital},         // 0xA8
    {"PIO3_3", Kind::digital},         // 0xAC
    {"", Kind::none},                  // 0xB0: SCK_LOC, see kind_at
};

Kind kind_at(std::uint32_t offset) {
    if (offset == Iocon::kSckLoc) return Kind::sck_loc;
    if (offset >= Iocon::kSize || (offset & 3u)) return Kind::none;
    return kRegs[offset / 4].kind;
}

}  // namespace

Iocon::Iocon(Flags& flags) : flags_(flags) {}

const Iocon::Registers& Iocon::reset_values() {
    static const Registers values = [] {
        Registers r{};
        for (std::uint32_t off = 0; off < kSize; off += 4) r[off / 4] = layout(kind_at(off)).reset;
        return r;
    }();
    return values;
}

bool Iocon::is_register(std::uint32_t offset) { return kind_at(offset) != Kind::none; }

std::optional<std::uint32_t> Iocon::offset_of(int pin) {
    if (pin < 0 || pin >= 64 || (pin & 0xF) > 11) return std::nullopt;
    char want[16];
    std::snprintf(want, sizeof want, "PIO%d_%d", pin >> 4, pin & 0xF);
    const std::string_view w = want;
    for (std::uint32_t i = 0; i < kSize / 4; ++i) {
        const std::string_view n = kRegs[i].name;
        // Names end in the pin they serve: "SWCLK_PIO0_10", "R_PIO1_0", "PIO2_6".
        if (n.size() >= w.size() && n.substr(n.size() - w.size()) == w &&
            (n.size() == w.size() || n[n.size() - w.size() - 1] == '_')) {
            return i * 4;
        }
    }
    return std::nullopt;
}

std::string_view Iocon::register_name(std::uint32_t offset) {
    if (offset == kSckLoc) return "SCK_LOC";
    if (!is_register(offset)) return "";
    return kRegs[offset / 4].name;
}

std::uint32_t Iocon::read(std::uint32_t offset) {
    if (!is_register(offset)) {
        flags_.raise("iocon-reserved", "read at offset " + hex(offset, 3));
        return 0;
    }
    return s_.regs[offset / 4];
}

void Iocon::write(std::uint32_t offset, std::uint32_t value) {
    const Kind k = kind_at(offset);
    if (k == Kind::none) {
        flags_.raise("iocon-reserved", "write at offset " + hex(offset, 3));
        return;
    }
    const Layout l = layout(k);
    s_.regs[offset / 4] = (value & l.writable) | (l.reset & ~l.writable);
    for (auto& fn : listeners_) fn(offset);
}

std::uint32_t Iocon::value(std::uint32_t offset) const {
    return is_register(offset) ? s_.regs[offset / 4] : 0;
}

unsigned Iocon::func(std::uint32_t offset) const { return value(offset) & 7u; }

unsigned Iocon::sck_loc() const { return s_.regs[kSckLoc / 4] & 3u; }

}  // namespace sim
