// vboard bench: simulated time per wall second over a boot, blinking and idling, and
// what a snapshot of the board costs.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "emu/image.hpp"
#include "emu/session.hpp"
#include "emu/snapshot.hpp"
#include "tools/vboard/commands.hpp"

namespace vboard {

namespace {

int bench(const std::string& image) {
    const emu::Image img = emu::load_image(image);
    auto report = [](const char* what, const emu::BootResult& r) {
        const double sim_s = double(r.end_time) / double(sim::kCoreHz);
        std::printf("%-28s %9.3f s simulated in %7.3f s wall: ratio %6.2f, %llu instructions\n", what,
                    sim_s, r.wall_seconds, sim_s / r.wall_seconds,
                    static_cast<unsigned long long>(r.instructions));
    };
    emu::BootOptions boot;  // a fresh EEPROM, not kept
    emu::BootResult r = emu::boot(img, boot);
    report("boot to idle", r);
    // The same boot again in this process: without what the first pays once (the
    // library's code paged in, the allocator's first pages).
    report("boot to idle, second boot", emu::boot(img, boot));
    std::printf("%-28s %llu instructions, %.3f ms simulated\n", "boot instruction count",
                static_cast<unsigned long long>(r.instructions_to_idle),
                double(r.idle_time.value_or(r.end_time)) / double(sim::kCyclesPerMs));
    emu::BootOptions blink;
    blink.faults.no_eeprom = true;
    blink.stop_at_idle = false;
    blink.blink_periods = 0;
    blink.time_limit_ms = 10'000;
    report("10 s, no EEPROM (blinking)", emu::boot(img, blink));
    emu::BootOptions idle;
    idle.stop_at_idle = false;
    idle.blink_periods = 0;
    idle.time_limit_ms = 10'000;
    report("10 s, boot then idle", emu::boot(img, idle));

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
    std::printf("%-28s %zu bytes, save %.1f us, restore %.1f us\n", "snapshot", snap.bytes(),
                us(t1 - t0), us(t2 - t1));
    return kExitOk;
}

}  // namespace

Command add_bench(CLI::App& app) {
    auto image = std::make_shared<std::string>(VBOARD_DEFAULT_IMAGE);
    CLI::App* sub = app.add_subcommand("bench", "simulated time per wall second");
    sub->footer(kExitHelp);
    sub->add_option("image", *image, "the image to time")->type_name("IMAGE")->capture_default_str();
    return {sub, [image] { return bench(*image); }};
}

}  // namespace vboard
