/*
 * Models a display controller from its pins and serial bytes to the pixels seen. pin_changed
 * records the levels of A0, chip select and reset, with the times of the edges that matter;
 * on_frame judges each frame by them and hands an accepted byte to write_data or command, as A0
 * says. Both change s_, whose settings hold the RAM address for the next data byte and the way
 * pixel maps RAM to the picture. A two-byte command spans two calls through s_.pending.
 */
#include "sim/st7565.hpp"

#include <cstdio>
#include <string>

#include "sim/hex.hpp"
#include "sim/power_up.hpp"

namespace sim {

St7565::St7565(Clock& clock, Flags& flags) : clock_(clock), flags_(flags) {}

void St7565::pin_changed(int pin, bool level) {
    const Cycles now = clock_.now();
    switch (pin) {
        case kA0Pin:
            s_.a0_high = level;
            return;
        case kCsPin:
            // Only a falling edge sets the time, so a repeated low level does not make the select
            // look newer than it is.
            if (s_.cs_high && !level) s_.cs_low_since = now;
            s_.cs_high = level;
            return;
        case kResetPin:
            if (s_.reset_high && !level) {
                s_.reset_low_since = now;
                // The reset acts on the falling edge, at once; the rising edge only records the
                // pulse and the time of release.
                hardware_reset();
            } else if (!s_.reset_high && level) {
                s_.reset_pulses.emplace_back(s_.reset_low_since, now);
                s_.reset_released_at = now;
            }
            s_.reset_high = level;
            return;
        default:
            return;
    }
}

std::optional<std::uint16_t> St7565::on_frame(const SpiFrame& f) {
    auto what = [&f] { return "byte " + hex(f.mosi, 2) + " at cycle " + std::to_string(f.time); };
    // The call comes at the frame's end while f.time is its start, so the level alone is not
    // enough: the line must also have been high since the first bit. Released at cycle 120, it
    // refuses a frame begun at 100.
    if (!s_.reset_high || s_.reset_released_at > f.time) {
        flags_.raise("lcd-byte-in-reset", what());
        return std::nullopt;
    }
    // The same test for chip select: it must be low now and have fallen no later than the frame's
    // start.
    if (s_.cs_high || s_.cs_low_since > f.time) {
        flags_.raise("lcd-byte-cs-high", what());
        return std::nullopt;
    }
    // The controller shifts SI in on SCL's rising edges: modes 0 and 3 both put every bit
    // there, so only the others lose the byte.
    if (f.frame_format != 0 || f.bits != 8 || f.cpol != f.cpha) {
        flags_.raise("lcd-frame-format", what() + " bits " + std::to_string(f.bits) + " format " +
                                             std::to_string(f.frame_format) + " cpol " +
                                             std::to_string(f.cpol) + " cpha " +
                                             std::to_string(f.cpha));
        return std::nullopt;
    }
    // A clock that is too fast is only flagged; the byte is still taken.
    if (f.period_ns < kMinSclPeriodNs) {
        flags_.raise("lcd-sck-too-fast", what() + " period " + std::to_string(f.period_ns) + " ns");
    }
    const auto b = static_cast<std::uint8_t>(f.mosi);
    // A0 is read as it stands at the end of the frame, since no time is kept for its changes.
    s_.last = Byte{f.time, s_.a0_high, b};
    ++s_.taken;
    if (logging_) s_.log.push_back(s_.last);
    // The callback runs before the byte takes effect: it finds s_.last and s_.taken updated, but
    // RAM and settings as they were.
    if (on_taken_) on_taken_();
    if (s_.a0_high) {
        write_data(b);
    } else {
        command(b);
    }
    // Write-only on the serial interface: MISO is left alone.
    return std::nullopt;
}

void St7565::write_data(std::uint8_t b) {
    // The column commands can set any value up to 0xFF, so the address is checked before it
    // indexes the RAM. A refused byte leaves the address unchanged.
    if (s_.settings.page >= kPages || s_.settings.column >= kColumns) {
        flags_.raise("lcd-address-out-of-range", "page " + std::to_string(s_.settings.page) +
                                                     " column " +
                                                     std::to_string(s_.settings.column));
        return;
    }
    s_.ram[s_.settings.page][s_.settings.column] = b;
    // The column stops at the last one instead of wrapping to the next page; further bytes
    // overwrite that last cell.
    if (s_.settings.column < kColumns - 1) ++s_.settings.column;
}

void St7565::command(std::uint8_t b) {
    // The second byte of a two-byte command is taken whatever it looks like.
    switch (s_.pending) {
        case Pending::Volume:
            // After 0x81, a byte of 0xAE sets the volume to 0x2E, or 46, and does not turn the
            // display off.
            s_.settings.volume = b & 0x3F;
            s_.pending = Pending::None;
            return;
        case Pending::StaticRegister:
            s_.settings.static_register = b & 0x03;
            s_.pending = Pending::None;
            return;
        case Pending::BoosterRatio:
            s_.settings.booster_ratio = b & 0x03;
            s_.pending = Pending::None;
            return;
        case Pending::None:
            break;
    }

    // The column arrives as two nibbles, in either order, each keeping the other: from column 0,
    // 0x12 gives 0x20 and then 0x05 gives 0x25, or 37.
    if (b <= 0x0F) {
        s_.settings.column = static_cast<std::uint8_t>((s_.settings.column & 0xF0) | (b & 0x0F));
    } else if (b <= 0x1F) {
        s_.settings.column =
            static_cast<std::uint8_t>((s_.settings.column & 0x0F) | ((b & 0x0F) << 4));
    } else if (b <= 0x27) {
        s_.settings.regulator_ratio = b & 0x07;
    } else if (b <= 0x2F) {
        s_.settings.power = b & 0x07;
    } else if (b >= 0x40 && b <= 0x7F) {
        s_.settings.start_line = b & 0x3F;
    } else if (b >= 0xB0 && b <= 0xBF) {
        // A page beyond the RAM is flagged and the old page stays selected.
        if ((b & 0x0F) < kPages) {
            s_.settings.page = b & 0x0F;
        } else {
            flags_.raise("lcd-unknown-command", hex(b, 2));
        }
    } else if (b >= 0xC0 && b <= 0xCF) {
        // Only bit 3 counts: 0xC0 to 0xC7 select the normal direction, 0xC8 to 0xCF the reversed
        // one.
        s_.settings.com_reverse = b & 0x08;
    } else {
        switch (b) {
            case 0x81:
                s_.pending = Pending::Volume;
                break;
            case 0xA0:
                s_.settings.adc_reverse = false;
                break;
            case 0xA1:
                s_.settings.adc_reverse = true;
                break;
            case 0xA2:
                s_.settings.bias_1_7 = false;
                break;
            case 0xA3:
                s_.settings.bias_1_7 = true;
                break;
            case 0xA4:
                s_.settings.all_points_on = false;
                break;
            case 0xA5:
                s_.settings.all_points_on = true;
                break;
            case 0xA6:
                s_.settings.inverse = false;
                break;
            case 0xA7:
                s_.settings.inverse = true;
                break;
            case 0xAC:
                s_.settings.static_indicator = false;
                break;
            case 0xAD:
                // The indicator is on from this byte already; the next command byte fills its
                // register. 0xAC takes no second byte.
                s_.settings.static_indicator = true;
                s_.pending = Pending::StaticRegister;
                break;
            case 0xAE:
                s_.settings.display_on = false;
                break;
            case 0xAF:
                s_.settings.display_on = true;
                break;
            case 0xE0:
                s_.settings.read_modify_write = true;
                // Remembers where to return to; a second 0xE0 before 0xEE replaces the saved
                // column.
                s_.settings.rmw_column = s_.settings.column;
                break;
            case 0xEE:
                // Without a preceding 0xE0 there is no saved column to return to, so the current
                // one stays.
                if (s_.settings.read_modify_write) s_.settings.column = s_.settings.rmw_column;
                s_.settings.read_modify_write = false;
                break;
            case 0xE2:
                command_reset();
                break;
            case 0xE3:
                break;  // NOP
            case 0xF8:
                s_.pending = Pending::BoosterRatio;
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
    // Display on, power, bias, ADC direction, inverse, all points on and booster ratio are not
    // touched here; only hardware_reset puts those back.
    s_.settings.start_line = 0;
    s_.settings.column = 0;
    s_.settings.page = 0;
    s_.settings.com_reverse = false;
    s_.settings.regulator_ratio = 4;
    s_.settings.volume = 32;
    s_.settings.static_indicator = false;
    s_.settings.static_register = 0;
    s_.settings.read_modify_write = false;
    // Matters for the reset line, which can fall between the two bytes of a command; command()
    // gets here only with nothing pending.
    s_.pending = Pending::None;
}

// The reset line sets everything the command does and more; the display RAM is kept.
void St7565::power_up_contents(std::uint64_t seed) {
    // One generator runs on through all the pages instead of starting afresh for each. Settings
    // are not touched.
    PowerUpBytes gen(seed);
    for (auto& page : s_.ram) gen.fill(page);
}

void St7565::hardware_reset() {
    // The defaults come first, then command_reset puts its own values over them and drops a
    // half-received command. The byte log and the count of bytes taken survive.
    s_.settings = Settings{};
    command_reset();
}

bool St7565::visible() const {
    // All three power bits must be set, which takes the command 0x2F; otherwise pixel reports
    // every point as off.
    return s_.reset_high && s_.settings.display_on && s_.settings.power == 0x07;
}

bool St7565::pixel(int x, int y) const {
    if (x < 0 || x >= kWidth || y < 0 || y >= kHeight || !visible()) return false;
    // Comes before the RAM lookup, so inverse has no effect on it.
    if (s_.settings.all_points_on) return true;
    // Picture column x is SEG x; picture row y is COM (63 - y).
    const int column = s_.settings.adc_reverse ? (kColumns - 1 - x) : x;
    const int com = kHeight - 1 - y;
    const int scan = s_.settings.com_reverse ? (kHeight - 1 - com) : com;
    const int line = (s_.settings.start_line + scan) % kHeight;
    const bool on = (s_.ram[line / 8][column] >> (line % 8)) & 1;
    return on != s_.settings.inverse;
}

std::vector<std::uint8_t> St7565::commands() const {
    std::vector<std::uint8_t> out;
    // The log holds accepted bytes only, and only those taken while logging was on. Second bytes
    // of two-byte commands and unknown commands are among them.
    for (const Byte& b : s_.log) {
        if (!b.data) out.push_back(b.value);
    }
    return out;
}

std::vector<std::uint8_t> St7565::data() const {
    std::vector<std::uint8_t> out;
    // Includes data bytes that write_data refused for their address, so this can be longer than
    // what reached the RAM.
    for (const Byte& b : s_.log) {
        if (b.data) out.push_back(b.value);
    }
    return out;
}

}  // namespace sim
