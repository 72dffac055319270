// Coverage as a developer reads it: `vboard run --coverage` on the real image, checked
// against what the firmware must have run, and read by lcov and genhtml themselves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

using image_test::Output;

// Folds stderr into the captured text, so a tool's error messages can be searched and are shown
// when a check fails.
Output shell(const std::string& cmd) { return image_test::shell(cmd + " 2>&1"); }

// A scratch folder, removed at the end of the test.
struct Scratch {
    fs::path dir;
    Scratch() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("vboard-cov-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        // Clears leftovers of an earlier process with the same pid, so a file found later was
        // written by this test.
        fs::remove_all(dir);
        // A parameterised test's name holds a slash, as in "MatchesWhatTheFirmwareRan/clean", so
        // there are two levels to create.
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return (dir / name).string(); }
};

// The tracefile's counts: FNDA by function name, DA by "file-suffix:line".
struct Tracefile {
    std::map<std::string, std::uint64_t> functions;
    std::map<std::string, std::map<int, std::uint64_t>> lines;  // by source file name

    explicit Tracefile(const std::string& path) {
        std::ifstream in(path);
        std::string line, file;
        while (std::getline(in, line)) {
            // The DA lines that follow are filed under this name until the next SF. The folder is
            // dropped, so tests can look up "main.cpp" wherever the sources were built; equal
            // names from different folders share one map.
            if (line.rfind("SF:", 0) == 0) file = fs::path(line.substr(3)).filename().string();
            if (line.rfind("FNDA:", 0) == 0) {
                const auto comma = line.find(',');
                // "FNDA:3,main" has its comma at 6, so one character from 5 gives 3 and the rest
                // is "main". Repeated names add up.
                functions[line.substr(comma + 1)] += std::stoull(line.substr(5, comma - 5));
            }
            if (line.rfind("DA:", 0) == 0) {
                const auto comma = line.find(',');
                lines[file][std::stoi(line.substr(3, comma - 3))] =
                    std::stoull(line.substr(comma + 1));
            }
        }
    }
};

// A file that can't be opened reads as an empty string, so callers must check for that themselves.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Case {
    const char* name;
    const char* args;
    // Once per boot, so 3 under --boots 3.
    std::uint64_t main_runs;
    bool main_finished;  // main ran to its end, else an error ended it half-way
    bool error_set_ran;
    bool eeprom_write_ran;
};

class CoverageOfABoot : public ::testing::TestWithParam<Case> {};

