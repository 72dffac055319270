/*
 * Turns TOML text into a Scenario, plays it on a Session, compares the end with what was expected,
 * and writes a live session back as TOML. Both ways of reading go through parse, where one Reader
 * checks the keys and throws ScenarioError at the first refusal, so play can rely on events in
 * time order. play powers a Session on, then alternates run_to with apply, one event after
 * another, before it settles the end that unmet reads. ScenarioLog goes the other way: powered_on
 * takes the starting state, record appends events, and toml prints them with the keys parse
 * accepts.
 */
#include "vboard/session/scenario.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/board.hpp"

namespace emu {

namespace {

namespace fs = std::filesystem;

constexpr double kMaxMs = 1e9;  // the command line's bound on simulated time

// Rounds to the nearest cycle: a decimal such as 0.1 has no exact double, and a plain cast could
// land one cycle short.
sim::Cycles ms_to_cycles(double ms) {
    return sim::Cycles(std::llround(ms * double(sim::kCyclesPerMs)));
}

const char* type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a number";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::table:
            return "a table";
        default:
            return "a date or time";
    }
}

int line_of(const toml::node& n) { return int(n.source().begin.line); }

// Reads one file's keys, naming the file and the line of whatever it refuses.
class Reader {
public:
    // With files false, path() refuses any name before it looks at dir, so dir may then be empty.
    Reader(std::string file, std::string dir, bool files)
        : file_(std::move(file)), dir_(std::move(dir)), files_(files) {}

    // Never returns, so code after a failed check may use the pointer or optional it tested
    // without another branch.
    [[noreturn]] void fail(int line, std::string_view key, const std::string& why) const {
        throw ScenarioError(file_ + ":" + std::to_string(line) + ": " + std::string(key) + ": " +
                            why);
    }

    // Every key of t one of `keys`.
    void only(const toml::table& t, std::initializer_list<std::string_view> keys,
              std::string_view prefix) const {
        // toml++ keeps a table sorted by key, so of several unknown keys the one reported is the
        // first by name, not by line.
        for (auto&& [k, v] : t) {
            bool known = false;
            for (std::string_view want : keys) known = known || k.str() == want;
            if (known) continue;
            std::string list;
            for (std::string_view want : keys) {
                if (!list.empty()) list += ", ";
                list += want;
            }
            fail(int(k.source().begin.line), std::string(prefix) + std::string(k.str()),
                 "unknown key (the keys here are " + list + ")");
        }
    }

    double number(const toml::node& n, std::string_view key, double lo, double hi) const {
        std::optional<double> v;
        // TOML tells 5 from 5.0; both are taken here, while integer() refuses the second.
        if (const auto* i = n.as_integer()) v = double(i->get());
        if (const auto* f = n.as_floating_point()) v = f->get();
        char want[96];
        std::snprintf(want, sizeof want, "takes a number from %.10g to %.10g", lo, hi);
        if (!v) fail(line_of(n), key, std::string(want) + ", not " + type_name(n));
        // TOML can write nan and inf. A nan compares false with both bounds, so without isfinite
        // it would pass as in range.
        if (!std::isfinite(*v) || *v < lo || *v > hi) {
            char got[64];
            std::snprintf(got, sizeof got, "%g", *v);
            fail(line_of(n), key, std::string(want) + ", not " + got);
        }
        return *v;
    }

    long long integer(const toml::node& n, std::string_view key, long long lo, long long hi) const {
        const auto* i = n.as_integer();
        const std::string want =
            "takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        if (!i) fail(line_of(n), key, want + ", not " + type_name(n));
        if (i->get() < lo || i->get() > hi)
            fail(line_of(n), key, want + ", not " + std::to_string(i->get()));
        return i->get();
    }

    const std::string& string(const toml::node& n, std::string_view key) const {
        const auto* s = n.as_string();
        if (!s) fail(line_of(n), key, std::string("takes a string, not ") + type_name(n));
        return s->get();
    }

