// vboard sweep: a fault campaign. The same boot from the same EEPROM contents, once per
// point: power cut at each instant of a range, or the EEPROM refusing each acknowledge of
// the boot in turn; then what the EEPROM kept, as a table and a histogram.
#include "vboard/session/sweep.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vboard/cli/commands.hpp"
#include "vboard/core/image.hpp"
#include "vboard/session/eeprom-file.hpp"

namespace vboard {

namespace {

struct SweepArgs {
    BoardArgs board;
    std::vector<emu::SweepPoint> cuts;
    std::string insn_cuts;  // FROM:TO:STEP or all: parsed once a clean boot's length is known
    bool nack = false;
    int jobs = 0;
    bool every_point = false;
};

// "1 point", "2 points".
std::string count_of(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The command line's flag of the switch that throws this fault, named as the fault table
// names it.
std::string flag_for(bool emu::Faults::*fault) {
    emu::Faults probe;
    probe.*fault = true;
    for (const emu::FaultSwitch& s : emu::fault_switches()) {
        if (s.on(probe)) return "--" + std::string(s.name);
    }
    return "a fault switch";
}

// The workers' folders go in the system's temporary folder: one that no folder can be
// made in is refused before the first boot.
void check_temp_folder() {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) {
        const char* env = std::getenv("TMPDIR");
        throw InputError(std::string("sweep: no folder for temporary files") +
                         (env ? std::string(" in TMPDIR=") + env : std::string()) + ": " +
                         ec.message());
    }
    std::string probe = (tmp / "vboard-sweep-XXXXXX").string();
    if (::mkdtemp(probe.data()) == nullptr) {
        throw InputError("sweep: cannot make a folder in " + tmp.string() + ": " +
                         std::strerror(errno));
    }
    ::rmdir(probe.c_str());
}

int sweep(const SweepArgs& a) {
    if (a.cuts.empty() && a.insn_cuts.empty() && !a.nack)
        throw InputError("sweep: nothing to sweep: give --power-cut, --power-cut-insn or --nack");
    check_temp_folder();
    const emu::Image img = emu::load_image(a.board.image);

    emu::SweepConfig config;
    config.before.fill(0xFF);
    if (!a.board.eeprom.empty()) {
        // Read through the checks run makes (a regular 256-byte file no board is using);
        // never written.
        const emu::EepromFile file(a.board.eeprom, a.board.fresh);
        config.before = file.contents();
    }
    config.boot = board_boot(a.board);
    config.boot.time_limit_ms = a.board.limit_ms;
    config.boot.interrupted = interrupted();

    const emu::BootSurvey survey = emu::survey(img, config);
    std::vector<emu::SweepPoint> points = a.cuts;
    if (!a.insn_cuts.empty()) {
        std::string why;
        const auto insn = emu::parse_insn_cuts(a.insn_cuts, survey.instructions, why);
        if (!insn) throw InputError("--power-cut-insn: " + why + ", not '" + a.insn_cuts + "'");
        points.insert(points.end(), insn->begin(), insn->end());
    }
    const std::size_t cuts = points.size();
    std::size_t nacks = 0;
    if (a.nack) {
        for (const emu::SweepPoint& p : emu::nack_points(survey)) points.push_back(p);
        nacks = survey.acks.size();
    }
    if (points.empty()) {
        // Only --nack can give no point: a clean boot that no device acknowledges in.
        const emu::Faults& f = a.board.faults;
        char limit[64];
        std::snprintf(limit, sizeof limit, "none came within --limit %g ms", a.board.limit_ms);
        const std::string why =
            f.no_eeprom   ? "no device answers with " + flag_for(&emu::Faults::no_eeprom)
            : f.sda_low   ? "the bus is held with " + flag_for(&emu::Faults::sda_low)
            : survey.idle ? "it idled without one"
                          : limit;
        throw InputError("sweep: nothing to sweep: a clean boot has no acknowledge to refuse (" +
                         why + ")");
    }
    std::printf("sweep: %s and %s from EEPROM[0] = %u", count_of(cuts, "power cut").c_str(),
                count_of(nacks, "NACK").c_str(), config.before[0]);
    if (survey.idle) {
        std::printf("; a clean boot idles at %.3f ms",
                    double(*survey.idle) / double(sim::kCyclesPerMs));
    }
    if (survey.write_start && survey.write_end) {
        std::printf(", writes from %.3f to %.3f ms",
                    double(*survey.write_start) / double(sim::kCyclesPerMs),
                    double(*survey.write_end) / double(sim::kCyclesPerMs));
    }
    std::printf("\n");
    check_stdout();

    const emu::SweepReport report = emu::sweep(img, config, points, a.jobs);
    std::printf("\n%s\noutcomes:\n%s",
                emu::sweep_table(points, report, survey, a.every_point).c_str(),
                emu::sweep_histogram(report).c_str());
    std::size_t other = 0, lost = 0;
    for (const emu::SweepOutcome& o : report.outcomes) {
        if (o.kind == emu::SweepOutcome::Kind::Other) ++other;
        if (o.lost) ++lost;
    }
    const std::size_t ran = points.size() - lost;
    std::printf("\n%s in %.2f s on %s: %.0f boots per second\n", count_of(ran, "point").c_str(),
                report.wall_seconds, count_of(std::size_t(report.workers), "worker").c_str(),
                report.wall_seconds > 0 ? double(ran) / report.wall_seconds : 0.0);
    check_stdout();
    if (report.interrupted || caught_signal()) {
        std::fprintf(stderr, "vboard: sweep interrupted after %zu of %s\n", ran,
                     count_of(points.size(), "point").c_str());
        return kExitSignal + caught_signal();
    }
    if (lost > 0) {
        std::fprintf(stderr, "vboard: sweep: %zu points were lost with their worker\n", lost);
        return kExitInternal;
    }
    if (other > 0) {
        std::fprintf(stderr,
                     "vboard: sweep: %zu of %zu points left neither the old count nor the new\n",
                     other, points.size());
        return kExitBlink;
    }
    return kExitOk;
}

}  // namespace

Command add_sweep(CLI::App& app) {
    auto a = std::make_shared<SweepArgs>();
    CLI::App* sub = app.add_subcommand(
        "sweep", "a fault campaign: one boot per power cut or refused acknowledge");
    sub->footer(
        "Every point is a boot of its own from the same EEPROM contents, side by side on one\n"
        "worker process per core, each worker on a copy of the EEPROM in a temporary folder:\n"
        "the EEPROM file is read, never written. A point's outcome is old (the EEPROM holds\n"
        "what it held), new (byte 0 moved on by one, nothing else changed) or OTHER (anything\n"
        "else, a core fault or --limit reached included), with the blink code when one showed.\n"
        "The faults below hold for every point.\n\n"
        "exit status: 0 every outcome old or new; 1 some outcome neither; 2 an input error\n"
        "(nothing to sweep, a temporary folder, TMPDIR, that no folder can be made in\n"
        "included); 4 a worker failed; 128+N interrupted by signal N, sent to the sweep or to\n"
        "its whole process group, the report then counting the points done.");
    add_board_options(*sub, a->board);
    sub->add_option_function<std::string>(
           "--power-cut",
           [a](const std::string& s) {
               std::string why;
               const auto points = emu::parse_power_cuts(s, why);
               if (!points) throw CLI::ValidationError("--power-cut", why + ", not '" + s + "'");
               a->cuts = *points;
           },
           "power goes away at FROM, FROM+STEP, ... up to TO simulated microseconds")
        ->type_name("FROM:TO:STEP");
    sub->add_option("--power-cut-insn", a->insn_cuts,
                    "power goes just before instruction FROM, FROM+STEP, ... up to TO (counted "
                    "from power-up), or before every instruction of a clean boot (all)")
        ->type_name("FROM:TO:STEP|all");
    sub->add_flag("--nack", a->nack,
                  "the EEPROM refuses each acknowledge of a clean boot in turn, once");
    add_count(*sub, "--jobs", a->jobs, 1, 1024, "worker processes (default: one per core)");
    sub->add_flag("--every-point", a->every_point,
                  "one row per point (default: neighbouring cuts with one outcome share a row)");
    add_fault_options(*sub, a->board.faults, false);
    return {sub, [a] {
                catch_signals();
                return sweep(*a);
            }};
}

}  // namespace vboard
