#include "error/error.hpp"

#include "chip/gpio.hpp"

FW_BEGIN

constexpr std::int32_t kLedPin = 48;  // PIO3_0, lit when driven high
constexpr std::int32_t kPassesPerUnit = 50000;

// Bits 7:4 count the flashes; bit i of the byte makes flash i long (3 units), else short.
// The virtual board decodes the LED with this table, read by name (app/board-symbols.hpp).
static constexpr std::uint8_t beep_codes[] = {
    0x00,  // 0: no flash
    0x21,  // 1: long, short (device address not acknowledged)
    0x48,  // 2: short, short, short, long (word address or data not acknowledged)
};
constexpr std::uint8_t kCodes = sizeof beep_codes;
// A code with no entry of its own gets a pattern no listed code has: four short flashes.
// Reading past the table would show whatever byte follows it in flash.
constexpr std::uint8_t kUnknownCode = 0x40;

static void (*error_cb)(std::uint8_t code);

// One period of the LED lit (on nonzero) or dark. The counter lives in memory so that
// every pass really runs: the blink unit is a count of passes, not a time. Kept out of
// line, so that every flash, gap and pause runs this one loop and a unit lasts as long
// in each of them.
[[gnu::noinline]] static void morse(std::uint8_t on, std::uint8_t units) {
    if (on) gpio_set_pin(kLedPin, 1);
    const std::int32_t passes = static_cast<std::int32_t>(units) * kPassesPerUnit;
    volatile std::int32_t i = 0;
    while (passes > i) i = i + 1;
    if (on) gpio_set_pin(kLedPin, 0);
}

[[noreturn]] static void default_cb(std::uint8_t code) {
    const std::uint8_t b = code < kCodes ? beep_codes[code] : kUnknownCode;
    const std::uint8_t count = b >> 4;
    for (;;) {
        for (std::uint8_t i = 0; i < count; ++i) {
            morse(1, ((b >> i) & 1) ? 3 : 1);
            morse(0, 1);
        }
        morse(0, 3);
    }
}

void error_init() {
    gpio_init();
    gpio_enable_pin(kLedPin);
    gpio_direction_output(kLedPin, 0);
    error_setcb(default_cb);
}

void error_set(std::uint8_t code) {
    // Raised before error_init: nothing is installed yet, so stop with the default.
    if (error_cb == nullptr) default_cb(code);
    error_cb(code);
}

void error_setcb(void (*cb)(std::uint8_t code)) { error_cb = cb; }

FW_END