    bool boolean(const toml::node& n, std::string_view key) const {
        const auto* b = n.as_boolean();
        if (!b) fail(line_of(n), key, std::string("takes true or false, not ") + type_name(n));
        return b->get();
    }

    // A file the scenario names, found from the scenario's own folder.
    std::string path(const toml::node& n, std::string_view key) const {
        // Resolves the name against dir and checks the very path it returns, so messages and later
        // opens agree. With dir "ci", the name "../fw.bin" becomes "fw.bin"; an absolute name
        // ignores dir.
        const std::string& name = string(n, key);
        if (!files_) {
            fail(line_of(n), key,
                 "an uploaded scenario names no file (the page's board keeps its own; "
                 "`vboard serve --scenario FILE` takes one that does)");
        }
        if (name.empty()) fail(line_of(n), key, "an empty file name");
        const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : fs::path(dir_) / name;
        std::string shown = p.lexically_normal().string();
        struct stat st {};
        // stat follows links, so a link to a regular file is accepted, and a folder or a device is
        // refused by the next check.
        if (::stat(shown.c_str(), &st) != 0) fail(line_of(n), key, "no such file " + shown);
        if (!S_ISREG(st.st_mode)) fail(line_of(n), key, shown + " is not a regular file");
        return shown;
    }

    const FaultSwitch& fault(const toml::node& n, std::string_view key) const {
        const std::string& name = string(n, key);
        const FaultSwitch* sw = find_fault(name);
        if (!sw) {
            fail(line_of(n), key,
                 "unknown fault '" + name + "' (the faults are " + fault_names() + ")");
        }
        return *sw;
    }

private:
    std::string file_;
    std::string dir_;
    bool files_;
};

void read_eeprom(const Reader& r, const toml::node& n, std::array<std::uint8_t, 256>& out) {
    // Filled first so that a short array leaves the rest as it is: [0x04] sets byte 0 and the
    // other 255 stay 0xFF. A file gets no such padding and must hold exactly 256 bytes.
    out.fill(0xFF);
    if (n.is_string()) {
        const std::string file = r.path(n, "eeprom");
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // The iterators read the stream's buffer directly and set no state on the stream, so what
        // shows here is an open that failed.
        if (!in.good() && !in.eof()) r.fail(line_of(n), "eeprom", "cannot read " + file);
        if (bytes.size() != out.size()) {
            r.fail(line_of(n), "eeprom",
                   file + " holds " + std::to_string(bytes.size()) + " bytes, not 256");
        }
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return;
    }
    const auto* a = n.as_array();
    if (!a) {
        r.fail(line_of(n), "eeprom",
               std::string("takes the bytes from 0 on ([0x04]) or a 256-byte file's name, not ") +
                   type_name(n));
    }
    // Must come before the loop, which writes out[i] for each element with no bound of its own.
    if (a->size() > out.size()) {
        r.fail(line_of(n), "eeprom", "holds 256 bytes, not " + std::to_string(a->size()));
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
        out[i] = std::uint8_t(r.integer((*a)[i], "eeprom", 0, 255));
    }
}

