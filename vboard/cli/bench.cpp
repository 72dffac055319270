// vboard bench: one table of how fast the virtual board runs the image, with fast-forward
// and without it side by side, and what the firmware itself costs: its flash and RAM, the
// instructions of a boot and of each byte it sends to the LCD, what a snapshot of the
// board costs, what GDB's history holds and what one saves a fault sweep. On a noisy
// machine every figure but the last two is the median of several runs. Then the engines
// side by side: the same two loops on the board, on bare Unicorn and on QEMU, and a whole
// `vboard run` process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare/loops.hpp"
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

// Runs argv with its output to `out` (or nowhere) and returns its wall seconds, or a
// negative number when it could not start, failed or outlived `limit`.
double timed_process(const std::vector<std::string>& argv, const std::string& out = "",
                     std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int e = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (e != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - t0 > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

std::optional<std::string> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string f = dirs.substr(at, colon - at) + "/" + name;
        if (colon > at && ::access(f.c_str(), X_OK) == 0) return f;
        at = colon + 1;
    }
    return std::nullopt;
}

// About 32 M instructions of each loop.
std::uint32_t passes_of(bench::Loop l) { return 32'000'000 / bench::loop_length(l); }

// The board on a loop, every instruction run: the seconds of the boot, or negative when
// it did not end where the loop ends.
double board_loop(bench::Loop l, std::uint32_t passes) {
    emu::Image img;
    img.flash.assign(emu::kFlashSize, 0xFF);
    const auto code = bench::loop_image(l, passes, emu::kSramBase, false);
    std::copy(code.begin(), code.end(), img.flash.begin());
    emu::BootOptions o;
    o.fast_forward = false;  // the engines compared, not the skipping of waits
    o.blink_periods = 0;
    o.time_limit_ms = 1e9;
    const emu::BootResult r = emu::boot(img, o);
    const bool whole = r.end == emu::BootResult::End::Idle && r.parked_pc == bench::loop_end(l) &&
                       r.instructions_to_idle == 2 + std::uint64_t(passes) * bench::loop_length(l);
    return whole ? r.wall_seconds : -1;
}

double bare_loop(const std::string& out, bench::Loop l, std::uint32_t passes) {
    if (timed_process({VBOARD_BARE_UNICORN, bench::loop_name(l), std::to_string(passes)}, out) <
        0) {
        return -1;
    }
    std::ifstream f(out);
    double s = -1;
    f >> s;
    return s;
}

// QEMU's whole process less the same process on few passes, so that its start falls out,
// scaled to `passes`. Its compute-bound loop runs eight times as many passes, or the
// difference would be of a few milliseconds.
double qemu_loop(const std::string& qemu, const std::string& dir, bench::Loop l,
                 std::uint32_t passes) {
    auto once = [&](std::uint32_t n) {
        const std::string file = dir + "/" + bench::loop_name(l) + "-" + std::to_string(n) + ".bin";
        if (!std::filesystem::exists(file)) {
            const auto img = bench::loop_image(l, n, 0x20000000, true);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
        }
        return timed_process({qemu, "-M", "lm3s6965evb", "-display", "none", "-monitor", "none",
                              "-serial", "none", "-semihosting-config", "enable=on,target=native",
                              "-kernel", file});
    };
    const std::uint32_t many = l == bench::Loop::Compute ? passes * 8 : passes, few = passes / 32;
    const double all = once(many), start = once(few);
    return all < 0 || start < 0 ? -1 : (all - start) * double(passes) / double(many - few);
}

// The same loops on the board, on bare Unicorn and on QEMU, interleaved run by run, and a
// whole `vboard run --no-lcd` from process start to exit; each the minimum of the runs,
// the least disturbed by the machine's other work.
void print_engines(const emu::Image& img, int runs) {
    const auto qemu = on_path("qemu-system-arm");
    char dir_template[] = "/tmp/vboard-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
        std::printf("engines: no folder for the comparison in /tmp\n");
        return;
    }
    const std::string bare_out = std::string(dir) + "/bare.txt";
    const std::string eeprom = std::string(dir) + "/eeprom.bin";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string vboard = n > 0 ? std::string(self, std::size_t(n)) : "";
    const bench::Loop loops[] = {bench::Loop::Mmio, bench::Loop::Compute};
    constexpr double kNone = 1e9;
    double board[2] = {kNone, kNone}, bare[2] = {kNone, kNone}, emu_q[2] = {kNone, kNone};
    double cold = kNone;
    auto keep = [](double& best, double s) {
        if (s >= 0) best = std::min(best, s);
    };
    for (int r = 0; r < std::max(runs, 3); ++r) {
        for (int i = 0; i < 2; ++i) {
            const std::uint32_t p = passes_of(loops[i]);
            keep(board[i], board_loop(loops[i], p));
            keep(bare[i], bare_loop(bare_out, loops[i], p));
            if (qemu) keep(emu_q[i], qemu_loop(*qemu, dir, loops[i], p));
        }
        std::filesystem::remove(eeprom);
        if (!vboard.empty()) {
            keep(cold, timed_process({vboard, "run", "--no-lcd", "--eeprom", eeprom, img.path}));
        }
    }
    std::filesystem::remove_all(dir);

    std::printf(
        "engines side by side, minimum of %d interleaved runs; ratio = their time / the "
        "board's\n",
        std::max(runs, 3));
    std::printf("%-40s %18s %18s %18s\n", "about 32 M instructions", "board", "bare Unicorn",
                qemu ? "QEMU lm3s6965evb" : "QEMU (not installed)");
    const char* what[] = {"MMIO-bound (2 SysTick reads in 8)", "compute-bound (SRAM str+ldr in 9)"};
    auto cell = [](double other, double mine) {
        char b[32] = "-";
        if (other < kNone && mine < kNone) std::snprintf(b, sizeof b, "%.2fx", other / mine);
        return std::string(b);
    };
    for (int i = 0; i < 2; ++i) {
        char own[32] = "failed";
        if (board[i] < kNone) {
            std::snprintf(own, sizeof own, "%.0f M/s", 32.0 / board[i]);
        }
        std::printf("%-40s %18s %18s %18s\n", what[i], own, cell(bare[i], board[i]).c_str(),
                    cell(emu_q[i], board[i]).c_str());
    }
    const emu::BootResult r = emu::boot(img, emu::BootOptions{});
    const double simulated = seconds(r.idle_time.value_or(r.end_time));
    if (cold < kNone) {
        std::printf("%-40s %.2f x real time (%.1f ms for %.3f ms)\n",
                    "vboard run --no-lcd, a whole process", simulated / cold, cold * 1e3,
                    simulated * 1e3);
    } else {
        std::printf("%-40s failed\n", "vboard run --no-lcd, a whole process");
    }
}

int bench(const std::string& image, int runs, bool engines_only) {
    const emu::Image img = emu::load_image(image);
    if (engines_only) {
        print_engines(img, runs);
        return kExitOk;
    }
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

    print_engines(img, runs);
    std::fflush(stdout);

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
    auto engines = std::make_shared<bool>(false);
    CLI::App* sub = app.add_subcommand("bench", "how fast the board runs the image, one table");
    sub->footer(kExitHelp);
    sub->add_option("image", *image, "the image to time")
        ->type_name("IMAGE")
        ->capture_default_str();
    add_count(*sub, "--runs", *runs, 1, 100,
              "runs per figure, of which the median is shown (default 3)");
    sub->add_flag("--engines", *engines,
                  "only the board beside bare Unicorn and QEMU, and a whole run's process");
    return {sub, [image, runs, engines] { return bench(*image, *runs, *engines); }};
}

}  // namespace vboard
