// The timeline of the real image as a trace viewer reads it: valid Trace Event JSON, every
// event with the fields and types of its kind, slices nested on each track, and the I2C
// transfers, LCD bytes and SysTicks the board's own models and counters report.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "support.hpp"
#include "vboard/views/debug_info.hpp"
#include "vboard/views/profile.hpp"
#include "vboard/views/timeline.hpp"

namespace {

using nlohmann::json;

const emu::DebugInfo& debug_info() {
    static const emu::DebugInfo info = emu::read_debug_info(FIRMWARE_ELF);
    return info;
}

// The bus's own record: each transfer's START time and its bytes with their acknowledges.
struct I2cRecord : emu::Observer {
    std::vector<std::pair<sim::Cycles, std::vector<std::pair<int, bool>>>> transfers;
    bool open = false;
    void powered_up(sim::Board& b) override {
        b.i2c.on_bus_event([this](const sim::I2cBusEvent& e) {
            using K = sim::I2cBusEvent::Kind;
            if (e.kind == K::Start && !open) {
                transfers.push_back({e.time, {}});
                open = true;
            } else if (e.kind == K::Byte) {
                transfers.back().second.emplace_back(e.value, e.ack);
            } else if (e.kind == K::Stop) {
                open = false;
            }
        });
    }
    void block(std::uint32_t, std::uint32_t, sim::Cycles) override {}
    void skipped(std::span<const PassBlock>, std::uint64_t, sim::Cycles, sim::Cycles) override {}
    void exception_entry(int, sim::Cycles) override {}
    void exception_return(sim::Cycles) override {}
};

struct Traced {
    emu::BootResult result;
    std::size_t lcd_bytes = 0;
    std::size_t dropped = 0;
};

// The boot's timeline, parsed; the profile, when one is given, of the same boot.
json traced(Traced& t, I2cRecord& i2c, std::size_t limit = 10'000'000, emu::Faults faults = {},
            emu::Profile* profile = nullptr, bool fast_forward = true) {
    emu::Timeline timeline(image_test::firmware(), debug_info(), limit);
    emu::Observers both;
    both.add(&timeline);
    both.add(&i2c);
    both.add(profile);
    emu::BootOptions o;
    o.observer = both.get();
    o.faults = faults;
    o.fast_forward = fast_forward;
    o.blink_periods = 1;
    const image_test::LoggedBoot b = image_test::boot_logging_lcd(o);
    t.lcd_bytes = b.lcd_bytes;
    t.result = b.result;
    timeline.end_boot(t.result.end_time);
    if (profile != nullptr) profile->end_boot(t.result.end_time);
    t.dropped = timeline.dropped();
    return json::parse(timeline.json());
}

// Every event has what its phase needs, of the right type.
void expect_well_formed(const json& trace) {
    ASSERT_TRUE(trace.is_object());
    ASSERT_TRUE(trace["traceEvents"].is_array());
    for (const json& e : trace["traceEvents"]) {
        SCOPED_TRACE(e.dump());
        ASSERT_TRUE(e["ph"].is_string());
        const std::string ph = e["ph"];
        ASSERT_TRUE(ph == "M" || ph == "B" || ph == "E" || ph == "X" || ph == "C");
        EXPECT_TRUE(e["pid"].is_number_integer());
        EXPECT_TRUE(e["tid"].is_number_integer());
        EXPECT_TRUE(e["name"].is_string());
        if (ph == "M") {
            EXPECT_TRUE(e["args"].is_object());
            continue;
        }
        ASSERT_TRUE(e["ts"].is_number());
        EXPECT_GE(e["ts"].get<double>(), 0.0);
        if (ph == "X") {
            ASSERT_TRUE(e["dur"].is_number());
            EXPECT_GE(e["dur"].get<double>(), 0.0);
        }
        if (ph == "C") {
            ASSERT_TRUE(e["args"].is_object());
            for (const auto& [k, v] : e["args"].items()) EXPECT_TRUE(v.is_number()) << k;
        }
    }
}

// Per track: B and E pair up in time order, each E named as the B it ends (speedscope
// pairs them by name), X slices follow one another.
void expect_nested(const json& trace) {
    std::map<int, int> depth;
    std::map<int, std::vector<std::string>> open;
    std::map<int, double> last, x_end;
    for (const json& e : trace["traceEvents"]) {
        const std::string ph = e["ph"];
        if (ph == "M" || ph == "C") continue;
        const int tid = e["tid"];
        const double ts = e["ts"];
        EXPECT_GE(ts, last[tid]) << e.dump();
        last[tid] = ts;
        if (ph == "B") {
            ++depth[tid];
            open[tid].push_back(e["name"]);
        }
        if (ph == "E") {
            --depth[tid];
            ASSERT_GE(depth[tid], 0) << e.dump();
            EXPECT_EQ(e["name"], open[tid].back()) << e.dump();
            open[tid].pop_back();
        }
        if (ph == "X") {
            EXPECT_GE(ts, x_end[tid]) << e.dump();
            x_end[tid] = ts + e["dur"].get<double>();
        }
    }
    for (const auto& [tid, d] : depth) EXPECT_EQ(d, 0) << "track " << tid;
}

std::vector<json> on_track(const json& trace, int tid, const std::string& ph) {
    std::vector<json> out;
    for (const json& e : trace["traceEvents"])
        if (e["tid"] == tid && e["ph"] == ph) out.push_back(e);
    return out;
}

TEST(Timeline, OfABootIsWellFormedAndNested) {
    Traced t;
    I2cRecord i2c;
    const json trace = traced(t, i2c);
    ASSERT_EQ(t.result.end, emu::BootResult::End::Idle);
    expect_well_formed(trace);
    expect_nested(trace);
    EXPECT_EQ(t.dropped, 0u);
    EXPECT_EQ(on_track(trace, emu::Timeline::Exceptions, "B").size(), t.result.systicks);
    EXPECT_EQ(on_track(trace, emu::Timeline::Lcd, "X").size(), t.lcd_bytes);
    // main is called once, by the reset handler, and returns before the core idles.
    std::size_t mains = 0;
    for (const json& e : on_track(trace, emu::Timeline::Core, "B")) mains += e["name"] == "main";
    EXPECT_EQ(mains, 1u);
    // Power on at 0, off at the boot's end.
    const auto counters = on_track(trace, emu::Timeline::Counters, "C");
    ASSERT_GE(counters.size(), 2u);
    EXPECT_EQ(counters.back()["name"], "power");
    EXPECT_NEAR(counters.back()["ts"].get<double>(), double(t.result.end_time) / 72, 1e-5);
}

// The call stack at each slice's beginning, the core's and the exceptions' tracks as one
// ("entry;main;printf"), and how often each was begun.
std::map<std::string, std::size_t> slice_stacks(const json& trace) {
    std::map<std::string, std::size_t> out;
    std::vector<std::string> stack;
    for (const json& e : trace["traceEvents"]) {
        const int tid = e["tid"];
        if (tid != emu::Timeline::Core && tid != emu::Timeline::Exceptions) continue;
        if (e["ph"] == "B") {
            stack.push_back(e["name"]);
            std::string path;
            for (const std::string& f : stack) path += (path.empty() ? "" : ";") + f;
            ++out[path];
        } else if (e["ph"] == "E" && !stack.empty()) {
            stack.pop_back();
        }
    }
    return out;
}

// The timeline's slices are the profile's stacks: every folded stack is a stack of slices
// and every stack of slices a folded one, a function reached by a tail call included
// (putchar branches to lcd_putc). With every pass run on the core, each function has as
// many slices as the profile has calls of it; with the fast-forward, the calls in the
// passes it skipped are the profile's alone.
TEST(Timeline, HasTheProfilesStacksAndCalls) {
    for (const bool fast_forward : {true, false}) {
        SCOPED_TRACE(fast_forward ? "fast-forward" : "no skip");
        emu::Profile profile(image_test::firmware(), debug_info());
        Traced t;
        I2cRecord i2c;
        const json trace = traced(t, i2c, 10'000'000, {}, &profile, fast_forward);
        ASSERT_EQ(t.result.end, emu::BootResult::End::Idle);
        expect_nested(trace);

        std::set<std::string> folded;
        std::istringstream in(profile.folded());
        for (std::string line; std::getline(in, line);) {
            const std::string stack = line.substr(0, line.rfind(' '));
            if (stack != "(power-up)") folded.insert(stack);
        }
        const std::map<std::string, std::size_t> slices = slice_stacks(trace);
        std::set<std::string> sliced;
        for (const auto& [stack, n] : slices) sliced.insert(stack);
        EXPECT_EQ(sliced, folded);
        EXPECT_TRUE(std::any_of(sliced.begin(), sliced.end(), [](const std::string& s) {
            return s.ends_with(";putchar;lcd_putc");
        }));

        std::map<std::string, std::uint64_t> begun, calls;
        for (const auto& [stack, n] : slices) begun[stack.substr(stack.rfind(';') + 1)] += n;
        for (const emu::Profile::Row& r : profile.rows()) calls[r.name] = r.calls;
        if (!fast_forward) {
            EXPECT_EQ(begun, calls);
            continue;
        }
        for (const auto& [name, n] : calls) EXPECT_LE(begun[name], n) << name;
        for (const char* polled : {"timer_expired", "systick_get_ticks"})
            EXPECT_LT(begun[polled], calls[polled]) << polled;
        EXPECT_EQ(begun["glcd_write_data"], calls["glcd_write_data"]);
        EXPECT_EQ(begun["lcd_putc"], calls["lcd_putc"]);
    }
}

TEST(Timeline, ShowsTheI2cTransfersTheBusRecorded) {
    for (const bool nack : {false, true}) {
        SCOPED_TRACE(nack ? "NACK data" : "clean");
        emu::Faults f;
        f.nack_data = nack;
        Traced t;
        I2cRecord i2c;
        const json trace = traced(t, i2c, 10'000'000, f);
        const auto slices = on_track(trace, emu::Timeline::I2c, "X");
        ASSERT_EQ(slices.size(), i2c.transfers.size());
        ASSERT_FALSE(slices.empty());
        for (std::size_t i = 0; i < slices.size(); ++i) {
            const auto& [start, bytes] = i2c.transfers[i];
            EXPECT_NEAR(slices[i]["ts"].get<double>(), double(start) / 72, 1e-3);
            std::string want;
            for (const auto& [v, ack] : bytes) {
                char b[8];
                std::snprintf(b, sizeof b, "0x%02X", v);
                want += b;
            }
            std::string got = slices[i]["args"]["bytes"];
            std::string hex;  // the bytes alone, in order
            for (std::size_t p = got.find("0x"); p != std::string::npos; p = got.find("0x", p + 1))
                hex += got.substr(p, 4);
            EXPECT_EQ(hex, want) << got;
            // Each byte's acknowledge, A or N, as the bus saw it.
            std::size_t acks = 0, nacks = 0;
            for (const auto& [v, ack] : bytes) (ack ? acks : nacks)++;
            std::size_t a = 0, n = 0;
            for (std::size_t p = 0; p + 1 < got.size() + 1; ++p) {
                const bool word_start = p == 0 || got[p - 1] == ' ';
                const bool word_end = p + 1 == got.size() || got[p + 1] == ' ';
                if (word_start && word_end && got[p] == 'A') ++a;
                if (word_start && word_end && got[p] == 'N') ++n;
            }
            EXPECT_EQ(a, acks) << got;
            EXPECT_EQ(n, nacks) << got;
        }
    }
}

TEST(Timeline, KeepsAtMostItsLimitAndSaysSo) {
    Traced t;
    I2cRecord i2c;
    const json trace = traced(t, i2c, 1000);
    expect_well_formed(trace);
    EXPECT_GT(t.dropped, 100'000u);
    std::size_t kept = 0;
    bool said = false;
    for (const json& e : trace["traceEvents"]) {
        kept += e["ph"] != "M";
        if (e["name"] == "dropped") said = e["args"]["events"] == t.dropped;
    }
    EXPECT_EQ(kept, 1000u);
    EXPECT_TRUE(said);
}

using Shell = image_test::Output;

Shell shell(const std::string& cmd) { return image_test::shell(cmd + " 2>&1"); }

TEST(Timeline, OnTheCommandLine) {
    image_test::EepromFile file;
    const std::string run = std::string(VBOARD) + " run --no-lcd --eeprom '' ";
    const Shell o = shell(run + FIRMWARE_ELF " --trace " + file.path() + " --trace-limit 5000");
    ASSERT_EQ(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("trace: " + file.path() + " (5000 events; "), std::string::npos)
        << o.text;
    std::ifstream in(file.path());
    const json trace = json::parse(in);
    expect_well_formed(trace);
    // Refused before the board powers up, with one line: a limit without a trace, an
    // image without DWARF.
    for (const std::string& bad : {run + FIRMWARE_ELF " --trace-limit 5",
                                   run + FIRMWARE_BIN " --trace " + file.path() + ".json"}) {
        const Shell r = shell(bad);
        EXPECT_EQ(r.status, 2) << bad << "\n" << r.text;
        EXPECT_EQ(r.text.find("summary:"), std::string::npos) << r.text;
        EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 1) << r.text;
    }
}

// A line the firmware left off its pin carries nothing to the devices: `run --trace` of
// such a copy has no transfer on that bus and the other's as the good image has them.
TEST(Timeline, ShowsNoTransactionOnALineThatReachesNoPin) {
    struct Case {
        const char* fault;
        std::size_t i2c, lcd;  // 1: some, 0: none
    };
    for (const Case& c : {Case{"scl-gpio", 0, 1}, Case{"sck-gpio", 1, 0}}) {
        SCOPED_TRACE(c.fault);
        image_test::EepromFile ee, file;
        const Shell o = shell(std::string(VBOARD) + " run --no-lcd --ms 60 --eeprom " + ee.path() +
                              " " + FAULT_DIR + "/" + c.fault + ".elf --trace " + file.path());
        ASSERT_NE(o.text.find("trace: " + file.path()), std::string::npos) << o.text;
        std::ifstream in(file.path());
        const json trace = json::parse(in);
        expect_well_formed(trace);
        EXPECT_EQ(std::min<std::size_t>(on_track(trace, emu::Timeline::I2c, "X").size(), 1), c.i2c);
        EXPECT_EQ(std::min<std::size_t>(on_track(trace, emu::Timeline::Lcd, "X").size(), 1), c.lcd);
    }
}

}  // namespace