// Walks the events in file order while keeping a small model of the board: whether it is on, the
// line that turned it off, and the time of the last event since the latest power-on. Each event is
// checked against that model and then updates it.
void read_events(const Reader& r, const toml::node& n, Scenario& sc) {
    const auto* a = n.as_array();
    // The loop below dereferences as_table() unchecked, which holds only because an array with
    // anything but tables is refused here.
    if (!a || !a->is_array_of_tables()) {
        r.fail(line_of(n), "event", "takes [[event]] tables, not " + std::string(type_name(n)));
    }
    bool powered = true;  // the board is on at the start
    int off_line = 0;
    double last = 0;
    for (const toml::node& item : *a) {
        const toml::table& t = *item.as_table();
        r.only(t, {"at_ms", "fault", "on", "ms", "power"}, "event.");
        ScenarioEvent e;
        e.line = line_of(item);
        const toml::node* fault = t.get("fault");
        const toml::node* power = t.get("power");
        // Equal when both are given or both are missing; either way the event is refused.
        if ((fault != nullptr) == (power != nullptr)) {
            r.fail(e.line, "event", "names a fault or the power, one of the two");
        }
        if (const toml::node* at = t.get("at_ms")) {
            e.line = line_of(*at);
            if (!powered) {
                r.fail(e.line, "event.at_ms",
                       "the board is off here (from line " + std::to_string(off_line) +
                           ") and time stands still until it is on: leave at_ms out");
            }
            e.at_ms = r.number(*at, "event.at_ms", 0, kMaxMs);
            // Equal times pass, so several events may share one instant; they are then applied in
            // file order.
            if (*e.at_ms < last) {
                char why[128];
                std::snprintf(why, sizeof why,
                              "%g ms is before the event above it (%g ms into this power-up)",
                              *e.at_ms, last);
                r.fail(e.line, "event.at_ms", why);
            }
            last = *e.at_ms;
        } else if (powered) {
            e.at_ms = last;  // the instant of the event above it
        }
        if (fault) {
            const FaultSwitch& sw = r.fault(*fault, "event.fault");
            e.fault = std::string(sw.name);
            if (const toml::node* on = t.get("on")) e.on = r.boolean(*on, "event.on");
            if (const toml::node* ms = t.get("ms")) {
                // A null set_ms marks a switch that is only on or off.
                if (!sw.set_ms) {
                    r.fail(line_of(*ms), "event.ms", "'" + e.fault + "' takes no length");
                }
                // Relies on "on" having been read above; the order of the keys in the file makes
                // no difference.
                if (!e.on) r.fail(line_of(*ms), "event.ms", "a length for a switch turned off");
                e.fault_ms = r.number(*ms, "event.ms", 0, kMaxMs);
            }
        } else {
            // The key check above lets "on" and "ms" through for both kinds of event, so a power
            // event has to refuse them itself.
            for (const char* k : {"on", "ms"}) {
                if (const toml::node* x = t.get(k)) {
                    r.fail(line_of(*x), std::string("event.") + k, "belongs to a fault event");
                }
            }
            e.power = r.string(*power, "event.power");
            const int line = line_of(*power);
            if (e.power == "on") {
                if (powered) r.fail(line, "event.power", "'on' while the board is on: use cycle");
                powered = true;
            } else if (e.power == "off" || e.power == "cut") {
                if (!powered) {
                    r.fail(line, "event.power",
                           "'" + e.power + "' while the board is off (from line " +
                               std::to_string(off_line) + ")");
                }
                powered = false;
                off_line = line;
            } else if (e.power == "cycle") {
                // Taken whether the board is on or off, unlike the other three; it ends with the
                // board on either way.
                powered = true;
            } else {
                r.fail(line, "event.power", "takes on, off, cut or cycle, not '" + e.power + "'");
            }
            // A power-on starts the clock again: after a cycle at 10 ms, an event at 3 ms is in
            // order. After a power-off the old value stays, but nothing reads it, since at_ms is
            // refused until the board is on.
            if (powered) last = 0;
        }
        sc.events.push_back(std::move(e));
    }
}

// A key left out leaves its optional empty, which unmet takes as nothing to check; a given 0 or
// empty string is still an expectation.
void read_expect(const Reader& r, const toml::node& n, ScenarioExpect& e) {
    const auto* t = n.as_table();
    if (!t) r.fail(line_of(n), "expect", std::string("takes a table, not ") + type_name(n));
    r.only(*t, {"lcd", "eeprom", "blink", "status"}, "expect.");
    if (const toml::node* x = t->get("lcd")) e.lcd = r.string(*x, "expect.lcd");
    if (const toml::node* x = t->get("eeprom"))
        e.eeprom = unsigned(r.integer(*x, "expect.eeprom", 0, 255));
    if (const toml::node* x = t->get("blink")) e.blink = int(r.integer(*x, "expect.blink", 0, 255));
    if (const toml::node* x = t->get("status"))
        e.status = int(r.integer(*x, "expect.status", 0, 255));
}

