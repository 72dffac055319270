#include "dev/gfx-hw.hpp"

#include "bus/spi.hpp"
#include "chip/gpio.hpp"
#include "time/delay.hpp"

FW_BEGIN

constexpr std::int32_t kA0Pin = 24;     // 1 = display data, 0 = command
constexpr std::int32_t kCsPin = 25;     // active low
constexpr std::int32_t kResetPin = 26;  // active low

constexpr std::uint32_t kSpiKhz = 100;
// The controller takes SI on rising SCL edges with the clock idle high: mode 3.
constexpr std::uint8_t kClockIdleHigh = 1;
constexpr std::uint8_t kSecondEdge = 1;

// SPI settings of the LCD, restored before every byte: another driver may have changed
// them in between.
static std::uint16_t saved_config;

constexpr std::uint8_t kBringUp[] = {
    0xE2,        // reset
    0xA3,        // bias 1/7
    0xAF,        // display on
    0xA0,        // ADC normal: column 0 drives the first segment
    0xC8,        // common output reversed
    0x22,        // regulator resistor ratio 2
    0x81, 0x32,  // electronic volume 50
    0x2F,        // booster, regulator and follower on
    0x40,        // start line 0
    0xB0,        // page 0
    0x10, 0x00,  // column 0
    0xAF,        // display on
    0xA4,        // show display memory
};

// A0 is set before chip select goes low, and keeps its level afterwards.
void glcd_write_cmd(std::uint8_t cmd) {
    spi_set_config(saved_config);
    gpio_set_pin(kA0Pin, 0);
    gpio_set_pin(kCsPin, 0);
    (void)spi_tx_rx(cmd);
    gpio_set_pin(kCsPin, 1);
}

// Here chip select goes low first and A0 follows; the controller looks at A0 only with
// the eighth bit. vboard bench times it by name (app/board-symbols.hpp).
void glcd_write_data(std::uint8_t data) {
    spi_set_config(saved_config);
    gpio_set_pin(kCsPin, 0);
    gpio_set_pin(kA0Pin, 1);
    (void)spi_tx_rx(data);
    gpio_set_pin(kCsPin, 1);
}

void glcd_goto(std::uint8_t page, std::uint8_t column) {
    glcd_write_cmd(static_cast<std::uint8_t>(0xB0 | page));
    glcd_write_cmd(column & 0x0F);
    glcd_write_cmd(static_cast<std::uint8_t>(0x10 | (column >> 4)));
}

void glcd_hw_init() {
    delay_init();
    gpio_init();
    gpio_enable_pin(kResetPin);
    gpio_enable_pin(kCsPin);
    gpio_enable_pin(kA0Pin);
    // Reset and chip select released, A0 high.
    gpio_direction_output(kResetPin, 1);
    gpio_direction_output(kCsPin, 1);
    gpio_direction_output(kA0Pin, 1);

    (void)spi_init(kSpiKhz, kClockIdleHigh, kSecondEdge);
    saved_config = spi_get_config();

    gpio_set_pin(kResetPin, 0);
    mdelay(1);
    gpio_set_pin(kResetPin, 1);

    for (std::uint8_t cmd : kBringUp) glcd_write_cmd(cmd);
}

FW_END
