/*
 * Follows the bus callbacks through a small state machine: a start leads to Standby, the address
 * to Reading or WordAddress, and the word address to Data. Written bytes gather in a page buffer
 * and reach the array only through commit(), which a clock event runs after the stop. While that
 * event is pending busy_ is set and the bus callbacks do nothing or refuse, so the buffer cannot
 * change under the running cycle.
 */
#include "sim/eeprom.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace sim {

Eeprom::Eeprom(Clock& clock) : clock_(clock) { mem_.fill(0xFF); }

void Eeprom::discard() {
    loaded_.fill(false);
    have_data_ = false;
}

void Eeprom::on_start(bool) {
    // The counter is left alone by discard(), so a word address sent before a repeated start still
    // says where the following read begins.
    if (absent_ || busy_) return;
    // A START where a STOP should end the write: the write is not done.
    discard();
    state_ = State::Standby;
}

bool Eeprom::take_ack() {
    // Refused acknowledges are counted as well, so the count moves past *nack_at_ and the next
    // byte is accepted again.
    const bool refuse = nack_at_ && acks_ == *nack_at_;
    ++acks_;
    return !refuse;
}

bool Eeprom::on_address(bool read) {
    if (absent_ || busy_) return false;
    if (state_ != State::Standby || !take_ack()) return false;
    state_ = read ? State::Reading : State::WordAddress;
    return true;
}

bool Eeprom::on_write(std::uint8_t byte) {
    if (absent_ || busy_) return false;
    switch (state_) {
        case State::WordAddress:
            // The fault switch is tested first, so a refusal by it does not reach take_ack() and
            // does not count towards the k of set_nack_at().
            if (nack_word_address_ || !take_ack()) {
                state_ = State::Done;
                return false;
            }
            counter_ = byte;
            page_base_ = static_cast<std::uint8_t>(byte & ~(kPageSize - 1));
            discard();
            state_ = State::Data;
            return true;
        case State::Data: {
            if (nack_data_ || !take_ack()) {
                state_ = State::Done;
                return false;
            }
            const std::size_t slot = counter_ & (kPageSize - 1);
            page_[slot] = byte;
            loaded_[slot] = true;
            have_data_ = true;
            // Only the low three bits move, so the counter stays in its page: after word address
            // 0x16 the bytes go to 0x16, 0x17 and then 0x10.
            counter_ = static_cast<std::uint8_t>(page_base_ | ((slot + 1) & (kPageSize - 1)));
            return true;
        }
        default:
            return false;
    }
}

std::uint8_t Eeprom::on_read() {
    if (absent_ || busy_ || state_ != State::Reading) return 0xFF;
    const std::uint8_t v = mem_[counter_];
    counter_ = static_cast<std::uint8_t>(counter_ + 1);
    return v;
}

void Eeprom::on_master_ack(bool ack) {
    if (absent_ || busy_) return;
    if (!ack) state_ = State::Done;
}

void Eeprom::on_stop() {
    if (absent_ || busy_) return;
    // A stop after the word address alone starts no write cycle, but the counter keeps the new
    // address.
    const bool write = state_ == State::Data && have_data_;
    state_ = State::Standby;
    if (!write) return;
    busy_ = true;
    cycle_event_ = clock_.schedule_in(write_cycle_, [this] { commit(); });
}

void Eeprom::on_abort() {
    if (absent_ || busy_) return;
    discard();
    state_ = State::Standby;
}

void Eeprom::commit() {
    for (std::size_t i = 0; i < kPageSize; ++i) {
        // Positions that received no byte keep what the array held. page_base_ has its low three
        // bits clear, so the OR adds i.
        if (loaded_[i]) mem_[page_base_ | i] = page_[i];
    }
    discard();
    busy_ = false;
    ++commits_;
}

void Eeprom::finish_write_cycle() {
    if (!busy_) return;
    // The event must go before commit() is called by hand, or it would fire later and commit a
    // second time.
    clock_.cancel(cycle_event_);
    commit();
}

void Eeprom::power_cut() {
    if (busy_) clock_.cancel(cycle_event_);
    busy_ = false;
    discard();
    state_ = State::Standby;
    counter_ = 0;
}

void Eeprom::set_sda_held_low(bool on) {
    if (bus()) bus()->hold_sda_low(this, on);
}

bool Eeprom::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        mem_.fill(0xFF);
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kSize) {
        throw std::runtime_error("eeprom image " + path + " holds " + std::to_string(bytes.size()) +
                                 " bytes, not 256");
    }
    for (std::size_t i = 0; i < kSize; ++i) mem_[i] = static_cast<std::uint8_t>(bytes[i]);
    return true;
}

void Eeprom::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(mem_.data()), kSize);
    if (!out) throw std::runtime_error("cannot write eeprom image " + path);
}

}  // namespace sim