Scenario parse(std::string_view text, const std::string& file, const std::string& dir, bool files) {
    const Reader r(file, dir, files);
    toml::table doc;
    try {
        doc = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        throw ScenarioError(file + ":" + std::to_string(e.source().begin.line) +
                            ": not TOML: " + std::string(e.description()));
    }
    // Comes before any value is read, so a misspelt key is reported ahead of a bad value
    // elsewhere.
    r.only(doc, {"image", "eeprom", "faults", "speed", "run_ms", "event", "expect"}, "");
    Scenario sc;
    sc.file = file;
    // The member starts as zeros; without this fill a scenario with no eeprom key would not begin
    // with all 0xFF.
    sc.eeprom.fill(0xFF);
    if (const toml::node* n = doc.get("image")) {
        sc.image = r.path(*n, "image");
        sc.image_line = line_of(*n);
    }
    if (const toml::node* n = doc.get("eeprom")) read_eeprom(r, *n, sc.eeprom);
    if (const toml::node* n = doc.get("faults")) {
        const auto* a = n->as_array();
        if (!a) {
            r.fail(line_of(*n), "faults",
                   std::string("takes the names of faults on from power-up, not ") + type_name(*n));
        }
        for (const toml::node& f : *a) r.fault(f, "faults").set(sc.faults, true);
    }
    if (const toml::node* n = doc.get("speed")) {
        // A speed of 0 stands for "max" and cannot be confused with a written number, whose range
        // starts at 0.001.
        if (n->is_string() && n->as_string()->get() == "max") sc.speed = 0;
        else if (n->is_string())
            r.fail(line_of(*n), "speed",
                   "takes a factor from 0.001 to 1 or \"max\", not '" + n->as_string()->get() +
                       "'");
        else sc.speed = r.number(*n, "speed", 0.001, 1);
    }
    if (const toml::node* n = doc.get("event")) read_events(r, *n, sc);
    // Read after the events, wherever it stands in the file, because both checks below walk
    // sc.events.
    if (const toml::node* n = doc.get("run_ms")) {
        sc.run_ms = r.number(*n, "run_ms", 0, kMaxMs);
        bool powered = true;
        int off_line = 0;
        // Finds the power state after the last power event. Fault events have an empty power and
        // leave it unchanged.
        for (const ScenarioEvent& e : sc.events) {
            if (e.power.empty()) continue;
            powered = e.power != "off" && e.power != "cut";
            off_line = e.line;
        }
        if (!powered) {
            r.fail(line_of(*n), "run_ms",
                   "the board is off at the end (from line " + std::to_string(off_line) +
                       "): nothing runs");
        }
        // Finds the last event's time on the final power-up's clock. Events at 5 ms, a cycle at 10
        // and a fault at 3 give 5, 0, 3, so run_ms need only reach 3. An event without a time
        // keeps the value before it.
        double last = 0;
        for (const ScenarioEvent& e : sc.events)
            last = e.power == "cycle" || e.power == "on" ? 0 : e.at_ms.value_or(last);
        if (*sc.run_ms < last) {
            char why[128];
            std::snprintf(why, sizeof why, "%g ms is before the last event (%g ms)", *sc.run_ms,
                          last);
            r.fail(line_of(*n), "run_ms", why);
        }
    }
    if (const toml::node* n = doc.get("expect")) read_expect(r, *n, sc.expect);
    return sc;
}

