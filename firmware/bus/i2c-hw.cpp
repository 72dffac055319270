#include "bus/i2c-hw.hpp"

#include "chip/ioconfig.hpp"
#include "chip/mmio.hpp"
#include "chip/regs/i2c.hpp"
#include "chip/sysconfig.hpp"
#include "chip/systick.hpp"
#include "time/delay.hpp"

FW_BEGIN

// CONSET bits.
constexpr std::uint32_t kAa = 0x04;
constexpr std::uint32_t kSto = 0x10;
constexpr std::uint32_t kSta = 0x20;
constexpr std::uint32_t kI2en = 0x40;
// CONCLR bits.
constexpr std::uint32_t kAac = 0x04;
constexpr std::uint32_t kSic = 0x08;
constexpr std::uint32_t kStac = 0x20;
constexpr std::uint32_t kAllClear = 0x6C;  // AAC, SIC, STAC, I2ENC
// SIC and STAC, with the reserved bit 4 written as 1 as well.
constexpr std::uint32_t kSendClear = 0x38;

constexpr std::uint8_t kStartSent = 0x08;
constexpr std::uint8_t kRepeatedStartSent = 0x10;

constexpr std::uint32_t kCoreHz = 72000000;
constexpr std::uint8_t kI2cResetBit = 1;
constexpr std::uint8_t kI2cClockBit = 5;
// The block needs at least 4 cycles in each SCL phase; the registers hold 16 bits.
constexpr std::uint32_t kMinHalf = 4;
constexpr std::uint32_t kMaxHalf = 0xFFFF;

// A START takes a few SCL phases, under 2 ms even at the slowest setting the registers
// hold. A bus that lets none through in 10 ms is held by a line stuck low.
constexpr std::uint32_t kStartTimeoutTicks = 10;

static std::uint8_t status() { return static_cast<std::uint8_t>(mmio_read(i2c::I2C0STAT) & 0xFF); }

// A rate of 0 (or one whose product wraps to 0) gets the slowest SCL the registers hold;
// a rate above the block's limit gets the shortest phases it accepts.
std::uint32_t i2c_init(std::uint32_t khz) {
    const std::uint32_t hz = khz * 1000;
    std::uint32_t half = hz == 0 ? kMaxHalf : (kCoreHz / hz) >> 1;
    if (half > kMaxHalf) half = kMaxHalf;
    if (half < kMinHalf) half = kMinHalf;

    sysconfig_peripheral_reset(kI2cResetBit);
    sysconfig_clk_en(kI2cClockBit);
    ioconfig_i2c_en();
    mmio_write(i2c::I2C0CONCLR, kAllClear);
    mmio_write(i2c::I2C0SCLL, half);
    mmio_write(i2c::I2C0SCLH, half);
    mmio_write(i2c::I2C0CONSET, kI2en);
    return khz;
}

// STA stays set on return; the next i2c_write clears it. When no START gets through in
// time, the request is withdrawn: the block stays idle (status 0xF8, SI clear), so the
// i2c_write that follows reports 1 and the caller frees the bus and raises its error.
void i2c_start() {
    mmio_write(i2c::I2C0CONCLR, kSic);
    mmio_or(i2c::I2C0CONSET, kSta);
    const std::uint32_t since = systick_get_ticks();
    for (;;) {
        if (status() == kStartSent) return;
        if (status() == kRepeatedStartSent) return;
        if (systick_get_ticks() - since > kStartTimeoutTicks) break;
    }
    mmio_write(i2c::I2C0CONCLR, kStac);
}

std::uint8_t i2c_write(std::uint8_t byte) {
    mmio_write(i2c::I2C0DAT, byte);
    mmio_write(i2c::I2C0CONCLR, kSendClear);
    mdelay(1);
    switch (status()) {
        case 0x18:  // SLA+W acknowledged
        case 0x28:  // data sent, acknowledged
        case 0x40:  // SLA+R acknowledged
        case 0x50:  // data received, acknowledge returned
            return 0;
        default:
            return 1;
    }
}

std::uint8_t i2c_read(std::uint8_t ack) {
    if (ack) {
        mmio_or(i2c::I2C0CONSET, kAa);
    } else {
        mmio_write(i2c::I2C0CONCLR, kAac);
    }
    mmio_write(i2c::I2C0CONCLR, kSic);
    mdelay(1);
    const std::uint32_t data = mmio_read(i2c::I2C0DAT);
    mmio_write(i2c::I2C0CONCLR, kSic);
    return static_cast<std::uint8_t>(data & 0xFF);
}

void i2c_stop() {
    mmio_or(i2c::I2C0CONSET, kSto);
    mmio_write(i2c::I2C0CONCLR, kSic);
    mdelay(1);
}

std::uint16_t i2c_get_config() {
    return static_cast<std::uint16_t>(mmio_read(i2c::I2C0SCLL) & 0xFFFF);
}

// SCLH always equals SCLL, so the low time alone restores the rate.
void i2c_set_config(std::uint16_t config) {
    mmio_write(i2c::I2C0SCLL, config);
    mmio_write(i2c::I2C0SCLH, config);
}

FW_END
