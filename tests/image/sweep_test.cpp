// Fault campaigns on the real image: a power cut anywhere in a boot leaves the old count
// or the new one, a refused acknowledge ends in its blink code or is polled past, and the
// worker processes give what one process would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support.hpp"
#include "vboard/session/sweep.hpp"

namespace {

using emu::SweepOutcome;
using emu::SweepPoint;
using Kind = SweepOutcome::Kind;

// The count in EEPROM byte 0 before most boots here. A clean boot writes kStored + 1 = 42, and
// neither value is the 0xFF fill, so byte 0 stands out from the rest of the array.
constexpr std::uint8_t kStored = 41;

// Fields not set here keep their defaults, so a test that needs another time limit changes the
// returned copy.
emu::SweepConfig config_with(std::uint8_t count) {
    emu::SweepConfig c;
    c.before.fill(0xFF);
    c.before[0] = count;
    c.before[9] = 0x5A;  // a byte the firmware must leave alone
    return c;
}

// The function's static runs the survey once, at the first call, and later tests in the same
// process reuse it. Its times come from a boot with kStored in byte 0.
const emu::BootSurvey& clean_survey() {
    static const emu::BootSurvey s = emu::survey(image_test::firmware(), config_with(kStored));
    return s;
}

// Division rounds down, so the result can lie just under 1 us before c. The margins the tests add
// around such times must be wider than that.
std::uint64_t us_of(sim::Cycles c) { return c / sim::kCyclesPerUs; }

TEST(Sweep, SurveySeesEveryAcknowledgeOfTheBootInOrder) {
    const emu::BootSurvey& s = clean_survey();
    // Poll, random read of byte 0, poll, byte write of byte 0.
    const std::vector<std::pair<std::uint8_t, bool>> expected = {
        {0xA0, true}, {0xA0, true}, {0x00, false}, {0xA1, true},
        {0xA0, true}, {0xA0, true}, {0x00, false}, {kStored + 1, false}};
    // The loop indexes acks by the size of expected, so a wrong count has to stop the test here.
    ASSERT_EQ(s.acks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.acks[i].value, expected[i].first);
        EXPECT_EQ(s.acks[i].address, expected[i].second);
        if (i > 0) {
            // Strictly later: two acknowledges at the same instant would fail too.
            EXPECT_GT(s.acks[i].time, s.acks[i - 1].time);
        }
    }
    // These optionals are dereferenced below, so an absent one must end the test first.
    ASSERT_TRUE(s.idle && s.write_start && s.write_end);
    EXPECT_LT(s.acks.back().time, *s.write_end);
    // The write transaction begins between the second poll and its own address.
    EXPECT_GT(*s.write_start, s.acks[4].time);
    // Acknowledge 4 is the second poll's and 5 is the write's own address, so the start has to
    // fall in the gap between them.
    EXPECT_LT(*s.write_start, s.acks[5].time);
}

// Outcome i belongs to acknowledge i of the survey. Points 0 and 4 refuse the polls, so the boot
// goes on and the count moves. Point 3 refuses 0xA1, the read address, and gives code 1. Point 7
// refuses the data byte and gives code 2 with the old count kept.
TEST(Sweep, ANackAtEachPhaseIsPolledPastOrEndsInItsBlinkCode) {
    const emu::SweepConfig c = config_with(kStored);
    const std::vector<SweepPoint> points = emu::nack_points(clean_survey());
    const emu::SweepReport r = emu::sweep(image_test::firmware(), c, points);
    // A refused poll is tried again; a refused address is code 1, a refused word
    // address or data byte code 2, and nothing is written.
    struct Expect {
        Kind kind;
        // -1 means no blink code. The sign also picks the expected end below: negative for Idle,
        // otherwise Blinking.
        int code;
    };
    const Expect expected[] = {{Kind::New, -1}, {Kind::Old, 1}, {Kind::Old, 2}, {Kind::Old, 1},
                               {Kind::New, -1}, {Kind::Old, 1}, {Kind::Old, 2}, {Kind::Old, 2}};
    ASSERT_EQ(r.outcomes.size(), std::size(expected));
    for (std::size_t i = 0; i < r.outcomes.size(); ++i) {
        SCOPED_TRACE("NACK " + std::to_string(i) + ": " + r.outcomes[i].describe());
        EXPECT_EQ(r.outcomes[i].kind, expected[i].kind);
        EXPECT_EQ(r.outcomes[i].blink_code, expected[i].code);
        EXPECT_EQ(r.outcomes[i].end, expected[i].code < 0 ? emu::BootResult::End::Idle
                                                          : emu::BootResult::End::Blinking);
        EXPECT_EQ(r.outcomes[i].model_flags, 0);
    }
}