// Runs the powered session to t, in steps a signal is seen between.
void run_to(Session& s, sim::Cycles t, const std::function<bool()>& stop, bool& interrupted) {
    constexpr sim::Cycles kStep = 100 * sim::kCyclesPerMs;
    // A time at or before the present returns at once. The loop also ends early when power goes or
    // the session faults, so callers can't assume that t was reached.
    while (s.powered() && !s.fault() && s.now() < t && !interrupted) {
        const sim::Cycles before = s.now();
        // Steps end on multiples of 100 ms, not 100 ms from the present: from 130 ms the stops are
        // 200, 300 and so on, the last one cut to t.
        s.run_until(std::min(t, (before / kStep + 1) * kStep),
                    [&] { return interrupted = interrupted || (stop && stop()); });
        // If run_until returns without moving the clock, another round would do the same; leaving
        // here prevents an endless loop.
        if (s.now() == before) break;
    }
}

// Writes at most six decimals and never an exponent, as %g might for large values: 0.25 stays
// 0.25, and 100.000000 becomes 100.
std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // The zeros stop at the point, which %.6f has put there, so the zeros of 100 itself survive
    // and only the bare point is left to drop.
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

Scenario read_scenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    struct stat st {};
    // On Linux a folder can be opened and fails only when read, so the type is tested first for a
    // plainer message. A path that stat cannot find falls through to the next check.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw ScenarioError(path + ": not a regular file");
    }
    if (!in) throw ScenarioError(path + ": cannot read the scenario: " + std::strerror(errno));
    std::ostringstream text;
    // An empty file is valid TOML and gives a scenario with no image, no events and the EEPROM all
    // 0xFF.
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw ScenarioError(path + ": cannot read the scenario");
    // A bare name such as "a.toml" has an empty parent, and "." then stands for the current
    // folder.
    const std::string dir = fs::path(path).parent_path().string();
    return parse(text.str(), path, dir.empty() ? "." : dir, true);
}

Scenario parse_scenario(std::string_view text, const std::string& name) {
    return parse(text, name, "", false);
}

void apply(Session& s, const ScenarioEvent& e) {
    if (!e.fault.empty()) {
        const FaultSwitch* sw = find_fault(e.fault);
        // An unknown name is dropped silently here; for events that came through parse,
        // Reader::fault has refused it already.
        if (!sw) return;
        // Changes one switch in a copy and hands the whole set back, so the other faults stay as
        // they were.
        Faults f = s.faults();
        // A length counts only when switching on; without one, or when switching off, the plain
        // set is used.
        if (e.on && e.fault_ms && sw->set_ms) sw->set_ms(f, *e.fault_ms);
        else sw->set(f, e.on);
        s.set_faults(f);
        return;
    }
    if (e.power == "on") {
        // Switching on a board that is already on does nothing, so its present run goes on
        // undisturbed.
        if (!s.powered()) s.power_on();
    } else if (e.power == "off" || e.power == "cut") {
        s.power_off(e.power == "cut");
    } else if (e.power == "cycle") {
        s.power_off(false);
        s.power_on();
    }
}

ScenarioEnd play(const Image& image, const Scenario& sc, const BootOptions& options) {
    BootOptions opt = options;
    // The caller's own EEPROM sources are cleared and its faults replaced, so the same scenario
    // starts from the same state whatever the options held.
    opt.eeprom = nullptr;
    opt.eeprom_file.clear();
    opt.fresh_eeprom = false;
    opt.faults = sc.faults;
    Session s(image, opt);
    // Has to precede power_on, since the scenario says what the EEPROM holds at the first
    // power-up.
    s.set_eeprom(sc.eeprom);
    s.power_on();
    bool interrupted = false;
    for (const ScenarioEvent& e : sc.events) {
        // Asks the session, not the event list, whether the board is on, because run_to can also
        // end with the power gone. Without power or without a time the event is applied at once.
        if (s.powered() && e.at_ms) run_to(s, ms_to_cycles(*e.at_ms), opt.interrupted, interrupted);
        // Leaves before apply, so an event whose instant was not reached is not carried out.
        if (interrupted) break;
        apply(s, e);
    }
    ScenarioEnd end;
    end.powered = s.powered() && !interrupted;
    if (interrupted) {
        end.result = finish(s, BootResult::End::Interrupted);
    } else if (!s.powered()) {
        // Off at the end, cut or not: the board as power left it.
        end.result = s.snapshot_result();
        end.result.end = BootResult::End::PowerCut;
        if (!opt.vcd_path.empty()) s.write_vcd(opt.vcd_path);
    } else if (sc.run_ms) {
        run_to(s, ms_to_cycles(*sc.run_ms), opt.interrupted, interrupted);
        end.timed = true;
        end.result =
            finish(s, interrupted ? BootResult::End::Interrupted : BootResult::End::TimeLimit);
    } else {
        end.result = run_on(s);
        // run_on chooses the end itself, so whether the board is still on can be told only from
        // its result.
        end.powered = end.result.end != BootResult::End::PowerCut &&
                      end.result.end != BootResult::End::Interrupted;
    }
    return end;
}

