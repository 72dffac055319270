#include "sim/pins.hpp"

#include <cctype>

namespace sim {

namespace {

struct PinFunctions {
    int pin;
    const char* f[4];  // FUNC 0 to 3; "" is reserved
};

// The function table of the chip manual's IOCON chapter, one row a pin of the package.
// On RESET_PIO0_0, SWCLK_PIO0_10, R_PIO0_11, R_PIO1_0 to R_PIO1_2 and SWDIO_PIO1_3 FUNC 0
// is the reset, debug or reserved function and GPIO is FUNC 1.
constexpr PinFunctions kTable[] = {
    {0x00, {"RESET", "GPIO", "", ""}},
    {0x01, {"GPIO", "CLKOUT", "CT32B0_MAT2", "USB_FTOGGLE"}},
    {0x02, {"GPIO", "SSEL0", "CT16B0_CAP0", ""}},
    {0x03, {"GPIO", "USB_VBUS", "", ""}},
    {0x04, {"GPIO", "SCL", "", ""}},
    {0x05, {"GPIO", "SDA", "", ""}},
    {0x06, {"GPIO", "USB_CONNECT", "SCK0", ""}},
    {0x07, {"GPIO", "CTS", "", ""}},
    {0x08, {"GPIO", "MISO0", "CT16B0_MAT0", ""}},
    {0x09, {"GPIO", "MOSI0", "CT16B0_MAT1", "SWO"}},
    {0x0A, {"SWCLK", "GPIO", "SCK0", "CT16B0_MAT2"}},
    {0x0B, {"", "GPIO", "AD0", "CT32B0_MAT3"}},
    {0x10, {"", "GPIO", "AD1", "CT32B1_CAP0"}},
    {0x11, {"", "GPIO", "AD2", "CT32B1_MAT0"}},
    {0x12, {"", "GPIO", "AD3", "CT32B1_MAT1"}},
    {0x13, {"SWDIO", "GPIO", "AD4", "CT32B1_MAT2"}},
    {0x14, {"GPIO", "AD5", "CT32B1_MAT3", ""}},
    {0x15, {"GPIO", "RTS", "CT32B0_CAP0", ""}},
    {0x16, {"GPIO", "RXD", "CT32B0_MAT0", ""}},
    {0x17, {"GPIO", "TXD", "CT32B0_MAT1", ""}},
    {0x18, {"GPIO", "CT16B1_CAP0", "", ""}},
    {0x19, {"GPIO", "CT16B1_MAT0", "", ""}},
    {0x1A, {"GPIO", "AD6", "CT16B1_MAT1", ""}},
    {0x1B, {"GPIO", "AD7", "", ""}},
    {0x20, {"GPIO", "DTR", "", ""}},
    {0x21, {"GPIO", "DSR", "", ""}},
    {0x22, {"GPIO", "DCD", "", ""}},
    {0x23, {"GPIO", "RI", "", ""}},
    {0x24, {"GPIO", "", "", ""}},
    {0x25, {"GPIO", "", "", ""}},
    {0x26, {"GPIO", "", "", ""}},
    {0x27, {"GPIO", "", "", ""}},
    {0x28, {"GPIO", "", "", ""}},
    {0x29, {"GPIO", "", "", ""}},
    {0x2A, {"GPIO", "", "", ""}},
    {0x2B, {"GPIO", "SCK0", "", ""}},
    {0x30, {"GPIO", "", "", ""}},
    {0x31, {"GPIO", "", "", ""}},
    {0x32, {"GPIO", "", "", ""}},
    {0x33, {"GPIO", "", "", ""}},
    {0x34, {"GPIO", "", "", ""}},
    {0x35, {"GPIO", "", "", ""}},
};

// The table by pin number: asked on every frame and every GPIO change.
const PinFunctions* row(int pin) {
    static const std::array<const PinFunctions*, Pins::kCount> by_pin = [] {
        std::array<const PinFunctions*, Pins::kCount> t{};
        for (const PinFunctions& r : kTable) t[static_cast<std::size_t>(r.pin)] = &r;
        return t;
    }();
    return pin < 0 || pin >= Pins::kCount ? nullptr : by_pin[static_cast<std::size_t>(pin)];
}

// What each FUNC of a pin is, worked out once from the table's names: GPIO, one of the
// signals the board follows (its Signal's number), or neither (-1).
constexpr int kGpioFunction = -2;
const std::array<std::array<std::int8_t, 4>, Pins::kCount>& decoded() {
    static const auto table = [] {
        std::array<std::array<std::int8_t, 4>, Pins::kCount> t{};
        for (auto& fs : t) fs.fill(-1);
        for (const PinFunctions& r : kTable) {
            for (unsigned f = 0; f < 4; ++f) {
                std::int8_t& d = t[static_cast<std::size_t>(r.pin)][f];
                if (std::string_view(r.f[f]) == "GPIO") d = kGpioFunction;
                for (int s = 0; s <= static_cast<int>(Signal::Miso0); ++s) {
                    if (Pins::signal_name(Signal(s)) == r.f[f]) d = static_cast<std::int8_t>(s);
                }
            }
        }
        return t;
    }();
    return table;
}

// The pins IOCON_SCK_LOC can give SCK0, by its value; 3 is reserved.
constexpr int kSckLocPins[4] = {0x0A, 0x2B, 0x06, -1};

// IOCON MODE, bits 4:3.
enum : unsigned { kModeInactive = 0, kModePullDown = 1, kModePullUp = 2, kModeRepeater = 3 };

// Each pin's IOCON register, looked up once; -1 for none.
const std::array<int, Pins::kCount>& registers() {
    static const std::array<int, Pins::kCount> regs = [] {
        std::array<int, Pins::kCount> r{};
        for (int p = 0; p < Pins::kCount; ++p) {
            const auto off = Iocon::offset_of(p);
            r[static_cast<std::size_t>(p)] = off ? static_cast<int>(*off) : -1;
        }
        return r;
    }();
    return regs;
}

int register_of(int pin) {
    return pin < 0 || pin >= Pins::kCount ? -1 : registers()[static_cast<std::size_t>(pin)];
}

bool open_drain(int pin) { return pin == Pins::kScl || pin == Pins::kSda; }

}  // namespace

Pins::Pins(const Iocon& iocon, const Gpio& gpio) : iocon_(iocon), gpio_(gpio) {
    for (int p = 0; p < kCount; ++p) settle(p);
}

bool Pins::exists(int pin) { return row(pin) != nullptr; }

std::string Pins::name(int pin) {
    return "PIO" + std::to_string(pin >> 4) + "_" + std::to_string(pin & 0xF);
}

std::string_view Pins::function_name(int pin, unsigned f) {
    const PinFunctions* r = row(pin);
    return r && f < 4 ? r->f[f] : "";
}

int Pins::pin_at(std::uint32_t offset) {
    for (int p = 0; p < kCount; ++p) {
        if (register_of(p) == static_cast<int>(offset)) return p;
    }
    return -1;
}

unsigned Pins::function(int pin) const {
    const int off = register_of(pin);
    return off < 0 ? 0 : iocon_.func(static_cast<std::uint32_t>(off));
}

// Asked on every GPIO change and twice a frame: by table, not by name.
bool Pins::is_gpio(int pin) const { return decoded_function(pin) == kGpioFunction; }

int Pins::decoded_function(int pin) const {
    const unsigned f = function(pin);
    return pin < 0 || pin >= kCount || f >= 4 ? -1 : decoded()[static_cast<std::size_t>(pin)][f];
}

Pins::Drive Pins::drive(int pin) const {
    if (!exists(pin)) return Drive::Float;
    // An open-drain line let go is high on the board's pull-ups unless a device holds it.
    const bool held = open_drain(pin) && held_low && held_low(pin);
    if (is_gpio(pin) && gpio_.is_output(pin)) {
        if (!gpio_.level(pin)) return Drive::Low;
        // An open-drain pin lets go where another would drive high.
        if (open_drain(pin)) return held ? Drive::Low : Drive::PullUp;
        return Drive::High;
    }
    if (!is_gpio(pin) && !function_name(pin, function(pin)).empty()) return Drive::Signal;
    // The open-drain pins have no pull of their own.
    if (open_drain(pin)) return held ? Drive::Low : Drive::PullUp;
    const int off = register_of(pin);
    switch (off < 0 ? kModeInactive : (iocon_.value(static_cast<std::uint32_t>(off)) >> 3) & 3u) {
        case kModePullUp:
            return Drive::PullUp;
        case kModePullDown:
            return Drive::PullDown;
        case kModeRepeater:
            // The bus keeper holds the last level through its pull of that side.
            return (s_.levels >> pin) & 1u ? Drive::PullUp : Drive::PullDown;
        default:
            return Drive::Float;
    }
}

bool Pins::computed_level(int pin) const {
    switch (drive(pin)) {
        case Drive::Low:
        case Drive::PullDown:
            return false;
        case Drive::High:
        case Drive::PullUp:
            return true;
        case Drive::Signal:
        case Drive::Float:
            break;
    }
    return (s_.levels >> pin) & 1u;
}

bool Pins::level(int pin) const {
    if (pin < 0 || pin >= kCount) return true;
    return (s_.levels >> pin) & 1u;
}

bool Pins::settle(int pin) {
    if (pin < 0 || pin >= kCount) return false;
    const std::uint64_t bit = std::uint64_t{1} << pin;
    const bool before = (s_.levels & bit) != 0;
    const bool after = computed_level(pin);
    s_.levels = after ? s_.levels | bit : s_.levels & ~bit;
    s_.reads = after || !is_gpio(pin) ? s_.reads | bit : s_.reads & ~bit;
    return before != after;
}

std::string_view Pins::signal_name(Signal s) {
    switch (s) {
        case Signal::Scl:
            return "SCL";
        case Signal::Sda:
            return "SDA";
        case Signal::Sck0:
            return "SCK0";
        case Signal::Mosi0:
            return "MOSI0";
        case Signal::Miso0:
            return "MISO0";
    }
    return "?";
}

std::string Pins::flag_kind(Signal s) {
    std::string kind(signal_name(s));
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kind + "-not-on-pin";
}

bool Pins::carries(int pin, Signal s) const {
    if (decoded_function(pin) != static_cast<int>(s)) return false;
    return s != Signal::Sck0 || kSckLocPins[iocon_.sck_loc()] == pin;
}

std::string Pins::why_not(int pin, Signal s) const {
    const unsigned f = function(pin);
    const std::string_view fn = function_name(pin, f);
    std::string out = std::string(signal_name(s)) + ": " + name(pin) + " has function " +
                      std::to_string(f) + " (" + (fn.empty() ? "reserved" : std::string(fn)) + ")";
    if (s == Signal::Sck0 && fn == "SCK0") {
        const int at = kSckLocPins[iocon_.sck_loc()];
        out += " but IOCON_SCK_LOC " + std::to_string(iocon_.sck_loc()) +
               (at < 0 ? std::string(" is reserved") : " puts SCK0 on " + name(at));
    }
    return out;
}

}  // namespace sim
