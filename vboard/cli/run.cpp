// vboard run: boots the image (N times on one EEPROM with --boots) and shows the board.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vboard/cli/commands.hpp"
#include "vboard/core/image.hpp"
#include "vboard/core/symbols.hpp"
#include "vboard/session/eeprom-file.hpp"
#include "vboard/session/scenario.hpp"
#include "vboard/session/session.hpp"
#include "vboard/views/coverage.hpp"
#include "vboard/views/debug_info.hpp"
#include "vboard/views/profile.hpp"
#include "vboard/views/timeline.hpp"

namespace vboard {

namespace {

// Boots a firmware image on the virtual board from the command line and turns what happened into
// printed text, output files and an exit status. The options fill one RunArgs, which the parsed
// command hands to run(); that goes on to a scenario, a GDB session or a loop of boots. Whatever
// can be refused is checked first, then the EEPROM file is opened, then the board boots. Each
// boot's result is shown and mapped to a status, and the largest status of the loop is returned
// unless a signal ended it. Output files are built beside their place and renamed over it.
struct RunArgs {
    BoardArgs board;
    int boots = 1;
    int periods = 3;
    double ms = 0;
    std::string png;
    int scale = 4;
    std::string vcd;
    bool no_lcd = false;
    bool semihosting = false;
    GdbArgs gdb;
    int history_mb = 64;
    // The option handles tell whether an option was given, which its value cannot: --ms 0 is a
    // request for a run of no length, while ms is also 0 without the option, and --gdb 0 asks for
    // a free port. They are set in add_run and read through count().
    CLI::Option* ms_opt = nullptr;
    CLI::Option* gdb_opt = nullptr;
    CLI::Option* png_opt = nullptr;
    CLI::Option* vcd_opt = nullptr;
    std::string coverage;  // lcov tracefile over every boot
    std::string profile;   // folded stacks by cycles over every boot
    std::string trace;     // Trace Event JSON over every boot
    std::size_t trace_limit = 1'000'000;
    std::string scenario;  // a scenario file in place of the board options
    // The sub-command itself, so that run_scenario can ask which options were given on the line.
    CLI::App* app = nullptr;
};

// The text is optional: without the font's symbol in the image the LCD's pixels cannot be read
// back as characters, and the line names that symbol instead.
std::string message(const emu::BootResult& r) {
    if (!r.text) {
        return std::string("(no ") + emu::firmware_symbol(emu::FwSymbol::Font).name +
               " in the image: LCD text unknown)";
    }
    return r.text->joined();
}

// The terminal's width when standard output is one, else 0: a file or a pipe takes
// the whole picture.
int terminal_columns() {
    if (!::isatty(STDOUT_FILENO)) return 0;
    winsize w{};
    // COLUMNS is the fallback when the terminal does not tell its size or reports 0 columns. A
    // value that is no number gives 0 from strtol, which again means no limit on the width.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    const char* env = std::getenv("COLUMNS");
    return env ? int(std::strtol(env, nullptr, 10)) : 0;
}

// "blink code 2: short, short, short, long; ...": the code said once.
std::string blink_line(const emu::BlinkReport& b) {
    const std::string d = b.describe();
    // rfind with position 0 can only match at the start, so it is a prefix test: "code 2: ..."
    // becomes "blink code 2: ...", and any other description follows "blink code: ".
    return d.rfind("code ", 0) == 0 ? "blink " + d : "blink code: " + d;
}

// The full report, for a single boot and for a scenario's end; several boots get print_line
// instead. What the boot did not yield is left out: no text rows without decoded text, no LED part
// when its timeline is empty.
void print_boot(const RunArgs& a, const emu::BootResult& r) {
    if (!a.no_lcd) {
        // A picture wider than the terminal wraps into garbage: the half-size one, or the
        // text alone, below it.
        const int columns = terminal_columns();
        const std::string picture = emu::to_terminal_fitted(r.picture, columns);
        // Empty means that not even the half-size picture fits; the fputs below then prints
        // nothing and the text rows stand alone.
        if (picture.empty()) {
            std::printf("(no picture: %d columns are too few for its %d; the text follows)\n",
                        columns, emu::kTerminalHalf);
        }
        std::fputs(picture.c_str(), stdout);
        if (!r.lcd_visible)
            std::puts("(the panel shows nothing: display off, unpowered or in reset)");
    }
    if (r.text) {
        std::printf("LCD text:\n");
        for (int row = 0; row < emu::kTextRows; ++row)
            std::printf("  |%s|\n", r.text->row(row).c_str());
        if (r.text->cursor)
            std::printf("  cursor at row %d, column %d\n", r.text->cursor->first,
                        r.text->cursor->second);
    }
    if (!r.led.empty()) {
        std::printf("LED:\n%s", emu::describe_timeline(r.led, 24).c_str());
        std::printf("%s\n", blink_line(r.blinks).c_str());
    }
    if (r.end == emu::BootResult::End::Fault) std::printf("core fault: %s\n", r.fault.c_str());
    // The string built for the file's name is a temporary that lives until the whole printf call
    // is done, so its c_str() holds that long. Moved to a variable, the string itself must be
    // kept, not the pointer.
    std::printf("EEPROM byte 0: %u%s\n", r.eeprom[0],
                r.eeprom_saved ? (" (kept in " + a.board.eeprom + ")").c_str() : "");
    std::fputs(r.flag_lines().c_str(), stdout);
    std::printf("summary: %s\n", r.summary().c_str());
}

// One boot on one line, so line breaks in the message become slashes: a text of AB above CD reads
// AB/CD. The width of 20 pads a short message but does not cut a long one, which only shifts the
// columns after it.
void print_line(int n, const emu::BootResult& r) {
    std::string msg = message(r);
    for (char& c : msg)
        if (c == '\n') c = '/';
    std::printf("boot %d: %-20s EEPROM[0]=%-3u %s%s\n", n, msg.c_str(), r.eeprom[0],
                r.summary().c_str(),
                r.blinks.code ? (" | blink code " + std::to_string(*r.blinks.code)).c_str() : "");
}

// Maps a boot's end to the exit status. The values also serve as a ranking, since run() keeps the
// largest one over several boots. `timed` tells whether the length of the run was asked for.
int status_of(bool timed, const emu::BootResult& r) {
    switch (r.end) {
        case emu::BootResult::End::Idle:
            return kExitOk;
        case emu::BootResult::End::Blinking:
            return kExitBlink;
        case emu::BootResult::End::PowerCut:
            return kExitOk;
        case emu::BootResult::End::TimeLimit:
            // The same end has two meanings: with a length asked for, reaching it is the plan and
            // gives 0; otherwise the board hit --limit without settling and gives 3.
            return timed ? kExitOk : kExitFault;
        case emu::BootResult::End::Fault:
            return kExitFault;
        case emu::BootResult::End::Interrupted:
            // SIGINT is signal 2, so an interrupted boot gives 128 + 2 = 130, as shells report it.
            return kExitSignal + caught_signal();
        case emu::BootResult::End::Exit:
            // Only the low eight bits survive in a process's status: 256 becomes 0 and 257 becomes
            // 1.
            return r.exit_status & 0xFF;  // as a host process's status
    }
    // Reached only by a value that no case names. With no default in the switch, a compiler can
    // warn when a new End is added and not handled here.
    return kExitInternal;
}

// A text output, written beside its place and renamed over it.
void write_output(const std::string& path, const std::string& what, const std::string& text) {
    const std::string part = part_of(path);
    {
        std::ofstream out(part, std::ios::binary);
        out << text;
        // Closed before the test, because buffered text may reach the disk only now and a full
        // disk would show up here at the earliest. On failure the part is removed and the file
        // already at `path` stays as it was.
        out.close();
        if (!out) {
            ::unlink(part.c_str());
            throw InputError("cannot write " + what + " " + path);
        }
    }
    put_in_place(part, path, what);
}

// The output of boot n: the name as given for one boot, NAME-n.EXT for each of several.
// Written beside its place and renamed over it, as every output is.
void write_png_file(const std::string& png, const emu::Picture& picture, int scale) {
    const std::string part = part_of(png);
    // Only the writing is inside the try. InputError is itself a runtime_error, so a refusal from
    // put_in_place would be caught here and wrapped a second time.
    try {
        emu::write_png(picture, part, scale);
    } catch (const std::runtime_error& e) {
        throw output_error(png, "PNG file", part, e);
    }
    put_in_place(part, png, "PNG file");
}

// Boots count from 1: out.png stays out.png for one boot, and with three it becomes out-1.png,
// out-2.png and out-3.png. The checks before the run and the closing lines after it both take
// their names from here.
std::string output_of(const RunArgs& a, const std::string& path, int n) {
    return a.boots == 1 ? path : numbered(path, n);
}

std::string image_of(const emu::Scenario& sc, const std::string& fallback) {
    return sc.image.empty() ? fallback : sc.image;
}

// run --scenario: the file's set-up and events, its end shown as a boot's, and its
// expectations checked.
int run_scenario(RunArgs a) {
    // What the file sets itself, or what takes more than its one run.
    refuse_scenario_options(*a.app,
                            {"image", "--eeprom", "--fresh-eeprom", "--boots", "--ms", "--periods",
                             "--gdb", "--history-mb", "--coverage", "--profile", "--trace",
                             "--trace-limit", "--power-cut", "--semihosting"},
                            "the image, the EEPROM, the faults and the run's length");
    const emu::Scenario sc = emu::read_scenario(a.scenario);
    // `a` is this function's own copy, so the scenario's image and the cleared EEPROM path do not
    // reach the caller's arguments.
    a.board.image = image_of(sc, a.board.image);
    a.board.eeprom.clear();  // in memory only: a scenario runs the same every time
    emu::Image img;
    try {
        img = emu::load_image(a.board.image);
    } catch (const emu::ImageError& e) {
        // When the scenario names no image the fault is not in its file, and the error goes on
        // unchanged; otherwise it is reported at the scenario's line that names the image.
        if (sc.image.empty()) throw;
        throw InputError(sc.at(sc.image_line) + ": image: " + e.what());
    }
    // The checked target, or empty when no VCD was asked for; the steps below test for empty
    // rather than asking the option again. The comparison with the image matters because the final
    // rename would replace it.
    std::string vcd;
    if (a.vcd_opt->count() > 0) {
        vcd = check_output(a.vcd, "VCD file");
        if (same_file(vcd, a.board.image)) throw InputError("VCD file " + a.vcd + " is the image");
    }
    std::string png;
    if (a.png_opt->count() > 0) {
        png = check_output(a.png, "PNG file");
        if (same_file(png, a.board.image)) throw InputError("PNG file " + a.png + " is the image");
        if (!vcd.empty() && same_file(png, vcd))
            throw InputError("--png and --vcd name one file: " + a.png);
    }
    for (const std::string& note : emu::symbol_notes(img, emu::SymbolReader::Boot))
        std::fprintf(stderr, "%s\n", note.c_str());
    emu::BootOptions boot = board_boot(a.board);
    boot.interrupted = interrupted();
    boot.time_limit_ms = a.board.limit_ms;
    boot.blink_periods = a.periods;
    // Recorded into the part, so a run that fails midway leaves an earlier VCD untouched. The same
    // path is needed again for the error and for the rename.
    boot.vcd_path = vcd.empty() ? "" : part_of(vcd);
    emu::ScenarioEnd end;
    try {
        end = emu::play(img, sc, boot);
    } catch (const emu::OutputError& e) {
        throw output_error(vcd, "VCD file", boot.vcd_path, e);
    }
    const emu::BootResult& r = end.result;
    if (!vcd.empty()) put_in_place(boot.vcd_path, vcd, "VCD file");
    print_boot(a, r);
    if (!png.empty()) {
        write_png_file(png, r.picture, a.scale);
        std::printf("PNG: %s\n", a.png.c_str());
    }
    if (!vcd.empty()) std::printf("VCD: %s\n", a.vcd.c_str());
    const int status = status_of(end.timed, r);
    // An interrupted run did not reach its end, so its expectations are not judged and the
    // signal's status stands. Without expectations the board's own status is the result.
    if (r.end == emu::BootResult::End::Interrupted || !sc.expect.any()) {
        check_stdout();
        return status;
    }
    // The board's status is itself something a scenario can expect: one that expects status 3 and
    // ends in a core fault meets it, and the command then returns 0.
    const std::vector<std::string> missed = emu::unmet(sc.expect, end, status);
    std::string parts;
    for (const auto& [name, given] :
         {std::pair{"lcd", bool(sc.expect.lcd)}, std::pair{"eeprom", bool(sc.expect.eeprom)},
          std::pair{"blink", bool(sc.expect.blink)}, std::pair{"status", bool(sc.expect.status)}}) {
        if (given) parts += std::string(parts.empty() ? "" : ", ") + name;
    }
    if (missed.empty()) std::printf("expectations met: %s\n", parts.c_str());
    for (const std::string& line : missed) std::printf("%s\n", line.c_str());
    check_stdout();
    return missed.empty() ? kExitOk : kExitBlink;
}

int run(const RunArgs& a) {
    if (!a.scenario.empty()) return run_scenario(a);
    // Loaded first, so an image that cannot be read is refused before outputs are checked or the
    // EEPROM file is opened.
    emu::Image img = emu::load_image(a.board.image);  // GDB's load reprograms its flash
    // Everything that can refuse the run does so before the board powers up: a refused
    // run uses up no count.
    const bool want_png = a.png_opt->count() > 0, want_vcd = a.vcd_opt->count() > 0;
    if (want_png && want_vcd && same_file(a.png, a.vcd))
        throw InputError("--png and --vcd name one file: " + a.png);
    // An output written over the image or the EEPROM file would lose it.
    auto output = [&](const std::string& path, const std::string& what, bool probe) {
        // Comparisons use the target that check_output resolved, so a symbolic link to the image
        // or the EEPROM file is refused like the file itself.
        std::string target = check_output(path, what, probe);
        if (same_file(target, a.board.image)) throw InputError(what + " " + path + " is the image");
        if (!a.board.eeprom.empty() && same_file(target, a.board.eeprom))
            throw InputError(what + " " + path + " is the EEPROM file");
        if (!a.board.eeprom.empty() && same_file(target, emu::EepromFile::lock_of(a.board.eeprom)))
            throw InputError(what + " " + path + " is the EEPROM file's lock");
        return target;
    };
    // Entry n - 1 belongs to boot n; a list stays empty when its option was not given. A signal
    // can leave the lists short, but the check before the EEPROM file is opened then returns, so
    // no boot indexes past their end.
    std::vector<std::string> pngs, vcds;  // per boot
    for (int n = 1; n <= a.boots && !caught_signal(); ++n) {
        if (want_png) pngs.push_back(output(output_of(a, a.png, n), "PNG file", n == 1));
        if (want_vcd) vcds.push_back(output(output_of(a, a.vcd, n), "VCD file", n == 1));
    }
    // What ran is mapped through the ELF's DWARF, read (and refused) before the first boot.
    std::unique_ptr<emu::DebugInfo> debug;
    std::unique_ptr<emu::Coverage> coverage;
    std::unique_ptr<emu::Profile> profile;
    // Called for its refusals alone; the text is written after the last boot, under the name as
    // given.
    if (!a.coverage.empty()) output(a.coverage, "coverage file", true);
    if (!a.profile.empty()) output(a.profile, "profile file", true);
    if (!a.coverage.empty() && !a.profile.empty() && same_file(a.coverage, a.profile))
        throw InputError("--coverage and --profile name one file: " + a.coverage);
    if (!a.trace.empty()) {
        output(a.trace, "trace file", true);
        for (const std::string* other : {&a.coverage, &a.profile}) {
            if (!other->empty() && same_file(a.trace, *other))
                throw InputError("--trace names the file of another output: " + a.trace);
        }
    }
    // Read once for all three outputs. An error is put down to the first option given in the order
    // coverage, profile, trace: with --profile and --trace it starts with "--profile: ".
    if (!a.coverage.empty() || !a.profile.empty() || !a.trace.empty()) {
        try {
            debug = std::make_unique<emu::DebugInfo>(emu::read_debug_info(a.board.image));
        } catch (const emu::DebugInfoError& e) {
            throw InputError(std::string(!a.coverage.empty()  ? "--coverage: "
                                         : !a.profile.empty() ? "--profile: "
                                                              : "--trace: ") +
                             e.what());
        }
    }
    std::unique_ptr<emu::Timeline> timeline;
    if (!a.trace.empty()) timeline = std::make_unique<emu::Timeline>(img, *debug, a.trace_limit);
    // One set of observers watches all boots, so their outputs add up over the whole run. The
    // collectors are owned by the pointers above, which must outlive every boot.
    emu::Observers observers;
    if (!a.coverage.empty()) coverage = std::make_unique<emu::Coverage>(img);
    if (!a.profile.empty()) profile = std::make_unique<emu::Profile>(img, *debug);
    observers.add(coverage.get());
    observers.add(profile.get());
    observers.add(timeline.get());
    // The last point at which a signal costs nothing: the EEPROM file is not yet open and no boot
    // has counted.
    if (caught_signal()) {
        std::fprintf(stderr, "vboard: interrupted before the board powered up\n");
        return kExitSignal + caught_signal();
    }
    // One object for all boots, which is how each finds what the one before it stored. The boot
    // options hold only a bare pointer to it; the pointer is null when the EEPROM path is empty.
    std::unique_ptr<emu::EepromFile> file;
    if (!a.board.eeprom.empty())
        file = std::make_unique<emu::EepromFile>(a.board.eeprom, a.board.fresh);

    emu::BootOptions boot = board_boot(a.board);
    boot.semihosting = a.semihosting;
    boot.eeprom = file.get();
    boot.history_mb = std::size_t(a.history_mb);
    boot.interrupted = interrupted();
    boot.observer = observers.get();
    const bool timed = a.ms_opt->count() > 0;
    // With --ms, neither idling nor a repeated blink code may end the run early, so both stops are
    // turned off and time alone decides. Otherwise --limit only bounds a board that never settles.
    if (timed) {
        boot.time_limit_ms = a.ms;
        boot.stop_at_idle = false;
        boot.blink_periods = 0;
    } else {
        boot.time_limit_ms = a.board.limit_ms;
        boot.blink_periods = a.periods;
    }

    // One boot's output: the picture and the lines, its PNG and VCD put in place.
    auto show = [&](int n, const emu::BootResult& r, const std::string& vcd) {
        // Reads boot.vcd_path through the capture, so the path must still be the one set for this
        // very boot when show is called.
        if (!vcd.empty()) put_in_place(boot.vcd_path, vcd, "VCD file");
        if (a.boots == 1) print_boot(a, r);
        else print_line(n, r);
        if (!pngs.empty()) {
            const std::string& png = pngs[std::size_t(n - 1)];
            write_png_file(png, r.picture, a.scale);
            if (a.boots == 1) std::printf("PNG: %s\n", output_of(a, a.png, n).c_str());
        }
        if (!vcd.empty() && a.boots == 1) std::printf("VCD: %s\n", a.vcd.c_str());
        // Checked after each boot, so output that can no longer be written stops the run here
        // instead of using up further boots.
        check_stdout();
        return status_of(timed, r);
    };
    // What the image's symbols leave out, said once before the first boot.
    for (const std::string& note : emu::symbol_notes(img, emu::SymbolReader::Boot))
        std::fprintf(stderr, "%s\n", note.c_str());
    if (a.gdb_opt->count() > 0) {
        // --gdb excludes --boots, so there is one boot and at most one VCD.
        const std::string vcd = vcds.empty() ? "" : vcds[0];
        boot.vcd_path = vcd.empty() ? "" : part_of(vcd);
        try {
            return serve_gdb(a.gdb, img, boot,
                             [&](const emu::BootResult& r) { return show(1, r, vcd); });
        } catch (const emu::OutputError& e) {
            throw output_error(vcd, "VCD file", boot.vcd_path, e);
        }
    }
    int status = kExitOk;
    int done = 0;  // boots shown, their outputs written
    for (int n = 1; n <= a.boots && !caught_signal(); ++n) {
        const std::string vcd = vcds.empty() ? "" : vcds[std::size_t(n - 1)];
        boot.vcd_path = vcd.empty() ? "" : part_of(vcd);
        emu::BootResult r;
        try {
            r = emu::boot(img, boot);
        } catch (const emu::OutputError& e) {
            throw output_error(vcd, "VCD file", boot.vcd_path, e);
        }
        // The profile and the timeline span all boots and must be told where each one ends, before
        // the next starts its own clock.
        if (profile) profile->end_boot(r.end_time);
        if (timeline) timeline->end_boot(r.end_time);
        // The worst boot decides: boots that give 0, 1 and 0 end in 1, whatever the last one did.
        status = std::max(status, show(n, r, vcd));
        done = n;
    }
    // Names only what was written: with five boots asked for and a signal during the third, the
    // range ends at the third boot's file.
    if (a.boots > 1 && done > 0 && want_png) {
        std::printf("PNG: %s ... %s\n", output_of(a, a.png, 1).c_str(),
                    output_of(a, a.png, done).c_str());
    }
    if (a.boots > 1 && done > 0 && want_vcd) {
        std::printf("VCD: %s ... %s\n", output_of(a, a.vcd, 1).c_str(),
                    output_of(a, a.vcd, done).c_str());
    }
    // An interrupted run still writes what was collected up to then. If no boot was shown, an
    // existing file is left alone.
    if (coverage && done > 0) {
        write_output(a.coverage, "coverage file", coverage->lcov(*debug));
        std::printf("coverage: %s\n", a.coverage.c_str());
    }
    if (timeline && done > 0) {
        write_output(a.trace, "trace file", timeline->json());
        std::printf("trace: %s (%zu events", a.trace.c_str(), timeline->events());
        if (timeline->dropped() > 0)
            std::printf("; %zu more dropped past --trace-limit", timeline->dropped());
        std::printf(")\n");
    }
    if (profile && done > 0) {
        write_output(a.profile, "profile file", profile->folded());
        // The cast makes the argument match %llu whatever integer type total() returns. At 72 MHz,
        // 72,000,000 cycles are one second of model time.
        std::printf("profile: %s (%llu cycles at 72 MHz)\n%s", a.profile.c_str(),
                    static_cast<unsigned long long>(profile->total()), profile->table(20).c_str());
        check_stdout();
    }
    // Comes after the outputs are written and overrides the boots' statuses, so a caller can tell
    // a run cut short from a finished one.
    if (caught_signal()) {
        std::fprintf(stderr, "vboard: interrupted; %s holds what the EEPROM had committed\n",
                     file ? file->path().c_str() : "no EEPROM file");
        return kExitSignal + caught_signal();
    }
    return status;
}

}  // namespace

// The options keep bare references into *a and are filled only when the line is parsed, after this
// function has returned. The closures that hold `a` by shared pointer keep it alive until the body
// has run.
Command add_run(CLI::App& app) {
    auto a = std::make_shared<RunArgs>();
    CLI::App* sub = app.add_subcommand("run", "boot the image and show the board");
    sub->footer(
        "run ends when the core idles in its final loop after main returns, when the LED has\n"
        "blinked its error code for --periods periods, or after --ms of simulated time.\n"
        "With --boots N, --png and --vcd write one file per boot: NAME-1.png ... NAME-N.png.\n"
        "With a --scenario that has an [expect] table, the status is 0 when every expectation\n"
        "holds and 1 when one does not (a line for each), whatever the board's end; 2 a file\n"
        "it cannot take.\n\n" +
        std::string(kExitHelp));
    add_board_options(*sub, a->board);
    add_count(*sub, "--boots", a->boots, 1, 1'000'000,
              "power-cycle the board N times on one EEPROM, one line per boot");
    CLI::Option* periods = add_count(*sub, "--periods", a->periods, 0, 1'000'000,
                                     "blink periods to watch before ending (default 3; 0: never)");
    a->ms_opt = add_number(*sub, "--ms", a->ms, 0, kMaxMs,
                           "run exactly this many simulated ms (idle and blinking go on)")
                    ->type_name("MS");
    // get_option finds only what is already registered, so add_board_options, which adds --limit,
    // has to come first. The same holds for --boots further down.
    a->ms_opt->excludes(periods)->excludes(sub->get_option("--limit"));
    a->png_opt =
        sub->add_option("--png", a->png, "also write the LCD picture as a PNG")->type_name("FILE");
    add_count(*sub, "--scale", a->scale, 1, 64, "PNG pixels per LCD pixel (default 4)");
    a->vcd_opt =
        sub->add_option("--vcd", a->vcd, "record SCL, SDA, SCK, MOSI, LCD CS/A0/reset and the LED")
            ->type_name("FILE");
    sub->add_flag("--no-lcd", a->no_lcd,
                  "do not print the LCD picture (on a terminal narrower than 130 columns it is "
                  "printed at half size, below 66 not at all)");
    sub->add_flag("--semihosting", a->semihosting,
                  "serve the image's semihosting calls (bkpt 0xab): its text to standard output,"
                  " and its exit ends the run with the image's status as vboard's");
    sub->add_option("--coverage", a->coverage,
                    "write the lines, functions and branches that ran, over every boot, as an"
                    " lcov tracefile (the image must be the ELF)")
        ->type_name("FILE");
    sub->add_option("--profile", a->profile,
                    "write the cycles of every call stack, over every boot, as folded stacks,"
                    " and show the 20 costliest functions (the image must be the ELF)")
        ->type_name("FILE");
    CLI::Option* trace =
        sub->add_option("--trace", a->trace,
                        "write a timeline of calls, exceptions, I2C transfers, LCD bytes, the LED"
                        " and the power in the Trace Event format (Perfetto, chromium, speedscope)")
            ->type_name("FILE");
    // The template takes one type for the variable and both bounds, so plain integer literals
    // would not match a size_t.
    add_count(*sub, "--trace-limit", a->trace_limit, std::size_t{1}, std::size_t{100'000'000},
              "with --trace: events kept at most (default 1000000; the file says how many"
              " more were dropped)")
        ->needs(trace);
    a->gdb_opt = add_count(*sub, "--gdb", a->gdb.port, 0, 65535,
                           "halt at reset and serve GDB on 127.0.0.1:PORT (0: a free port)")
                     ->type_name("PORT");
    a->gdb_opt->excludes(sub->get_option("--boots"));
    add_count(*sub, "--history-mb", a->history_mb, 1, 65536,
              "with --gdb: memory for the snapshots that going backwards needs (default 64;"
              " history reaches power-up, thinner as it fills)")
        ->type_name("MB")
        ->needs(a->gdb_opt);
    // The target is an optional, which add_count does not fit: empty means no limit, while a given
    // 0 allows none at all. The inner closure refers to the field in `a`, not to this lambda's
    // parameter, so it stays valid after the call.
    auto limit = [&](const std::string& name, std::optional<unsigned>& v, const std::string& help) {
        sub->add_option_function<std::string>(
               name,
               [&v, name](const std::string& t) { v = unsigned(parse_count(name, t, 0, 1000)); },
               help)
            ->type_name("N")
            ->needs(a->gdb_opt);
    };
    limit("--fpb", a->gdb.fpb,
          "with --gdb: take N breakpoints in flash at most, as the core's FPB does (the"
          " LPC1343 has 6; default: any number)");
    limit("--dwt", a->gdb.dwt,
          "with --gdb: take N watchpoints at most, each an aligned power of two up to 32 KB,"
          " as the core's DWT does (the LPC1343 has 4; default: any number)");
    sub->add_option_function<std::string>(
           "--scenario",
           [a](const std::string& s) {
               // run() takes an empty name to mean that no scenario was given, so an empty
               // argument let through would quietly start an ordinary run.
               if (s.empty()) throw CLI::ValidationError("--scenario", "takes a file, not ''");
               a->scenario = s;
           },
           "run a scenario file (TOML: image, EEPROM, faults and power at given times, what "
           "to expect; see README); unmet expectations give status 1, one line each")
        ->type_name("FILE");
    a->app = sub;
    add_fault_options(*sub, a->board.faults);
    return {sub, [a] {
                // Installed before any work, since run() asks for a caught signal from its checks
                // onward; other sub-commands are not affected by this one being registered.
                catch_signals();
                return run(*a);
            }};
}

}  // namespace vboard