std::string lcd_text(const BootResult& r, bool powered) {
    return powered && r.text && r.lcd_visible ? r.text->joined() : std::string();
}

std::vector<std::string> unmet(const ScenarioExpect& e, const ScenarioEnd& end, int status) {
    std::vector<std::string> out;
    const BootResult& r = end.result;
    if (e.lcd) {
        const std::string got = lcd_text(r, end.powered);
        // lcd_text returns an empty string both for a blank display and for text that is unknown.
        // Testing r.text first keeps an expected "" from passing on an image whose text cannot be
        // read.
        if (!r.text) {
            out.push_back("expect lcd " + toml_string(*e.lcd) +
                          ": the LCD's text is unknown (the image has no font)");
        } else if (got != *e.lcd) {
            out.push_back("expect lcd " + toml_string(*e.lcd) + ": the LCD shows " +
                          (got.empty() ? "nothing" : toml_string(got)));
        }
    }
    if (e.eeprom && *e.eeprom != r.eeprom[0]) {
        out.push_back("expect eeprom " + std::to_string(*e.eeprom) + ": byte 0 is " +
                      std::to_string(r.eeprom[0]));
    }
    // No code counts as 0, so "blink = 0" is met only when the LED blinks none.
    const int code = r.blinks.code.value_or(0);
    if (e.blink && *e.blink != code) {
        out.push_back("expect blink " + std::to_string(*e.blink) + ": " +
                      (code ? "the LED blinks code " + std::to_string(code)
                            : std::string("the LED blinks no code")));
    }
    if (e.status && *e.status != status) {
        out.push_back("expect status " + std::to_string(*e.status) + ": the run's status is " +
                      std::to_string(status) + " (" + BootResult::end_name(r.end) + ")");
    }
    return out;
}

std::string toml_string(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        // Unsigned, so bytes of 0x80 and above, as in UTF-8 text, are copied unchanged; as
        // negative chars they would test below 0x20 and be escaped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void ScenarioLog::powered_on(const Session& s) {
    if (begun_) return;
    begun_ = true;
    eeprom_ = s.eeprom();
    faults_ = s.faults();
    // These two settings are left out of the saved faults; faults_ is a copy, so the session keeps
    // its own.
    faults_.power_cut_us.reset();
    faults_.nack_at.reset();
    // restart and a full log only lower begun_, so the old events stay in memory until they are
    // cleared here.
    events_.clear();
}

// Call this before the switch is applied. An "on" recorded afterwards would find the board powered
// and get an at_ms, which read_events refuses for a board that is off.
void ScenarioLog::record(const Session& s, ScenarioEvent e) {
    if (!begun_) return;
    // A board driven for days stays bounded: a full log begins again at the next power-on.
    if (events_.size() >= kMaxEvents) {
        // The event that finds the log full is dropped too, and so are later ones until powered_on
        // starts it again.
        begun_ = false;
        return;
    }
    // A time set by the caller is discarded; only the session's clock counts.
    e.at_ms.reset();
    if (s.powered()) e.at_ms = double(s.now()) / double(sim::kCyclesPerMs);
    events_.push_back(std::move(e));
}

