// A scenario: one bench session written down (TOML), to share and to run in CI. The
// image, what the EEPROM holds at power-up, the faults, the power switched at given
// instants of simulated time, the pace a page runs it at, how long the last power-up
// runs, and what the board must show at the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/session/session.hpp"

namespace emu {

// A scenario that cannot be taken: "FILE:LINE: KEY: why", one line.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One thing done to the board: a fault switched or the power, at `at_ms` of simulated
// time since the latest power-on (none while the board is off: time stands still then).
struct ScenarioEvent {
    int line = 0;
    std::optional<double> at_ms;
    std::string fault;  // a fault switch's name; empty for a power event
    bool on = true;
    std::optional<double> fault_ms;  // the length, for a switch that takes one
    std::string power;               // on, off, cut or cycle, as the page's buttons
};

// What the board must show at the end; each part only when given.
struct ScenarioExpect {
    std::optional<std::string> lcd;  // the text, rows without trailing blanks, '\n' between
    std::optional<unsigned> eeprom;  // byte 0
    std::optional<int> blink;        // the blink code; 0: none
    std::optional<int> status;       // run's exit status without expectations
    bool any() const { return lcd || eeprom || blink || status; }
};

struct Scenario {
    std::string file;   // as named, for messages
    std::string image;  // the file's path, resolved against the scenario's folder; empty: none
    int image_line = 0;
    std::array<std::uint8_t, 256> eeprom{};  // at the first power-up
    Faults faults;                           // switched on before the first power-up
    std::vector<ScenarioEvent> events;       // in order, the board on at the start
    std::optional<double> run_ms;            // the last power-up runs this long
    std::optional<double> speed;             // a page's pace: a factor of real time, 0 max
    ScenarioExpect expect;
    // Where the file's own line stands, for messages about what it named.
    std::string at(int line) const { return file + ":" + std::to_string(line); }
};

// The scenario in `path`; relative paths in it are the file's folder's.
Scenario read_scenario(const std::string& path);
// A scenario from text with no folder of its own (an upload): `name` in messages, and a
// key that names a file (`image`, a file for `eeprom`) refused.
Scenario parse_scenario(std::string_view text, const std::string& name);

// One event on the session, now: a fault switched, or the power as the page's buttons
// switch it.
void apply(Session& s, const ScenarioEvent& e);

// A scenario run through on the image: its events at their instants, then the last
// power-up to run_ms, or to its end as `vboard run` ends a boot. `options` gives the rest
// (fast-forward, the VCD, the time limit, the interrupt); the EEPROM is the scenario's,
// in memory only.
struct ScenarioEnd {
    BootResult result;
    bool timed = false;    // ended at run_ms, as `run --ms` ends
    bool powered = false;  // the board was on at the end
};
ScenarioEnd play(const Image& image, const Scenario& sc, const BootOptions& options);

// The LCD's text as an expectation reads it: nothing while the board is off.
std::string lcd_text(const BootResult& r, bool powered);
// Each unmet expectation, one line; empty when all hold.
std::vector<std::string> unmet(const ScenarioExpect& e, const ScenarioEnd& end, int status);

// What a session on the bench did, kept to be written back as a scenario: it begins at a
// power-on with the EEPROM and the faults as they are then, and takes every switch after.
class ScenarioLog {
public:
    // The caller has just powered s on: the log begins here unless one runs.
    void powered_on(const Session& s);
    // Logged at the session's present instant (none while it is off).
    void record(const Session& s, ScenarioEvent e);
    // The EEPROM was replaced: the log begins again at the next power-on.
    void restart() { begun_ = false; }
    bool begun() const { return begun_; }
    // The scenario in TOML, ending now, expecting what the board shows now. Before the
    // log begins: the board as it stands, powered on, with nothing to expect yet.
    std::string toml(const Session& s, std::optional<double> speed) const;
    static constexpr std::size_t kMaxEvents = 10'000;

private:
    // `now` null: no run_ms and no expectations.
    std::string toml_of(const Session* now, std::optional<double> speed) const;

    bool begun_ = false;
    std::array<std::uint8_t, 256> eeprom_{};
    Faults faults_;
    std::vector<ScenarioEvent> events_;
};

// A string as TOML writes it: quoted, with its escapes.
std::string toml_string(std::string_view s);

}  // namespace emu
