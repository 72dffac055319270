/*
 * Models the display controller as seen from its pins and its serial input. pin_changed() tracks
 * the levels and the times of their edges; on_frame() checks each frame against them and sends its
 * byte by the level of A0 to write_data() or command(). Those change only the display RAM and
 * state_, and pixel() works out the picture from both when asked. Frames arrive at their end, so
 * pin changes must be reported as they happen for the checks to hold.
 */
#include "sim/st7565.hpp"

#include <cstdio>
#include <string>

#include "sim/hex.hpp"

namespace sim {

St7565::St7565(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) { hardware_reset(); }

void St7565::pin_changed(int pin, bool level) {
    const Cycles now = clock_.now();
    switch (pin) {
        case kA0Pin:
            a0_high_ = level;
            return;
        case kCsPin:
            // Only a falling edge sets the time, so repeating a low level does not make the select
            // look newer than it is.
            if (cs_high_ && !level) cs_low_since_ = now;
            cs_high_ = level;
            return;
        case kResetPin:
            if (reset_high_ && !level) {
                reset_low_since_ = now;
                // The state is reset at the falling edge; the pulse is recorded once the line
                // rises and its length is known.
                hardware_reset();
            } else if (!reset_high_ && level) {
                reset_pulses_.emplace_back(reset_low_since_, now);
                reset_released_at_ = now;
            }
            reset_high_ = level;
            return;
        default:
            return;
    }
}

std::optional<std::uint16_t> St7565::on_frame(const SpiFrame& f) {
    auto what = [&f] { return "byte " + hex(f.mosi, 2) + " at cycle " + std::to_string(f.time); };
    // The line must have been high since the first clock edge, not just now at the end. For a
    // frame begun at cycle 1000, a release at 1000 passes and one at 1100 drops the byte.
    if (!reset_high_ || reset_released_at_ > f.time) {
        flags_.raise("lcd-byte-in-reset", what());
        return std::nullopt;
    }
    // The same rule for the select. One that rose and fell again during the frame has a new
    // cs_low_since_ and fails too.
    if (cs_high_ || cs_low_since_ > f.time) {
        flags_.raise("lcd-byte-cs-high", what());
        return std::nullopt;
    }
    const bool mode3 = f.cpol && f.cpha;
    if (f.frame_format != 0 || f.bits != 8 || !mode3) {
        flags_.raise("lcd-frame-format", what() + " bits " + std::to_string(f.bits) + " format " +
                                             std::to_string(f.frame_format) + " cpol " +
                                             std::to_string(f.cpol) + " cpha " +
                                             std::to_string(f.cpha));
        // Mode 0 is flagged but still decoded, since it samples on the rising clock edge as mode 3
        // does. The two modes where cpol and cpha differ sample on the falling edge, so their byte
        // is dropped.
        if (f.frame_format != 0 || f.bits != 8 || f.cpol != f.cpha) return std::nullopt;
    }
    // Only reported; the byte is still taken.
    if (f.period_ns < kMinSclPeriodNs) {
        flags_.raise("lcd-sck-too-fast", what() + " period " + std::to_string(f.period_ns) + " ns");
    }
    const auto b = static_cast<std::uint8_t>(f.mosi);
    // Logged before decoding, so bytes that command() or write_data() then refuse are in the log,
    // while those dropped above are not.
    if (logging_) log_.push_back(Byte{f.time, a0_high_, b});
    if (a0_high_) {
        write_data(b);
    } else {
        command(b);
    }
    // Write-only on the serial interface: MISO is left alone.
    return std::nullopt;
}

void St7565::write_data(std::uint8_t b) {
    // The two column commands can together set any value up to 0xFF, so the column has to be
    // checked before it indexes the RAM.
    if (state_.page >= kPages || state_.column >= kColumns) {
        flags_.raise("lcd-address-out-of-range", "page " + std::to_string(state_.page) +
                                                     " column " + std::to_string(state_.column));
        return;
    }
    ram_[state_.page][state_.column] = b;
    // The column stops at the last one and does not move to the next page; further bytes overwrite
    // that last column.
    if (state_.column < kColumns - 1) ++state_.column;
}

void St7565::command(std::uint8_t b) {
    // The second byte of a two-byte command is taken whatever it looks like.
    switch (pending_) {
        // After 0x81, a 0xAF sets the volume to 0xAF & 0x3F, that is 47, and does not switch the
        // display on.
        case Pending::Volume:
            state_.volume = b & 0x3F;
            pending_ = Pending::None;
            return;
        case Pending::StaticRegister:
            state_.static_register = b & 0x03;
            pending_ = Pending::None;
            return;
        case Pending::BoosterRatio:
            state_.booster_ratio = b & 0x03;
            pending_ = Pending::None;
            return;
        case Pending::None:
            break;
    }

    // Each test relies on the ones before it having failed, so this chain also defines the lower
    // bounds. 0x30 to 0x3F match no range and end in the switch default. The column is set in
    // halves, in either order: 0x12 and 0x04 give 0x24, column 36.
    if (b <= 0x0F) {
        state_.column = static_cast<std::uint8_t>((state_.column & 0xF0) | (b & 0x0F));
    } else if (b <= 0x1F) {
        state_.column = static_cast<std::uint8_t>((state_.column & 0x0F) | ((b & 0x0F) << 4));
    } else if (b <= 0x27) {
        state_.regulator_ratio = b & 0x07;
    } else if (b <= 0x2F) {
        state_.power = b & 0x07;
    } else if (b >= 0x40 && b <= 0x7F) {
        state_.start_line = b & 0x3F;
    } else if (b >= 0xB0 && b <= 0xBF) {
        // A page beyond the RAM is flagged and the old page kept, so later data still goes there.
        if ((b & 0x0F) < kPages) {
            state_.page = b & 0x0F;
        } else {
            flags_.raise("lcd-unknown-command", hex(b, 2));
        }
    } else if (b >= 0xC0 && b <= 0xCF) {
        // Only bit 3 counts: 0xC0 to 0xC7 are normal and 0xC8 to 0xCF reversed.
        state_.com_reverse = b & 0x08;
    } else {
        switch (b) {
            case 0x81:
                pending_ = Pending::Volume;
                break;
            case 0xA0:
                state_.adc_reverse = false;
                break;
            case 0xA1:
                state_.adc_reverse = true;
                break;
            case 0xA2:
                state_.bias_1_7 = false;
                break;
            case 0xA3:
                state_.bias_1_7 = true;
                break;
            case 0xA4:
                state_.all_points_on = false;
                break;
            case 0xA5:
                state_.all_points_on = true;
                break;
            case 0xA6:
                state_.inverse = false;
                break;
            case 0xA7:
                state_.inverse = true;
                break;
            case 0xAC:
                state_.static_indicator = false;
                break;
            case 0xAD:
                state_.static_indicator = true;
                // Only switching the indicator on takes a second byte; 0xAC stands alone.
                pending_ = Pending::StaticRegister;
                break;
            case 0xAE:
                state_.display_on = false;
                break;
            case 0xAF:
                state_.display_on = true;
                break;
            case 0xE0:
                state_.read_modify_write = true;
                // Remembers the column for 0xEE to return to. Without a preceding 0xE0, 0xEE
                // leaves the column where it is.
                state_.rmw_column = state_.column;
                break;
            case 0xEE:
                if (state_.read_modify_write) state_.column = state_.rmw_column;
                state_.read_modify_write = false;
                break;
            case 0xE2:
                command_reset();
                break;
            case 0xE3:
                break;  // NOP
            case 0xF8:
                pending_ = Pending::BoosterRatio;
                break;
            default:
                if (b >= 0xF0) {
                    flags_.raise("lcd-test-command", hex(b, 2));
                } else {
                    flags_.raise("lcd-unknown-command", hex(b, 2));
                }
                break;
        }
    }
}

// What the reset command sets; the display RAM is left as it is.
void St7565::command_reset() {
    // Display on, power, bias, booster ratio, column direction, inverse and all points on are not
    // touched here; only the reset line returns those to their defaults.
    state_.start_line = 0;
    state_.column = 0;
    state_.page = 0;
    state_.com_reverse = false;
    state_.regulator_ratio = 4;
    state_.volume = 32;
    state_.static_indicator = false;
    state_.static_register = 0;
    state_.read_modify_write = false;
    // This matters for the reset line. An 0xE2 sent while a second byte is due is taken as that
    // byte and does not get here.
    pending_ = Pending::None;
}

// The reset line sets everything the command does and more; the display RAM is kept.
void St7565::hardware_reset() {
    // The defaults go first, so that the values set by command_reset() win where the two differ.
    state_ = State{};
    command_reset();
}

// All three power bits are needed, as set by 0x2F.
bool St7565::visible() const { return reset_high_ && state_.display_on && state_.power == 0x07; }

bool St7565::pixel(int x, int y) const {
    // A panel that is not visible reads as dark, even with all points on or inverse set.
    if (x < 0 || x >= kWidth || y < 0 || y >= kHeight || !visible()) return false;
    if (state_.all_points_on) return true;
    // Picture column x is SEG x; picture row y is COM (63 - y).
    const int column = state_.adc_reverse ? (kColumns - 1 - x) : x;
    const int com = kHeight - 1 - y;
    const int scan = state_.com_reverse ? (kHeight - 1 - com) : com;
    const int line = (state_.start_line + scan) % kHeight;
    const bool on = (ram_[line / 8][column] >> (line % 8)) & 1;
    return on != state_.inverse;
}

// Includes the second bytes of two-byte commands, which the log does not mark. Bytes received
// while logging was off are absent.
std::vector<std::uint8_t> St7565::commands() const {
    std::vector<std::uint8_t> out;
    for (const Byte& b : log_) {
        if (!b.data) out.push_back(b.value);
    }
    return out;
}

// The bytes as sent, including those refused for an address out of range, so this can differ from
// what the RAM holds.
std::vector<std::uint8_t> St7565::data() const {
    std::vector<std::uint8_t> out;
    for (const Byte& b : log_) {
        if (b.data) out.push_back(b.value);
    }
    return out;
}

}  // namespace sim
