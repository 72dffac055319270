// Fault campaigns: the same boot many times over, each time with one fault at one point
// (power going away at an instant or just before an instruction, or the EEPROM refusing
// one acknowledge), maybe a second one in the boot that follows, and what the EEPROM kept
// afterwards. The points are independent boots; they run on worker processes side by
// side, each taking the clean boot up from the snapshot nearest before its fault, its
// EEPROM a copy in memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.hpp"
#include "vboard/core/image.hpp"
#include "vboard/session/session.hpp"
#include "vboard/session/snapshot.hpp"

namespace emu {

using EepromBytes = std::array<std::uint8_t, 256>;

struct SweepPoint {
    // PowerCutInsn: power goes just before instruction `at` (counted from power-up) would
    // run, as the GDB server's instruction positions stand. None: no fault.
    enum class Kind : std::uint8_t { PowerCut, Nack, PowerCutInsn, None };
    Kind kind = Kind::PowerCut;
    std::uint64_t at = 0;  // PowerCut: microseconds after power-up; Nack: the k-th acknowledge
    // A second power cut (PowerCut or PowerCutInsn) in the boot that follows this one,
    // from what this one left in the EEPROM.
    Kind then = Kind::None;
    std::uint64_t then_at = 0;
    bool operator==(const SweepPoint&) const = default;
};

// What one point left behind. Plain values only: it crosses a pipe as bytes.
struct SweepOutcome {
    enum class Kind : std::uint8_t { Old, New, Other };
    Kind kind = Kind::Other;
    BootResult::End end = BootResult::End::TimeLimit;
    std::uint8_t count = 0;         // EEPROM byte 0 afterwards
    bool rest_changed = false;      // some byte other than 0 differs from before
    bool unreadable = false;        // the EEPROM file could not be read back
    bool lost = false;              // the worker running it died
    std::int16_t blink_code = -1;   // -1: none shown
    std::uint16_t model_flags = 0;  // kinds of model flag raised
    sim::Cycles end_time = 0;
    // A point with a second fault: what the first boot left. The fields above are then
    // the second boot's, judged against what the first left; kind is Other when either is.
    bool pair = false;
    Kind first_kind = Kind::Other;
    Kind then_kind = Kind::Other;  // the second boot's own
    std::uint8_t first_count = 0;

    // "old", "new" or what else; with the blink code when one showed. A pair: the first
    // boot's, then the second's ("new, then old").
    std::string describe() const;
    bool operator==(const SweepOutcome&) const = default;
};

// Old: the EEPROM holds exactly what it held. New: byte 0 moved on by one (255 to 0),
// nothing else changed. Other: anything else, and every boot that did not end the way a
// boot may (a core fault, the time limit).
SweepOutcome::Kind classify(const EepromBytes& before, const EepromBytes& after,
                            BootResult::End end);

// The acknowledges the device gives in a boot with no fault, in order: what each NACK
// point refuses. time is the start of the byte on the wire.
struct AckPhase {
    sim::Cycles time = 0;
    std::uint8_t value = 0;
    bool address = false;  // the address byte after a (repeated) START
};

struct BootSurvey {
    std::vector<AckPhase> acks;
    std::optional<sim::Cycles> idle;
    // The last write transaction: from its START to the end of the write cycle its STOP
    // began.
    std::optional<sim::Cycles> write_start, write_end;
    std::uint64_t instructions = 0;  // run by the boot's end (idle, or the LED's first change)
};

struct SweepConfig {
    // Its faults hold for every point; its interrupted, asked between points and inside
    // each boot, stops the sweep (the points not run are marked lost). The EEPROM file
    // and the VCD are not used.
    BootOptions boot;
    EepromBytes before;  // the EEPROM at every power-up
    // Each point taken up, in memory, from the clean boot's snapshot nearest before its
    // fault (see CleanBoot). False: every point from power-up on an EEPROM file of its
    // worker, as `vboard run` boots: the same outcomes, much later.
    bool from_snapshot = true;
    // Told in the sweep's own process how many points are done, every so often.
    std::function<void(std::size_t done)> progress;
    // What boot.observer saw comes back from the workers through their folders: each
    // worker, as it ends, calls worker_done with its folder; the sweep's own process then
    // calls collect with every worker's folder once all have ended (one that left nothing
    // there included).
    std::function<void(const std::string& dir)> worker_done;
    std::function<void(const std::string& dir)> collect;
};

// The clean boot from one EEPROM's contents, kept as snapshots in memory: one every
// kInterval of simulated time and one just after each acknowledge, up to the boot's end
// (the core parked, or the code blinked once). Every point starts from the last one its
// fault cannot yet have told from.
struct CleanBoot {
    static constexpr sim::Cycles kInterval = sim::kCyclesPerMs / 4;
    EepromBytes eeprom{};
    struct Entry {
        Snapshot snap;
        std::uint64_t acks = 0;  // the device's acknowledges so far
    };
    std::vector<Entry> snaps;  // from power-up on, ascending

