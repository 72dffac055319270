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
    const std::array<std::uint8_t, kSize>& contents() const { return mem_; }
    std::uint8_t at(std::uint8_t addr) const { return mem_[addr]; }
    void fill(std::uint8_t value) { mem_.fill(value); }
    void poke(std::uint8_t addr, std::uint8_t value) { mem_[addr] = value; }

    // False when there is no such file (the device stays fresh); throws for a file that
    // is not exactly 256 bytes or cannot be read or written.
    bool load(const std::string& path);
    void save(const std::string& path) const;

    // Power goes away now: a write cycle still running is lost, the serial state cleared.
    void power_cut();
    // Power goes away with the supply held up until a write cycle still running ends: its
    // page reaches the array, however long the cycle (the device needs nothing more).
    void finish_write_cycle();

    bool busy() const { return busy_; }
    std::uint8_t address_counter() const { return counter_; }
    std::uint64_t writes_committed() const { return commits_; }

    // Fault switches.
    void set_absent(bool on) { absent_ = on; }
    void set_nack_word_address(bool on) { nack_word_address_ = on; }
    void set_nack_data(bool on) { nack_data_ = on; }
    void set_write_cycle(Cycles cycle) { write_cycle_ = cycle; }
    void set_sda_held_low(bool on);
    // The k-th acknowledge of this power-up (counting from 0, addresses and written bytes
    // alike) is refused, once: the device behaves as if it had not heard that byte.
    void set_nack_at(std::optional<std::uint64_t> k) { nack_at_ = k; }
    // Acknowledges given or refused through set_nack_at so far.
    std::uint64_t acks() const { return acks_; }

private:
    enum class State : std::uint8_t { Standby, WordAddress, Data, Reading, Done };

    void discard();
    void commit();
    bool take_ack();

    Clock& clock_;
    std::array<std::uint8_t, kSize> mem_;
    State state_ = State::Standby;
    std::uint8_t counter_ = 0;

    // Bytes of the write being received, by position in the page.
    std::uint8_t page_base_ = 0;
    std::array<std::uint8_t, kPageSize> page_{};
    std::array<bool, kPageSize> loaded_{};
    bool have_data_ = false;

    bool busy_ = false;
    Clock::EventId cycle_event_ = 0;
    std::uint64_t commits_ = 0;

    bool absent_ = false;
    bool nack_word_address_ = false;
    bool nack_data_ = false;
    Cycles write_cycle_ = kWriteCycle;
    std::optional<std::uint64_t> nack_at_;
    std::uint64_t acks_ = 0;

public:
    // Snapshots (sim/snapshot.cpp): the state as plain values; restore() gives a
    // pending event its closure back under its old id, after the clock's restore.
    struct Snapshot {
        std::array<std::uint8_t, kSize> mem{};
        State state = State::Standby;
        std::uint8_t counter = 0;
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
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot save() const;
    void restore(const Snapshot& s);
};

}  // namespace sim