// Cuts at every point given; the outcomes must be old up to one instant, new after.
void expect_old_then_new(const std::vector<SweepPoint>& points, const emu::SweepReport& r,
                         sim::Cycles commit) {
    // The ASSERTs here return from this helper only. The calling test still goes on to the checks
    // that follow its call.
    ASSERT_EQ(r.outcomes.size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const SweepOutcome& o = r.outcomes[i];
        SCOPED_TRACE("cut at " + std::to_string(points[i].at) + " us: " + o.describe());
        ASSERT_FALSE(o.lost);
        EXPECT_EQ(o.end, emu::BootResult::End::PowerCut);
        EXPECT_FALSE(o.rest_changed);
        EXPECT_EQ(o.model_flags, 0);
        // Points are in microseconds and commit is in cycles, so the cut is converted before the
        // two are compared.
        const sim::Cycles at = points[i].at * sim::kCyclesPerUs;
        // A cut exactly at commit counts as new. With a commit at 100.5 us, a cut at 100 us must
        // leave the old count and one at 101 us the new.
        EXPECT_EQ(o.kind, at < commit ? Kind::Old : Kind::New) << "commit at " << commit;
    }
}

TEST(Sweep, CoarseCutsAcrossTheWholeBootLeaveOldOrNew) {
    const emu::BootSurvey& s = clean_survey();
    // The 5000 us margin is wider than the 997 us step. The last cut is at most 996 us short of
    // end_us, so it still falls about 4 ms after both the idle and the write's end, which the
    // check of the last outcome relies on.
    const std::uint64_t end_us = us_of(std::max(*s.idle, *s.write_end)) + 5000;
    std::string why;
    // The range reads first:last:step in microseconds. With a step of 997 each cut falls 3 us
    // earlier within its millisecond than the one before, so the cuts do not keep one phase
    // against a 1 ms rhythm.
    const auto points = emu::parse_power_cuts("0:" + std::to_string(end_us) + ":997", why);
    ASSERT_TRUE(points) << why;
    const emu::SweepReport r = emu::sweep(image_test::firmware(), config_with(kStored), *points);
    // The helper wants PowerCut as the end of every point, including the cuts that come after the
    // boot went idle.
    expect_old_then_new(*points, r, *s.write_end);
    EXPECT_EQ(r.outcomes.front().count, kStored);
    EXPECT_EQ(r.outcomes.back().count, kStored + 1);
}

TEST(Sweep, FineCutsAcrossTheEepromWriteChangeOnlyAtTheCycleEnd) {
    const emu::BootSurvey& s = clean_survey();
    // 100 us are added on each side and the step is 10 us, so the last old outcome and the first
    // new one are at most 10 us apart. Rounding down in us_of costs less than 1 us of the margin.
    const std::string spec = std::to_string(us_of(*s.write_start) - 100) + ":" +
                             std::to_string(us_of(*s.write_end) + 100) + ":10";
    std::string why;
    const auto points = emu::parse_power_cuts(spec, why);
    ASSERT_TRUE(points) << why;
    const emu::SweepReport r = emu::sweep(image_test::firmware(), config_with(kStored), *points);
    expect_old_then_new(*points, r, *s.write_end);
    // 255 moves on to 0 just the same.
    const emu::SweepReport wrap =
        emu::sweep(image_test::firmware(), config_with(255), {points->front(), points->back()});
    // The first cut comes about 100 us before the write starts, so byte 0 still holds 255.
    EXPECT_EQ(wrap.outcomes[0].describe(), "old");
    EXPECT_EQ(wrap.outcomes[1].describe(), "new");
    // 255 + 1 wraps to 0 in a byte, and that must count as new, not as a change of some other
    // kind.
    EXPECT_EQ(wrap.outcomes[1].count, 0);
}

