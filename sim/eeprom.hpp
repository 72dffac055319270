// A 24C02-type serial EEPROM: 256 bytes behind one word-address byte, 7-bit bus address
// 0x50 (0xA0 to write, 0xA1 to read).
//
// - Byte and page write: S, 0xA0, word address, data..., P. Pages are 8 bytes; within a
//   write the low three address bits count up and wrap, so a ninth byte lands on the
//   first. The bytes are taken only when a complete data byte is followed by a STOP; a
//   START or repeated START instead, or a broken frame, throws them away.
// - The STOP starts the internal write cycle (5 ms unless set otherwise). The bytes reach
//   the array when the cycle ends; meanwhile the device answers nothing, not even its
//   address, which is what acknowledge polling waits for. A power cut during the cycle
//   loses that write and keeps what the array held.
// - Reads come from the address counter, which the word address of a (dummy) write sets
//   and every byte read moves on, wrapping from 0xFF to 0x00; the master ends with NACK.
// - Contents load from and save to a file of the raw 256 bytes; a fresh device is 0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/clock.hpp"
#include "sim/i2c.hpp"

namespace sim {

class Eeprom : public I2cDevice {
public:
    static constexpr std::size_t kSize = 256;
    static constexpr std::size_t kPageSize = 8;
    static constexpr std::uint8_t kAddress = 0x50;
    static constexpr Cycles kWriteCycle = 5 * kCyclesPerMs;

    explicit Eeprom(Clock& clock);

    // I2cDevice.
    void on_start(bool repeated) override;
    bool on_address(bool read) override;
    bool on_write(std::uint8_t byte) override;
    std::uint8_t on_read() override;
    void on_master_ack(bool ack) override;
    void on_stop() override;
    void on_abort() override;

    // The array: only bytes whose write cycle has ended.
    const std::array<std::uint8_t, kSize>& contents() const { return s_.mem; }
    std::uint8_t at(std::uint8_t addr) const { return s_.mem[addr]; }
    void fill(std::uint8_t value) { s_.mem.fill(value); }
    void poke(std::uint8_t addr, std::uint8_t value) { s_.mem[addr] = value; }

    // False when there is no such file (the device stays fresh); throws for a file that
    // is not exactly 256 bytes or cannot be read or written.
    bool load(const std::string& path);
    void save(const std::string& path) const;

    // Power goes away now: a write cycle still running is lost, the serial state cleared.
    void power_cut();
    // Power goes away with the supply held up until a write cycle still running ends: its
    // page reaches the array, however long the cycle (the device needs nothing more).
    void finish_write_cycle();

    bool busy() const { return s_.busy; }
    std::uint8_t address_counter() const { return s_.counter; }
    std::uint64_t writes_committed() const { return s_.commits; }

    // Fault switches.
    void set_absent(bool on) { s_.absent = on; }
    void set_nack_word_address(bool on) { s_.nack_word_address = on; }
    void set_nack_data(bool on) { s_.nack_data = on; }
    void set_write_cycle(Cycles cycle) { s_.write_cycle = cycle; }
    void set_sda_held_low(bool on);
    // The k-th acknowledge of this power-up (counting from 0, addresses and written bytes
    // alike) is refused, once: the device behaves as if it had not heard that byte.
    void set_nack_at(std::optional<std::uint64_t> k) { s_.nack_at = k; }
    // Acknowledges given or refused through set_nack_at so far.
    std::uint64_t acks() const { return s_.acks; }

    // The serial interface's place in a frame.
    enum class Phase : std::uint8_t { Standby, WordAddress, Data, Reading, Done };
    // Everything a snapshot holds, the fault switches with it: they are the device's.
    struct State {
        std::array<std::uint8_t, kSize> mem = fresh();
        Phase phase = Phase::Standby;
        std::uint8_t counter = 0;
        // Bytes of the write being received, by position in the page.
        std::uint8_t page_base = 0;
        std::array<std::uint8_t, kPageSize> page{};
        std::array<bool, kPageSize> loaded{};
        bool have_data = false;
        bool busy = false;
        Clock::EventId cycle_event = 0;
        std::uint64_t commits = 0;
        bool absent = false;
        bool nack_word_address = false;
        bool nack_data = false;
        Cycles write_cycle = kWriteCycle;
        std::optional<std::uint64_t> nack_at;
        std::uint64_t acks = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    // After the clock's restore: a running write cycle gets its closure back under its
    // old id.
    void restore(const State& s);

private:
    static constexpr std::array<std::uint8_t, kSize> fresh() {
        std::array<std::uint8_t, kSize> m{};
        m.fill(0xFF);
        return m;
    }

    void discard();
    void commit();
    bool take_ack();

    Clock& clock_;
    State s_;
};

}  // namespace sim