    // The snapshot a point's first fault starts from.
    const Snapshot& start_for(SweepPoint::Kind kind, std::uint64_t at) const;
};

// Records the clean boot from `eeprom` under config's faults, no further than time
// `until` (nor the time limit).
CleanBoot record_clean_boot(const Image& image, const SweepConfig& config,
                            const EepromBytes& eeprom, sim::Cycles until = sim::Clock::kNever);

// A clean boot from config.before, watched on the bus.
BootSurvey survey(const Image& image, const SweepConfig& config);

// Runs points one after another on one EEPROM file of its own, each from power-up, as
// `vboard run` boots: the reference the points in memory are held to.
class SweepRunner {
public:
    SweepRunner(const Image& image, const SweepConfig& config, std::string eeprom_file);
    SweepOutcome run_point(const SweepPoint& point);

private:
    // One boot from what the file holds, with this fault.
    BootResult run_one(SweepPoint::Kind kind, std::uint64_t at);
    const Image& image_;
    SweepConfig config_;
    std::string file_;
};

// Runs points in memory from the clean boot's snapshots (`clean`, recorded from
// config.before): nothing touches a file. Ascending points run on from one to the next
// where no snapshot lies nearer, so a run of neighbouring instructions costs little more
// than the instructions between them.
class MemoryRunner {
public:
    MemoryRunner(const Image& image, const SweepConfig& config, const CleanBoot& clean);
    ~MemoryRunner();
    SweepOutcome run_point(const SweepPoint& point);

private:
    struct Line;  // a session on one clean boot
    SweepOutcome run_on(Line& line, SweepPoint::Kind kind, std::uint64_t at);
    Line& line_from(const EepromBytes& eeprom);
    const Image& image_;
    SweepConfig config_;
    std::unique_ptr<Line> first_;
    std::vector<std::unique_ptr<Line>> seconds_;  // by what the first boots left
    std::vector<std::unique_ptr<CleanBoot>> own_;
    EepromBytes after_{};  // what the last boot left
};

struct SweepReport {
    std::vector<SweepOutcome> outcomes;  // in the order of the points
    int workers = 0;
    double wall_seconds = 0;
    bool interrupted = false;  // config.boot.interrupted said so: the points not run are lost
    int failed = 0;            // workers that ended otherwise than well (each said why on stderr)
    // The earliest instant a point took the clean boot up from: 0 from power-up. Each
    // point ran at least that much simulated time less than from power-up.
    sim::Cycles start_time = 0;
};

// Runs every point on `workers` processes (0: one per core), each handed ascending runs of
// neighbouring points, and each with a folder of its own in the system's temporary folder
// (for its EEPROM file when config.from_snapshot is false), made before the workers start
// and removed once they have ended. config.boot.interrupted is asked in this process, which
// then stops the workers; they are forked, so it is asked in each of them too. Throws
// when the folders cannot be made, before any worker starts. A sweep holds each of its
// folders by a lock for as long as one of its processes lives, so a killed sweep's are
// found and removed by the next sweep (see remove_gone_sweep_folders).
SweepReport sweep(const Image& image, const SweepConfig& config,
                  const std::vector<SweepPoint>& points, int workers = 0);

// Removes from `tmp` the folders of sweeps that are gone, and only those: a sweep locks
// each folder it makes (an flock on the folder, shared by its workers) and marks it as
// held, so a marked folder whose lock can be taken has no process left, whatever its
// age and whatever process now has its sweep's pid. A folder not yet marked is being
// made. Every sweep runs it before making its own.
void remove_gone_sweep_folders(const std::string& tmp);
// What a sweep needs of `tmp`, tried before it starts: what sweeps that are gone left
// there removed, a folder made as a sweep makes one, and `bytes` written in a file in it,
// all removed again. Throws with the system's reason ("cannot make a folder in TMP: ...",
// "cannot write a file in TMP: ...").
void check_sweep_folder(const std::string& tmp, std::size_t bytes);

// FROM:TO:STEP in microseconds, TO included; nullopt with why for a bad range.
std::optional<std::vector<SweepPoint>> parse_power_cuts(const std::string& spec, std::string& why);
// FROM:TO:STEP in instructions since power-up, TO included, or "all": every instruction
// of a clean boot up to `boot_instructions` (the count at its end), 0 included.
std::optional<std::vector<SweepPoint>> parse_insn_cuts(const std::string& spec,
                                                       std::uint64_t boot_instructions,
                                                       std::string& why);
// Every first point with every second cut: first-major.
std::vector<SweepPoint> with_second_cuts(const std::vector<SweepPoint>& first,
                                         const std::vector<SweepPoint>& second);
// A NACK at each acknowledge of the survey in turn.
std::vector<SweepPoint> nack_points(const BootSurvey& survey);

// The table (runs of neighbouring points with one outcome share a row unless every_point)
// and the histogram of outcomes.
std::string sweep_table(const std::vector<SweepPoint>& points, const SweepReport& report,
                        const BootSurvey& survey, bool every_point = false);
std::string sweep_histogram(const SweepReport& report);

}  // namespace emu
