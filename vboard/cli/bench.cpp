// vboard bench: one table of how fast the virtual board runs the image, with fast-forward
// and without it side by side, and what the firmware itself costs: its flash and RAM, the
// instructions of a boot and of each byte it sends to the LCD, what a snapshot of the
// board costs, what GDB's history holds and what one saves a fault sweep. On a noisy machine every
// figure but the last two is the median of several runs.
#include <sys/resource.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vboard/cli/commands.hpp"
#include "vboard/core/image.hpp"
#include "vboard/core/machine.hpp"
#include "vboard/core/symbols.hpp"
#include "vboard/session/history.hpp"
#include "vboard/session/session.hpp"
#include "vboard/session/snapshot.hpp"
#include "vboard/session/sweep.hpp"
#include "vboard/views/coverage.hpp"
#include "vboard/views/debug_info.hpp"
#include "vboard/views/profile.hpp"
#include "vboard/views/timeline.hpp"

namespace vboard {

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds(sim::Cycles c) { return double(c) / double(sim::kCoreHz); }

// Simulated over wall time of one boot.
double ratio(const emu::Image& img, emu::BootOptions o, bool skip) {
    o.fast_forward = skip;
    const emu::BootResult r = emu::boot(img, o);
    return seconds(r.end_time) / r.wall_seconds;
}

struct Row {
    std::string what;
    std::function<double(bool skip)> once;  // one run's figure, with or without skipping
    const char* unit;
};

void print_row(const char* what, double on, double off, const char* unit) {
    char a[32], b[32] = "-", c[32] = "-";
    std::snprintf(a, sizeof a, "%.2f %s", on, unit);
    if (off > 0) {
        std::snprintf(b, sizeof b, "%.2f %s", off, unit);
        std::snprintf(c, sizeof c, "%.1f", on / off);
    }
    std::printf("%-40s %18s %18s %9s\n", what, a, b, c);
}

// The firmware's flash by what it holds, from the linker script's symbols and the
// symbol table: data objects sit at even addresses, Thumb functions have bit 0 set, so
// code is what .text holds besides the objects (literal pools and padding included).
void print_firmware(const emu::Image& img) {
    const auto etext = emu::fw_symbol(img, emu::FwSymbol::Etext),
               data = emu::fw_symbol(img, emu::FwSymbol::Data),
               edata = emu::fw_symbol(img, emu::FwSymbol::Edata),
               ebss = emu::fw_symbol(img, emu::FwSymbol::Ebss);
    if (!etext || !data || !edata || !ebss) {
        std::printf("firmware: the image has no linker symbols (a .bin or .hex?)\n");
        return;
    }
    const std::uint32_t text_start = 0x200;  // after the vector table and its padding
    const auto font = emu::fw_symbol(img, emu::FwSymbol::Font);
    std::uint32_t rodata = 0;
    for (const auto& [name, s] : img.symbols) {
        if (!(s.value & 1) && s.value >= text_start && s.value + s.size <= etext->value &&
            !(font && s.value == font->value)) {
            rodata += s.size;
        }
    }
    const std::uint32_t font_size = font ? font->size : 0;
    const std::uint32_t data_image = edata->value - data->value;
    const std::uint32_t text = etext->value - text_start;
    std::printf(
        "firmware flash %u B: vector table %u, code %u, read-only data %u, font %u, "
        "data image %u\n",
        etext->value + data_image, text_start, text - rodata - font_size, rodata, font_size,
        data_image);
    std::printf("firmware static RAM %u B (data %u, bss %u)\n", ebss->value - data->value,
                data_image, ebss->value - edata->value);
}

// Instructions and cycles from one call of glcd_write_data to the next, over a boot's
// repaints: what each byte sent to the LCD costs. Alternating breakpoints at the
// function and at its return address step through the calls.
void print_per_byte(const emu::Image& img) {
    const auto sym = emu::fw_symbol(img, emu::FwSymbol::LcdData);
    if (!sym) {
        std::printf("per LCD data byte: no glcd_write_data in the symbol table\n");
        return;
    }
    emu::Session s(img, emu::BootOptions{});
    s.power_on();
    emu::Machine& m = s.machine();
    const sim::Cycles limit = 1000 * sim::kCyclesPerMs;
    std::vector<double> ins, cyc;
    std::uint64_t i0 = 0;
    sim::Cycles c0 = 0;
    for (int n = 0; n < 4096; ++n) {
        m.set_breakpoint(sym->value & ~1u);
        s.run_until(limit);
        if (!m.at_breakpoint()) break;
        if (n > 0) {
            ins.push_back(double(m.instructions() - i0));
            cyc.push_back(double(m.now() - c0));
        }
        i0 = m.instructions();
        c0 = m.now();
        m.set_breakpoint(m.reg(UC_ARM_REG_LR) & ~1u);
        s.run_until(limit);
        if (!m.at_breakpoint()) break;
    }
    if (ins.empty()) {
        std::printf("per LCD data byte: glcd_write_data was not called twice\n");
        return;
    }
    std::printf("per LCD data byte: %.0f instructions, %.0f cycles (median of %zu bytes)\n",
                median(ins), median(cyc), ins.size());
}

double resident_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

// GDB's history at its default budget, full: a goto forward past what is recorded, against
// the same stretch run without history, and what the snapshots hold resident.
void print_history(const emu::Image& img) {
    auto wall = [](const std::function<void()>& fn) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    const sim::Cycles from = 100'000 * sim::kCyclesPerMs, to = 200'000 * sim::kCyclesPerMs;
    emu::Session plain(img, emu::BootOptions{});
    plain.power_on();
    plain.run_until(from);
    const double run = wall([&] { plain.run_until(to); });
    const double before = resident_mb();
    emu::Session s(img, emu::BootOptions{});
    s.power_on();
    emu::History h;
    h.reset(s);
    h.go_to_time(s, from);
    const double go = wall([&] { h.go_to_time(s, to); });
    std::printf(
        "history %zu MB, full: goto 100 s to 200 s %.2f s (a run without it %.2f s); "
        "resident +%.1f MB\n",
        emu::History::kDefaultBudgetMb, go, run, resident_mb() - before);
}

int bench(const std::string& image, int runs) {
    const emu::Image img = emu::load_image(image);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("vboard bench: %s, medians of %d runs, %u cores; ratio = simulated / wall time\n",
                image.c_str(), runs, cores);
    std::printf("%-40s %18s %18s %9s\n", "", "fast-forward", "--no-skip", "speed-up");

    emu::BootOptions boot;  // a fresh EEPROM, not kept
    // The first boot pays once for what later ones find ready: the library's code paged
    // in, the allocator's first pages.
    print_row("boot, the first in this process", ratio(img, boot, true), 0, "x");

    emu::BootOptions blink;
    blink.faults.no_eeprom = true;
    blink.stop_at_idle = false;
    blink.blink_periods = 0;
    blink.time_limit_ms = 10'000;
    emu::BootOptions held;
    held.faults.sda_low = true;
    emu::BootOptions idle;
    idle.stop_at_idle = false;
    idle.blink_periods = 0;
    idle.time_limit_ms = 10'000;

    emu::SweepConfig sweep_config;
    sweep_config.boot = boot;
    sweep_config.before.fill(0xFF);
    sweep_config.before[0] = 5;
    std::string why;
    const auto cuts = emu::parse_power_cuts("0:80000:250", why);

    // A boot seen by coverage, the profile or both: their cost against the plain boot's.
    std::optional<emu::DebugInfo> debug;
    try {
        debug = emu::read_debug_info(img.path);
    } catch (const emu::DebugInfoError&) {
    }
    const auto observed = [&](bool skip, bool coverage, bool profile, bool trace = false) {
        if (!debug) return 0.0;
        emu::Coverage c(img);
        emu::Profile p(img, *debug);
        emu::Timeline t(img, *debug, 1'000'000);
        emu::Observers o;
        if (coverage) o.add(&c);
        if (profile) o.add(&p);
        if (trace) o.add(&t);
        emu::BootOptions b = boot;
        b.observer = o.get();
        return ratio(img, b, skip);
    };
    const std::vector<Row> rows = {
        {"boot", [&](bool skip) { return ratio(img, boot, skip); }, "x"},
        {"boot, --coverage", [&](bool skip) { return observed(skip, true, false); }, "x"},
        {"boot, --profile", [&](bool skip) { return observed(skip, false, true); }, "x"},
        {"boot, --coverage --profile", [&](bool skip) { return observed(skip, true, true); }, "x"},
        {"boot, --trace", [&](bool skip) { return observed(skip, false, false, true); }, "x"},
        {"--boots 50",
         [&](bool skip) {
             const auto t0 = std::chrono::steady_clock::now();
             emu::BootOptions o = boot;
             o.fast_forward = skip;
             for (int n = 0; n < 50; ++n) emu::boot(img, o);
             return 50 /
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
         },
         "boots/s"},
        {"power-cut sweep, 321 cuts, all cores",
         [&](bool skip) {
             emu::SweepConfig c = sweep_config;
             c.boot.fast_forward = skip;
             const emu::SweepReport r = emu::sweep(img, c, *cuts, 0);
             return double(r.outcomes.size()) / r.wall_seconds;
         },
         "cuts/s"},
        {"10 s blinking (no EEPROM)", [&](bool skip) { return ratio(img, blink, skip); }, "x"},
        {"held bus (SDA low) to its blink code", [&](bool skip) { return ratio(img, held, skip); },
         "x"},
        {"10 s, boot then idle", [&](bool skip) { return ratio(img, idle, skip); }, "x"},
    };
    for (const Row& row : rows) {
        double fig[2];
        for (int skip = 1; skip >= 0; --skip) {
            std::vector<double> v;
            v.reserve(std::size_t(runs));
            for (int i = 0; i < runs; ++i) v.push_back(row.once(skip == 1));
            fig[skip] = median(v);
        }
        print_row(row.what.c_str(), fig[1], fig[0], row.unit);
        std::fflush(stdout);
    }

    print_firmware(img);
    const emu::BootResult r = emu::boot(img, boot);
    std::printf("boot to idle: %llu instructions, %llu cycles (%.3f ms)\n",
                static_cast<unsigned long long>(r.instructions_to_idle),
                static_cast<unsigned long long>(r.idle_time.value_or(r.end_time)),
                double(r.idle_time.value_or(r.end_time)) / double(sim::kCyclesPerMs));
    print_per_byte(img);

    // A snapshot in the middle of the boot, taken and restored many times.
    emu::Session s(img, boot);
    s.power_on();
    s.run_until(50 * sim::kCyclesPerMs);
    constexpr int kRounds = 2000;
    emu::Snapshot snap;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) snap = s.save();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) s.restore(snap);
    const auto t2 = std::chrono::steady_clock::now();
    auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count() / kRounds; };
    std::printf("snapshot: %zu bytes, save %.1f us, restore %.1f us\n", snap.bytes(), us(t1 - t0),
                us(t2 - t1));
    print_history(img);

    // A power-cut sweep over the EEPROM's work, on one worker: from power-up on a file, and
    // in memory from the clean boot's snapshots.
    emu::SweepConfig sweep;
    sweep.before.fill(0xFF);
    sweep.before[0] = 41;
    const emu::BootSurvey survey = emu::survey(img, sweep);
    if (!survey.acks.empty() && survey.write_end) {
        const std::uint64_t from = survey.acks.front().time / sim::kCyclesPerUs;
        const std::uint64_t to = *survey.write_end / sim::kCyclesPerUs;
        std::vector<emu::SweepPoint> points;
        points.reserve(200);
        for (std::uint64_t t = from; t <= to; t += (to - from) / 199 + 1) {
            points.push_back({emu::SweepPoint::Kind::PowerCut, t});
        }
        // The worker's processor time apart from the wall time: from power-up each point's
        // EEPROM file is synced to disk, which costs both alike; from the snapshots in
        // memory nothing is.
        auto worker_cpu = [] {
            rusage u{};
            ::getrusage(RUSAGE_CHILDREN, &u);
            return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        const double cpu0 = worker_cpu();
        sweep.from_snapshot = false;
        const emu::SweepReport slow = emu::sweep(img, sweep, points, 1);
        const double cpu1 = worker_cpu();
        sweep.from_snapshot = true;
        const emu::SweepReport fast = emu::sweep(img, sweep, points, 1);
        const double cpu2 = worker_cpu();
        std::printf("power-cut sweep: %zu points from power-up: %.3f s wall, %.3f s processor\n",
                    points.size(), slow.wall_seconds, cpu1 - cpu0);
        std::printf(
            "power-cut sweep: in memory, the first from %.3f ms: %.3f s wall, %.3f s processor: "
            "speed-up %.2f wall, %.2f processor%s\n",
            double(fast.start_time) / double(sim::kCyclesPerMs), fast.wall_seconds, cpu2 - cpu1,
            slow.wall_seconds / fast.wall_seconds, (cpu1 - cpu0) / (cpu2 - cpu1),
            fast.outcomes == slow.outcomes ? "" : " (OUTCOMES DIFFER)");
    }

    // A campaign's figures, in memory: power cuts 1 us apart across the EEPROM's write on
    // one worker per core, and a cut before every instruction of the clean boot, on one
    // worker and on one per core (how well the workers scale).
    if (survey.write_start && survey.write_end) {
        std::string range_why;
        const auto window =
            emu::parse_power_cuts(std::to_string(*survey.write_start / sim::kCyclesPerUs) + ":" +
                                      std::to_string(*survey.write_end / sim::kCyclesPerUs) + ":1",
                                  range_why);
        std::vector<double> v;
        for (int i = 0; i < runs; ++i) {
            const emu::SweepReport r = emu::sweep(img, sweep, *window, 0);
            v.push_back(double(r.outcomes.size()) / r.wall_seconds);
        }
        std::printf("sweep over the write, %zu cuts 1 us apart, all cores: %.0f points/s\n",
                    window->size(), median(v));
    }
    if (survey.instructions > 0) {
        std::string insn_why;
        const auto every = emu::parse_insn_cuts("all", survey.instructions, insn_why);
        const emu::SweepReport one = emu::sweep(img, sweep, *every, 1);
        const emu::SweepReport r = emu::sweep(img, sweep, *every, 0);
        std::size_t old = 0, fresh = 0;
        for (const emu::SweepOutcome& o : r.outcomes) {
            old += o.kind == emu::SweepOutcome::Kind::Old;
            fresh += o.kind == emu::SweepOutcome::Kind::New;
        }
        std::printf(
            "sweep --power-cut-insn all, %zu points: %.1f s on 1 worker, %.1f s on %d (%.0f "
            "points/s): parallel efficiency %.2f; %zu old, %zu new, %zu other%s\n",
            every->size(), one.wall_seconds, r.wall_seconds, r.workers,
            double(every->size()) / r.wall_seconds,
            one.wall_seconds / (r.wall_seconds * double(r.workers)), old, fresh,
            every->size() - old - fresh, one.outcomes == r.outcomes ? "" : " (OUTCOMES DIFFER)");
    }
    return kExitOk;
}

}  // namespace

Command add_bench(CLI::App& app) {
    auto image = std::make_shared<std::string>(VBOARD_DEFAULT_IMAGE);
    auto runs = std::make_shared<int>(3);
    CLI::App* sub = app.add_subcommand("bench", "how fast the board runs the image, one table");
    sub->footer(kExitHelp);
    sub->add_option("image", *image, "the image to time")
        ->type_name("IMAGE")
        ->capture_default_str();
    add_count(*sub, "--runs", *runs, 1, 100,
              "runs per figure, of which the median is shown (default 3)");
    return {sub, [image, runs] { return bench(*image, *runs); }};
}

}  // namespace vboard
