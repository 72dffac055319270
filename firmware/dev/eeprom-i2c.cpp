#include "dev/eeprom-i2c.hpp"

#include "bus/i2c-hw.hpp"
#include "error/error.hpp"

FW_BEGIN

constexpr std::uint8_t kWriteAddress = 0xA0;
constexpr std::uint8_t kReadAddress = 0xA1;
constexpr std::uint32_t kBusKhz = 100;
// Error codes: device address not acknowledged; word address or data not acknowledged.
constexpr std::uint8_t kNoDevice = 1;
constexpr std::uint8_t kNoByte = 2;
// Failed polling attempts after the first, before the transaction goes ahead anyway.
constexpr std::int32_t kPollRetries = 1000;

// The bus rate this driver wants, restored before every transaction.
static std::uint16_t saved_config;

// A device busy with its write cycle does not acknowledge its address; wait for the
// first attempt it does. Running out is silent: the transaction that follows then fails
// with code 1.
static void poll_ack() {
    i2c_set_config(saved_config);
    std::int32_t failed = 0;
    for (;;) {
        i2c_start();
        const std::uint8_t nack = i2c_write(kWriteAddress);
        i2c_stop();
        if (nack == 0) return;
        ++failed;
        if (failed > kPollRetries) return;
    }
}

// Every failure frees the bus before the error is raised.
static void fail(std::uint8_t code) {
    i2c_stop();
    error_set(code);
}

void eeprom_init() {
    i2c_init(kBusKhz);
    saved_config = i2c_get_config();
}

// This board has no write-protect line: nothing to do.
void eeprom_write_protect(std::uint8_t) {}

// The write cycle that the STOP starts is waited out by the next transaction's polling.
void eeprom_write(std::uint16_t addr, std::uint8_t data) {
    poll_ack();
    i2c_start();
    if (i2c_write(kWriteAddress) != 0) return fail(kNoDevice);
    if (i2c_write(static_cast<std::uint8_t>(addr & 0xFF)) != 0) return fail(kNoByte);
    if (i2c_write(data) != 0) return fail(kNoByte);
    i2c_stop();
}

// Random read: a dummy write sets the device's address counter, a repeated START turns
// the bus round, and the one byte read is answered with no acknowledge.
std::uint8_t eeprom_read(std::uint16_t addr) {
    poll_ack();
    i2c_start();
    if (i2c_write(kWriteAddress) != 0) {
        fail(kNoDevice);
        return 0;
    }
    if (i2c_write(static_cast<std::uint8_t>(addr & 0xFF)) != 0) {
        fail(kNoByte);
        return 0;
    }
    i2c_start();
    if (i2c_write(kReadAddress) != 0) {
        fail(kNoDevice);
        return 0;
    }
    const std::uint8_t result = i2c_read(0);
    i2c_stop();
    return result;
}

FW_END
