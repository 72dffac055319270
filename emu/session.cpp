/*
 * Boots a firmware image on a fresh simulated board and gathers the outcome into one BootResult.
 * The options first shape the EEPROM and its faults; a Machine then runs the image until the stop
 * test, the cycle limit or a core fault ends the run. Memory, LED, LCD and EEPROM are read back
 * only after that, so they show the final state. The board is created before the recorder and the
 * machine and therefore outlives both.
 */
#include "emu/session.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

#include "emu/machine.hpp"
#include "emu/vcd.hpp"
#include "sim/board.hpp"

namespace emu {

namespace {

// The added 0.5 makes the truncating cast round to the nearest cycle for non-negative times: a
// product of 2.6 becomes 3.1, then 3.
sim::Cycles ms_to_cycles(double ms) { return sim::Cycles(ms * double(sim::kCyclesPerMs) + 0.5); }

std::vector<std::uint8_t> beep_codes_of(const Image& image) {
    // A missing, empty or oversized symbol falls back to the default codes.
    if (auto s = image.symbol("beep_codes"); s && s->size > 0 && s->size <= 16) {
        return image.bytes(s->value, s->size);
    }
    return {kDefaultBeepCodes.begin(), kDefaultBeepCodes.end()};
}

}  // namespace

const char* BootResult::end_name(End e) {
    switch (e) {
        case End::Idle: return "idle";
        case End::Blinking: return "blinking";
        case End::TimeLimit: return "time limit";
        case End::PowerCut: return "power cut";
        case End::Fault: return "core fault";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// For an idle end, the time and instruction count are those up to parking, so running on
// afterwards does not inflate them. The other figures cover the whole run.
std::string BootResult::summary() const {
    char buf[512];
    const bool at_idle = this->end == End::Idle && idle_time;
    const double ms = double(at_idle ? *idle_time : end_time) / double(sim::kCyclesPerMs);
    std::string fl;
    for (const auto& [kind, e] : flags) {
        if (!fl.empty()) fl += ", ";
        fl += kind + " x" + std::to_string(e.count);
    }
    std::string end = end_name(this->end);
    // Without an entry symbol parked_in_entry keeps its default of true, and this remark is left
    // out.
    if (idle_time && !parked_in_entry) {
        char at[64];
        std::snprintf(at, sizeof at, " (parked at 0x%08X, outside entry)", parked_pc);
        end += at;
    }
    // The core parked but something else ended the run, such as enough blinks, so both times are
    // shown.
    if (idle_time && !at_idle) {
        char at[64];
        std::snprintf(at, sizeof at, " (idle from %.3f ms)",
                      double(*idle_time) / double(sim::kCyclesPerMs));
        end += at;
    }
    std::snprintf(buf, sizeof buf,
                  "%s at %.3f ms | %llu instructions | %llu SysTicks | stack %u bytes | "
                  "flags: %s | trace %016llx",
                  end.c_str(), ms,
                  static_cast<unsigned long long>(at_idle ? instructions_to_idle : instructions),
                  static_cast<unsigned long long>(systicks), stack_high_water,
                  fl.empty() ? "none" : fl.c_str(), static_cast<unsigned long long>(trace_hash));
    return buf;
}

std::optional<std::vector<std::uint8_t>> font_of(const Image& image) {
    auto s = image.symbol("font_8x16");
    // The glyph reader needs the exact size; any other yields no font, and boot then leaves the
    // text unset.
    if (!s || s->size != kFontBytes) return std::nullopt;
    return image.bytes(s->value, s->size);
}

BootResult boot(const Image& image, const BootOptions& opt) {
    const auto wall0 = std::chrono::steady_clock::now();
    BootResult res;
    auto board = std::make_unique<sim::Board>();
    sim::Eeprom& ee = board->eeprom;
    if (!opt.eeprom_file.empty()) ee.load(opt.eeprom_file);
    const Faults& f = opt.faults;
    ee.set_absent(f.no_eeprom);
    ee.set_nack_word_address(f.nack_word_address);
    ee.set_nack_data(f.nack_data);
    if (f.write_cycle_ms) ee.set_write_cycle(ms_to_cycles(*f.write_cycle_ms));
    if (f.sda_low) ee.set_sda_held_low(true);

    std::unique_ptr<VcdRecorder> vcd;
    if (!opt.vcd_path.empty()) vcd = std::make_unique<VcdRecorder>(*board);

    Machine m(*board, image);
    const std::vector<std::uint8_t> beeps = beep_codes_of(image);

    sim::Cycles limit = ms_to_cycles(opt.time_limit_ms);
    bool cut = false;
    if (f.power_cut_us) {
        const sim::Cycles at = *f.power_cut_us * sim::kCyclesPerUs;
        // A cut later than the time limit is ignored, and the idle and blink stops stay active:
        // with a limit of 60000 ms, a cut at 70000000 us never happens.
        if (at <= limit) {
            limit = at;
            cut = true;
        }
    }

    std::size_t seen_changes = 0;
    bool blink_done = false;
    // A power cut is the end the run is for.
    const bool stop_at_idle = opt.stop_at_idle && !cut;
    const int blink_periods = cut ? 0 : opt.blink_periods;
    auto stop = [&] {
        if (stop_at_idle && m.parked()) return true;
        // The blinks are decoded again only when the timeline has grown, since an unchanged one
        // gives the same answer.
        if (blink_periods > 0 && board->led.timeline().size() != seen_changes) {
            seen_changes = board->led.timeline().size();
            if (decode_blinks(board->led.timeline(), beeps).complete >= blink_periods) {
                blink_done = true;
                return true;
            }
        }
        return false;
    };

    try {
        m.run_until(limit, stop);
        // Taken before any further run, so the instruction count excludes the time spent after
        // idling.
        if (m.first_parked()) {
            res.idle_time = m.first_parked();
            res.instructions_to_idle = m.instructions();
            res.parked_pc = m.parked_pc();
            if (auto entry = image.symbol("entry")) {
                // Bit 0 of a Thumb function symbol marks the instruction set and is not part of
                // the address: value 0x101 with size 0x20 covers 0x100 to 0x11F.
                const std::uint32_t lo = entry->value & ~1u;
                res.parked_in_entry = res.parked_pc >= lo && res.parked_pc < lo + entry->size;
            }
        }
        if (blink_done) {
            res.end = BootResult::End::Blinking;
        } else if (m.parked() && stop_at_idle) {
            res.end = BootResult::End::Idle;
        } else if (cut && m.now() >= limit) {
            res.end = BootResult::End::PowerCut;
        } else {
            res.end = BootResult::End::TimeLimit;
        }
        if (res.end == BootResult::End::Idle && opt.after_idle_ms > 0) {
            // No stop test is passed here, because the parked core would end the run at once; the
            // original limit still applies.
            m.run_until(std::min(limit, m.now() + ms_to_cycles(opt.after_idle_ms)));
        }
        // Power stays on until a write cycle the firmware started has ended, unless the
        // power cut is the point of the run.
        if (res.end != BootResult::End::PowerCut && ee.busy()) {
            // This wait may pass the time limit, but a device that stays busy ends it after 1000
            // ms.
            m.run_until(m.now() + ms_to_cycles(1000), [&] { return !ee.busy(); });
        }
    } catch (const CoreFault& e) {
        // Replaces an end already chosen if the fault came in a later run; the results below are
        // still collected.
        res.end = BootResult::End::Fault;
        res.fault = e.what();
    }
    // Must precede reading and saving the contents, so that both reflect the cut.
    if (res.end == BootResult::End::PowerCut) ee.power_cut();

    res.end_time = m.now();
    res.instructions = m.instructions();
    res.systicks = m.exceptions_taken(15);
    res.stack_high_water = m.stack_high_water();
    res.trace_hash = m.trace_hash();
    // The counter is read only if it is one word lying wholly in SRAM; otherwise tick_count stays
    // empty.
    if (auto s = image.symbol("count"); s && s->size == 4 && s->value >= kSramBase &&
                                        s->value + 4 <= kSramBase + kSramSize) {
        res.tick_count = m.read_word(s->value);
    }
    res.flags = board->flags.entries();
    res.led = board->led.timeline();
    res.blinks = decode_blinks(res.led, beeps);
    res.picture = Picture::of(board->lcd);
    res.lcd_visible = board->lcd.visible();
    if (auto font = font_of(image)) res.text = read_text(res.picture, *font);
    res.eeprom = ee.contents();
    if (!opt.eeprom_file.empty()) {
        // Saved after a fault or power cut too, so the next boot from this file starts with what
        // this one left.
        ee.save(opt.eeprom_file);
        res.eeprom_saved = true;
    }
    if (vcd) vcd->write(opt.vcd_path, m.now());
    res.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return res;
}

}  // namespace emu