TEST(Sweep, WorkersGiveWhatOneProcessGives) {
    const emu::SweepConfig c = config_with(7);
    std::string why;
    // 60000 to 90000 in steps of 2500 gives 13 cuts. The refused acknowledges are added after
    // them, so both kinds of point go through the workers.
    auto points = *emu::parse_power_cuts("60000:90000:2500", why);
    for (const SweepPoint& p : emu::nack_points(clean_survey())) points.push_back(p);
    const emu::SweepReport one = emu::sweep(image_test::firmware(), c, points, 1);
    const emu::SweepReport four = emu::sweep(image_test::firmware(), c, points, 4);
    EXPECT_EQ(one.workers, 1);
    EXPECT_EQ(four.workers, 4);
    // The vectors are compared in order: each outcome must be at its own point's index, whichever
    // worker ran it.
    EXPECT_TRUE(one.outcomes == four.outcomes);
    const image_test::EepromFile file;
    // One runner in this process takes several points in a row, so nothing a point leaves behind
    // may change the next.
    emu::SweepRunner here(image_test::firmware(), c, file.path());
    // Every fifth point is enough to meet both kinds: indexes 0, 5 and 10 are cuts, 15 and 20
    // refused acknowledges.
    for (std::size_t i = 0; i < points.size(); i += 5) {
        EXPECT_EQ(here.run_point(points[i]), one.outcomes[i]) << i;
    }
}