TEST_P(CoverageOfABoot, MatchesWhatTheFirmwareRan) {
    const Case& c = GetParam();
    Scratch s;
    const std::string info = s.at("boot.info");
    const Output o = shell(std::string(VBOARD) + " run " FIRMWARE_ELF " --no-lcd --eeprom '' " +
                           c.args + " --coverage " + info);
    // A boot that ends in an error exits with 1 and still has to leave a tracefile, so both codes
    // pass here.
    ASSERT_TRUE(o.status == 0 || o.status == 1) << o.text;
    const Tracefile t(info);
    EXPECT_EQ(t.functions.at("main"), c.main_runs);
    // at() throws on an absent name, so a function that never ran must still be listed, with a
    // count of 0.
    EXPECT_EQ(t.functions.at("error_set") != 0, c.error_set_ran);
    EXPECT_EQ(t.functions.at("eeprom_write") != 0, c.eeprom_write_ran);
    ASSERT_FALSE(t.lines.at("main.cpp").empty());
    for (const auto& [line, n] : t.lines.at("main.cpp")) {
        // Holds only while main.cpp is straight-line code: after three boots each listed line must
        // count 3. A loop or an untaken branch there would break this.
        if (c.main_finished) EXPECT_EQ(n, c.main_runs) << "main.cpp:" << line;
    }
    // The map is ordered by line number, so rbegin() is the last listed line, which a boot cut
    // short must not reach.
    if (!c.main_finished) EXPECT_EQ(t.lines.at("main.cpp").rbegin()->second, 0u);
    if (!c.error_set_ran) {
        // These numbers point into error.cpp and must follow it when lines there move.
        for (int line : {57, 58}) EXPECT_EQ(t.lines.at("error.cpp").at(line), 0u) << line;
    }
    // lcov and genhtml take the file as their own.
    const Output summary = shell("lcov --rc lcov_branch_coverage=1 --summary " + info);
    EXPECT_EQ(summary.status, 0) << summary.text;
    EXPECT_NE(summary.text.find("lines......:"), std::string::npos) << summary.text;
    EXPECT_NE(summary.text.find("branches...:"), std::string::npos) << summary.text;
    const Output html = shell("genhtml --branch-coverage -q " + info + " -o " + s.at("html"));
    EXPECT_EQ(html.status, 0) << html.text;
    EXPECT_TRUE(fs::exists(s.at("html/index.html")));
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. With no_eeprom the error comes before eeprom_write is entered; with nack_data both
// functions run.
INSTANTIATE_TEST_SUITE_P(
    Boots, CoverageOfABoot,
    ::testing::Values(Case{"clean", "", 1, true, false, true},
                      Case{"three_boots", "--boots 3", 3, true, false, true},
                      Case{"no_eeprom", "--no-eeprom --periods 1", 1, false, true, false},
                      Case{"nack_data", "--nack-data --periods 1", 1, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Coverage, IsTheSameWithoutTheFastForward) {
    Scratch s;
    // The empty option comes first; its skip[0] is the terminating zero, which selects fast.info.
    for (const char* skip : {"", "--no-skip"}) {
        const Output o =
            shell(std::string(VBOARD) +
                  " run " FIRMWARE_ELF " --no-lcd --eeprom '' --no-eeprom --periods 1 " + skip +
                  " --coverage " + s.at(skip[0] ? "slow.info" : "fast.info"));
        ASSERT_EQ(o.status, 1) << o.text;
    }
    const std::string fast = read(s.at("fast.info"));
    // Two missing files would compare equal below, so one must be shown to have content.
    EXPECT_FALSE(fast.empty());
    EXPECT_EQ(fast, read(s.at("slow.info")));
}

// One file for a whole NACK campaign, from every worker: it holds every line that a boot
// under either error code runs on its own, and lcov reads it.
TEST(Coverage, OfASweepHoldsWhatEachFaultReached) {
    Scratch s;
    const std::string run = std::string(VBOARD) + " run " FIRMWARE_ELF " --no-lcd --eeprom '' ";
    for (const char* fault : {"no-eeprom", "nack-data"}) {
        const Output o = shell(run + "--periods 1 --" + fault + " --coverage " +
                               s.at(std::string(fault) + ".info"));
        ASSERT_EQ(o.status, 1) << o.text;
    }
    const Output o = shell(std::string(VBOARD) +
                           " sweep " FIRMWARE_ELF " --eeprom '' --nack --jobs 3 --coverage " +
                           s.at("sweep.info"));
    // The sweep exits with 0 although the same faults make a single run exit with 1.
    ASSERT_EQ(o.status, 0) << o.text;
    EXPECT_NE(o.text.find("coverage: " + s.at("sweep.info")), std::string::npos) << o.text;
    const Tracefile sweep(s.at("sweep.info"));
    EXPECT_GT(sweep.functions.at("error_set"), 0u);
    EXPECT_GT(sweep.functions.at("eeprom_write"), 0u);  // the clean boot's points write
    for (const char* fault : {"no-eeprom", "nack-data"}) {
        const Tracefile one(s.at(std::string(fault) + ".info"));
        for (const auto& [file, lines] : one.lines) {
            for (const auto& [line, n] : lines) {
                // Only reached lines are compared, and only for being above 0, because the sweep
                // adds up many boots and its counts differ from a single run's.
                if (n > 0)
                    EXPECT_GT(sweep.lines.at(file).at(line), 0u)
                        << fault << " " << file << ":" << line;
            }
        }
    }
    const Output summary = shell("lcov --summary " + s.at("sweep.info"));
    EXPECT_EQ(summary.status, 0) << summary.text;
}

TEST(Coverage, OfAnImageWithoutDwarfIsRefusedBeforeTheBoot) {
    Scratch s;
    const Output o =
        shell(std::string(VBOARD) + " run " FIRMWARE_BIN " --no-lcd --eeprom '' --coverage " +
              s.at("boot.info"));
    // Distinct from the 0 and 1 of a run that booted.
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_NE(o.text.find("--coverage: "), std::string::npos) << o.text;
    // Neither a summary nor a tracefile may appear, which shows that the refusal came first.
    EXPECT_EQ(o.text.find("summary:"), std::string::npos) << o.text;
    EXPECT_FALSE(fs::exists(s.at("boot.info")));
}

}  // namespace
