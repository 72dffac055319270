/*
 * Turns bus callbacks into a small state machine: an accepted address picks reading or writing,
 * the first written byte sets the counter, and later bytes collect in a page buffer. A STOP after
 * data schedules commit() on the clock, which copies the buffer into the array. While a cycle runs
 * the bus callbacks return early, so the buffer and its page base stay untouched until it ends.
 */
#include "sim/eeprom.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace sim {

Eeprom::Eeprom(Clock& clock) : clock_(clock) {}

void Eeprom::restore(const State& s) {
    s_ = s;
    if (s_.busy) clock_.rebind(s_.cycle_event, [this] { commit(); });
}

void Eeprom::discard() {
    s_.loaded.fill(false);
    s_.have_data = false;
}

void Eeprom::on_start(bool) {
    if (s_.absent || s_.busy) return;
    // A START where a STOP should end the write: the write is not done.
    discard();
    s_.phase = Phase::Standby;
}

// Refused calls count too, so an index matches once: with nack_at 2 the third call is refused and
// the fourth succeeds.
bool Eeprom::take_ack() {
    const bool refuse = s_.nack_at && s_.acks == *s_.nack_at;
    ++s_.acks;
    return !refuse;
}

bool Eeprom::on_address(bool read) {
    if (s_.absent || s_.busy) return false;
    // The phase is tested first, so an address outside Standby uses up no acknowledge count.
    if (s_.phase != Phase::Standby || !take_ack()) return false;
    s_.phase = read ? Phase::Reading : Phase::WordAddress;
    return true;
}

bool Eeprom::on_write(std::uint8_t byte) {
    if (s_.absent || s_.busy) return false;
    switch (s_.phase) {
        case Phase::WordAddress:
            if (s_.nack_word_address || !take_ack()) {
                s_.phase = Phase::Done;
                return false;
            }
            s_.counter = byte;
            s_.page_base = static_cast<std::uint8_t>(byte & ~(kPageSize - 1));
            discard();
            s_.phase = Phase::Data;
            return true;
        case Phase::Data: {
            if (s_.nack_data || !take_ack()) {
                s_.phase = Phase::Done;
                return false;
            }
            // Word address 0x1D gives page_base 0x18 and slot 5; after three data bytes the slot
            // wraps to 0 and the counter is back at 0x18.
            const std::size_t slot = s_.counter & (kPageSize - 1);
            s_.page[slot] = byte;
            s_.loaded[slot] = true;
            s_.have_data = true;
            s_.counter = static_cast<std::uint8_t>(s_.page_base | ((slot + 1) & (kPageSize - 1)));
            return true;
        }
        default:
            return false;
    }
}

std::uint8_t Eeprom::on_read() {
    if (s_.absent || s_.busy || s_.phase != Phase::Reading) return 0xFF;
    const std::uint8_t v = s_.mem[s_.counter];
    s_.counter = static_cast<std::uint8_t>(s_.counter + 1);
    return v;
}

void Eeprom::on_master_ack(bool ack) {
    if (s_.absent || s_.busy) return;
    if (!ack) s_.phase = Phase::Done;
}

void Eeprom::on_stop() {
    if (s_.absent || s_.busy) return;
    // A frame that only set the word address has no data, so it starts no cycle and leaves the
    // counter for a following read.
    const bool write = s_.phase == Phase::Data && s_.have_data;
    s_.phase = Phase::Standby;
    if (!write) return;
    s_.busy = true;
    s_.cycle_event = clock_.schedule_in(s_.write_cycle, [this] { commit(); });
}

void Eeprom::on_abort() {
    if (s_.absent || s_.busy) return;
    discard();
    s_.phase = Phase::Standby;
}

void Eeprom::commit() {
    for (std::size_t i = 0; i < kPageSize; ++i) {
        // page_base has its low three bits clear, so the OR adds the slot; slots not loaded keep
        // their old array bytes.
        if (s_.loaded[i]) s_.mem[s_.page_base | i] = s_.page[i];
    }
    discard();
    s_.busy = false;
    ++s_.commits;
}

void Eeprom::finish_write_cycle() {
    if (!s_.busy) return;
    // Without the cancel the event would still fire and count a second commit.
    clock_.cancel(s_.cycle_event);
    commit();
}

void Eeprom::power_cut() {
    if (s_.busy) clock_.cancel(s_.cycle_event);
    s_.busy = false;
    discard();
    s_.phase = Phase::Standby;
    s_.counter = 0;
}

void Eeprom::set_sda_held_low(bool on) {
    if (bus()) bus()->hold_sda_low(this, on);
}

bool Eeprom::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        s_.mem.fill(0xFF);
        return false;
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked before the copy, so a file of the wrong size leaves the array as it was.
    if (bytes.size() != kSize) {
        throw std::runtime_error("eeprom image " + path + " holds " + std::to_string(bytes.size()) +
                                 " bytes, not 256");
    }
    for (std::size_t i = 0; i < kSize; ++i) s_.mem[i] = static_cast<std::uint8_t>(bytes[i]);
    return true;
}

void Eeprom::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s_.mem.data()), kSize);
    if (!out) throw std::runtime_error("cannot write eeprom image " + path);
}

}  // namespace sim