std::string ScenarioLog::toml(const Session& s, std::optional<double> speed) const {
    if (!begun_) {
        // Nothing logged since the EEPROM was edited (or the log filled): the board as it
        // stands, powered on from here, with nothing yet to expect.
        ScenarioLog from_here;
        from_here.begun_ = true;
        from_here.eeprom_ = s.eeprom();
        from_here.faults_ = s.faults();
        from_here.faults_.power_cut_us.reset();
        from_here.faults_.nack_at.reset();
        return from_here.toml_of(nullptr, speed);
    }
    return toml_of(&s, speed);
}

std::string ScenarioLog::toml_of(const Session* now, std::optional<double> speed) const {
    std::string out =
        "# Saved from the board's page: the EEPROM and the faults at a power-on, and what was\n"
        "# done from there. `vboard run --scenario FILE` runs it again.\n";
    // Trailing 0xFF bytes are left out because read_eeprom fills them back in: 04 FF 07 followed
    // by 0xFF to the end is written as three bytes.
    std::size_t used = eeprom_.size();
    while (used > 0 && eeprom_[used - 1] == 0xFF) --used;
    if (used == 0) {
        out += "# The EEPROM fresh: all 0xFF.\n";
    } else {
        out += "eeprom = [";
        for (std::size_t i = 0; i < used; ++i) {
            char b[8];
            std::snprintf(b, sizeof b, "%s0x%02X", i ? ", " : "", eeprom_[i]);
            out += b;
        }
        out += "]\n";
    }
    std::string faults;
    std::vector<ScenarioEvent> events;
    for (const FaultSwitch& sw : fault_switches()) {
        if (!sw.on(faults_)) continue;
        // The faults array carries names only, so a length other than kSlowWriteMs would be lost
        // there. Such a fault is written as an event at 0 ms with its "ms" instead.
        if (sw.set_ms && faults_.write_cycle_ms && *faults_.write_cycle_ms != kSlowWriteMs) {
            ScenarioEvent e;
            e.at_ms = 0;
            e.fault = std::string(sw.name);
            e.fault_ms = faults_.write_cycle_ms;
            events.push_back(e);
            continue;
        }
        faults += (faults.empty() ? "" : ", ") + toml_string(sw.name);
    }
    if (!faults.empty()) out += "faults = [" + faults + "]\n";
    if (speed)
        out += "speed = " + (*speed > 0 ? number_text(*speed) : std::string("\"max\"")) + "\n";
    // Left out when the board is off, since parse refuses run_ms for a scenario that ends without
    // power.
    if (now && now->powered())
        out += "run_ms = " + number_text(double(now->now()) / double(sim::kCyclesPerMs)) + "\n";
    // The events made above stand at 0 ms and go first, which keeps the times in the order
    // read_events demands.
    events.insert(events.end(), events_.begin(), events_.end());
    for (const ScenarioEvent& e : events) {
        out += "\n[[event]]\n";
        if (e.at_ms) out += "at_ms = " + number_text(*e.at_ms) + "\n";
        if (!e.fault.empty()) {
            out += "fault = " + toml_string(e.fault) + "\n";
            // Written only when false, because a missing "on" reads back as true.
            if (!e.on) out += "on = false\n";
            if (e.fault_ms) out += "ms = " + number_text(*e.fault_ms) + "\n";
        } else {
            out += "power = " + toml_string(e.power) + "\n";
        }
    }
    if (!now) return out;
    const BootResult r = now->snapshot_result();
    out += "\n[expect]\n";
    // With the text unknown the key is omitted, since unmet would report any expected text as
    // unmet.
    if (r.text) out += "lcd = " + toml_string(lcd_text(r, now->powered())) + "\n";
    out += "eeprom = " + std::to_string(r.eeprom[0]) + "\n";
    out += "blink = " + std::to_string(r.blinks.code.value_or(0)) + "\n";
    return out;
}

}  // namespace emu