TEST(Sweep, ABootThatDoesNotEndIsNeitherOldNorNew) {
    emu::SweepConfig c = config_with(7);
    // The limit of 20 ms comes before the cut at 50 ms, so the boot is stopped by the limit and
    // the cut is never reached.
    c.boot.time_limit_ms = 20;  // the LCD is still coming up
    const emu::SweepReport r =
        emu::sweep(image_test::firmware(), c, {{SweepPoint::Kind::PowerCut, 50'000}}, 2);
    // Two workers are asked for, but with a single point only one is used.
    ASSERT_EQ(r.workers, 1);
    EXPECT_EQ(r.outcomes[0].kind, Kind::Other);
    EXPECT_EQ(r.outcomes[0].describe(), "OTHER (time limit)");
    // The spaces are part of the match, so a change of the histogram's column width fails here.
    EXPECT_NE(emu::sweep_histogram(r).find("OTHER (time limit)       1 #"), std::string::npos)
        << emu::sweep_histogram(r);
}

TEST(Sweep, ClassifiesByTheWholeArray) {
    using End = emu::BootResult::End;
    emu::EepromBytes before;
    before.fill(0xFF);
    before[0] = 9;
    // Starts from a fresh copy of before each time, so a case differs from it in byte i alone.
    auto with = [&](std::size_t i, std::uint8_t v) {
        emu::EepromBytes b = before;
        b[i] = v;
        return b;
    };
    // The kind depends on the array and the end together. Old needs every byte unchanged, New
    // needs byte 0 one higher, with 255 going to 0, and nothing else changed. Fault and TimeLimit
    // give Other even when the bytes alone would pass.
    struct Case {
        const char* name;
        emu::EepromBytes before, after;
        End end;
        Kind kind;
    };
    emu::EepromBytes at255 = with(0, 255);
    const Case cases[] = {
        {"unchanged", before, before, End::PowerCut, Kind::Old},
        {"moved on", before, with(0, 10), End::Idle, Kind::New},
        {"255 to 0", at255, with(0, 0), End::Idle, Kind::New},
        {"moved back", before, with(0, 8), End::PowerCut, Kind::Other},
        {"moved by two", before, with(0, 11), End::PowerCut, Kind::Other},
        {"another byte", before, with(200, 0), End::PowerCut, Kind::Other},
        {"new and another byte", before,
         [&] {
             auto b = with(0, 10);
             b[1] = 0;
             return b;
         }(),
         End::Idle, Kind::Other},
        {"core fault", before, before, End::Fault, Kind::Other},
        {"never ended", before, with(0, 10), End::TimeLimit, Kind::Other},
        {"blinking, unchanged", before, before, End::Blinking, Kind::Old},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(emu::classify(c.before, c.after, c.end), c.kind) << c.name;
    }
}

TEST(Sweep, PowerCutRanges) {
    struct Case {
        const char* spec;
        std::vector<std::uint64_t> at;  // empty: refused
    };
    // The last value is included only if a step lands on it: 0:11:5 stops at 10, and 3:4:100 gives
    // just 3. 18446744073709551615 is the largest 64-bit value, so it parses as a number and is
    // refused for the size of the range.
    const Case cases[] = {
        {"0:10:5", {0, 5, 10}},
        {"0:11:5", {0, 5, 10}},
        {"7:7:1", {7}},
        {"3:4:100", {3}},
        {"10:0:1", {}},
        {"0:10:0", {}},
        {"0:10", {}},
        {"0:10:1:1", {}},
        {"-1:10:1", {}},
        {"0:1e3:1", {}},
        {" 0:10:1", {}},
        {"0::1", {}},
        {"0:99999999999999999999:1", {}},
        {"0:18446744073709551615:1", {}},
        {"0:100000000:1", {}},  // a hundred million points
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        std::string why;
        const auto points = emu::parse_power_cuts(c.spec, why);
        // A refusal must also give its reason. The continue then keeps the empty result from being
        // dereferenced.
        if (c.at.empty()) {
            EXPECT_FALSE(points);
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(points) << why;
        std::vector<std::uint64_t> at;
        for (const SweepPoint& p : *points) {
            EXPECT_EQ(p.kind, SweepPoint::Kind::PowerCut);
            at.push_back(p.at);
        }
        EXPECT_EQ(at, c.at);
    }
}

TEST(Sweep, WithNoFolderForItsWorkersItThrowsBeforeAnyStarts) {
    const char* old = std::getenv("TMPDIR");
    // Copied before the first setenv, which may invalidate the pointer getenv returned. After
    // that, old is only tested for null.
    const std::string saved = old ? old : "";
    const pid_t self = ::getpid();
    // The first folder does not exist; the second exists, but no folder can be made in it.
    for (const char* tmp : {"/nonexistent", "/proc"}) {
        SCOPED_TRACE(tmp);
        ::setenv("TMPDIR", tmp, 1);
        EXPECT_THROW(
            emu::sweep(image_test::firmware(), config_with(7),
                       {{SweepPoint::Kind::PowerCut, 1000}, {SweepPoint::Kind::PowerCut, 2000}}, 2),
            std::exception);
        // A worker whose error came back this way would be running this test too.
        ASSERT_EQ(::getpid(), self);
    }
    // A variable that was unset is unset again, since setting it to an empty string would not be
    // the same.
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
}

TEST(Sweep, OnlyTheFoldersOfSweepsThatAreGoneAreRemoved) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the six X in place, so it needs a writable string and leaves the real path
    // in made.
    std::string made = (fs::temp_directory_path() / "vboard-leftovers-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(made.data()));
    const std::string tmp = made;
    // A folder goes only if its name fits the pattern, it is marked and no one holds it. Each case
    // that stays breaks one of these rules.
    struct Case {
        const char* name;
        bool marked;  // its sweep took its lock
        bool held;    // by a process still alive
        bool goes;
    };
    const Case cases[] = {
        {"vboard-sweep-a1B2c3", true, false, true},    // a killed sweep's
        {"vboard-sweep-Zz09yY", true, true, false},    // a live sweep's
        {"vboard-sweep-q1w2e3", false, false, false},  // one being made
        {"vboard-sweep-a1B2c", true, false, false},    // not a name mkdtemp gives
        {"vboard-sweep-a1B2c3d", true, false, false}, {"vboard-sweep-a1-2c3", true, false, false},
        {"vboard-cli-a1B2c3", true, false, false},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        const std::string dir = tmp + "/" + c.name;
        ASSERT_TRUE(fs::create_directory(dir));
        // With a file inside, the folder cannot go by a plain rmdir; its contents have to be
        // removed too.
        std::ofstream(dir + "/eeprom.bin") << std::string(256, '\xFF');
        if (c.marked) std::ofstream(dir + "/.held").flush();
        if (!c.held) continue;
        // The lock is taken on the folder itself, not on .held. flock ties it to this open
        // descriptor, so it also stands against another open of the folder in the same process,
        // and the descriptor must stay open until the removal is done.
        held.push_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
    }
    // Neither a file of the name nor a link to a gone sweep's folder is followed.
    std::ofstream(tmp + "/vboard-sweep-f1l3e5") << "x";
    ASSERT_TRUE(fs::create_directory(tmp + "/elsewhere"));
    // Marked and not locked, so this folder would look like a gone sweep's to code that followed
    // the link.
    std::ofstream(tmp + "/elsewhere/.held").flush();
    fs::create_directory_symlink("elsewhere", tmp + "/vboard-sweep-l1nk00");

    emu::remove_gone_sweep_folders(tmp);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp + "/" + c.name), !c.goes) << c.name;
    EXPECT_TRUE(fs::exists(tmp + "/vboard-sweep-f1l3e5"));
    EXPECT_TRUE(fs::exists(tmp + "/elsewhere/.held"));
    EXPECT_TRUE(fs::is_symlink(tmp + "/vboard-sweep-l1nk00"));
    // Closed only after the checks, since closing releases the locks.
    for (const int fd : held) ::close(fd);
    fs::remove_all(tmp);
}

}  // namespace
