/*
 * Turns LED on/off changes into a blink code and into text. Decoding runs in passes, each using
 * the one before: changes become finished flashes, the shortest light or dark among them becomes
 * the unit, lengths in units split flashes into long and short and darks into gaps and pauses, and
 * the resulting strings are matched against the pattern bytes. Stopping early leaves the report's
 * defaults, which the text form accepts.
 */
#include "vboard/views/blink.hpp"

#include <algorithm>
#include <cstdio>

namespace emu {

namespace {
double mean(const std::vector<double>& v) {
    if (v.empty()) return 0;
    double s = 0;
    for (double x : v) s += x;
    return s / double(v.size());
}
}  // namespace

BlinkReport decode_blinks(const std::vector<sim::Led::Change>& tl,
                          const std::vector<std::uint8_t>& beep_codes) {
    BlinkReport r;
    // Flashes: (on, off) times; an unfinished flash is left out.
    struct Flash {
        sim::Cycles on, off;
    };
    std::vector<Flash> flashes;
    // Testing i + 1 keeps an empty timeline from wrapping below zero.
    for (std::size_t i = 0; i + 1 < tl.size(); ++i) {
        if (tl[i].lit && !tl[i + 1].lit) flashes.push_back({tl[i].time, tl[i + 1].time});
    }
    if (flashes.empty()) return r;
    double unit = double(flashes[0].off - flashes[0].on);
    for (std::size_t i = 0; i < flashes.size(); ++i) {
        unit = std::min(unit, double(flashes[i].off - flashes[i].on));
        if (i + 1 < flashes.size())
            unit = std::min(unit, double(flashes[i + 1].on - flashes[i].off));
    }
    // A zero-length light or dark would make the divisions below divide by zero.
    if (unit <= 0) return r;
    r.unit = unit;

    std::vector<double> longs, shorts, gaps, pauses;
    std::string current;
    for (std::size_t i = 0; i < flashes.size(); ++i) {
        const double on = double(flashes[i].off - flashes[i].on) / unit;
        const bool is_long = on > 2.0;
        (is_long ? longs : shorts).push_back(on);
        current += is_long ? 'L' : 'S';
        if (i + 1 < flashes.size()) {
            const double off = double(flashes[i + 1].on - flashes[i].off) / unit;
            // With a unit of 100 cycles, a dark of 200 is a gap (2.0) and one of 300 a pause (3.0)
            // that closes the period.
            if (off > 2.5) {
                pauses.push_back(off);
                r.periods.push_back(current);
                current.clear();
                ++r.complete;
            } else {
                gaps.push_back(off);
            }
        }
    }
    // The unclosed tail is kept but not counted, so the first r.complete entries are exactly the
    // closed periods.
    if (!current.empty()) r.periods.push_back(current);
    r.long_on = mean(longs);
    r.short_on = mean(shorts);
    r.gap = mean(gaps);
    r.pause = mean(pauses);

    // Only closed periods are compared: a cut-off sequence could pass for a shorter code.
    if (r.complete > 0) {
        const std::string& first = r.periods.front();
        bool same = true;
        for (int i = 0; i < r.complete; ++i) same = same && r.periods[std::size_t(i)] == first;
        if (same) {
            for (std::size_t c = 0; c < beep_codes.size(); ++c) {
                const unsigned n = beep_codes[c] >> 4;
                std::string pattern;
                // Bit 0 is the first flash: 0x21 has count 2 and bits 1, 0, giving "LS"; 0x48
                // gives "SSSL".
                for (unsigned b = 0; b < n; ++b) pattern += (beep_codes[c] >> b) & 1 ? 'L' : 'S';
                // Count 0 matches nothing, and the lowest index wins when two codes share a
                // pattern.
                if (n > 0 && pattern == first) {
                    r.code = int(c);
                    break;
                }
            }
        }
    }
    return r;
}

std::string BlinkReport::describe() const {
    if (periods.empty()) return "no blink code (the LED never flashed)";
    char buf[256];
    std::string pattern;
    for (char c : periods.front()) {
        if (!pattern.empty()) pattern += ", ";
        pattern += c == 'L' ? "long" : "short";
    }
    // The temporary string behind c_str() lives until this call returns; text beyond the buffer is
    // cut off.
    std::snprintf(buf, sizeof buf,
                  "%s: %s; unit %.2f ms; long %.2f, short %.2f, gap %.2f, pause %.2f units; "
                  "%d complete period%s",
                  code ? ("code " + std::to_string(*code)).c_str() : "unknown code",
                  pattern.c_str(), unit / double(sim::kCyclesPerMs), long_on, short_on, gap, pause,
                  complete, complete == 1 ? "" : "s");
    return buf;
}

std::string describe_timeline(const std::vector<sim::Led::Change>& tl, std::size_t max) {
    std::string out;
    char buf[96];
    for (std::size_t i = 0; i < tl.size() && i < max; ++i) {
        const double ms = double(tl[i].time) / double(sim::kCyclesPerMs);
        // The last change has no successor to measure against, so it gets no duration.
        if (i + 1 < tl.size()) {
            std::snprintf(buf, sizeof buf, "  %11.3f ms  %s for %.3f ms\n", ms,
                          tl[i].lit ? "on " : "off",
                          double(tl[i + 1].time - tl[i].time) / double(sim::kCyclesPerMs));
        } else {
            std::snprintf(buf, sizeof buf, "  %11.3f ms  %s\n", ms, tl[i].lit ? "on" : "off");
        }
        out += buf;
    }
    if (tl.size() > max) out += "  ... " + std::to_string(tl.size() - max) + " more changes\n";
    return out;
}

}  // namespace emu
