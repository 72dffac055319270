// A campaign split into shards run by GNU parallel, each writing its --json file, merged
// back: the report the one-machine run prints, byte for byte, and its exit status; and
// merge refuses files that do not make up one campaign.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "child.hpp"
#include "support.hpp"
#include "vboard/session/eeprom-file.hpp"

namespace {

struct Output {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// caller's comparison and not here.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns a fresh directory and removes it with all it holds at the end of the scope. Hand it on by
// reference, since a copy's destructor would remove the directory too.
class Folder {
public:
    Folder() {
        std::string t = (std::filesystem::temp_directory_path() / "vboard-shard-XXXXXX").string();
        // mkdtemp writes the unique name over the X's in t itself, so t holds the finished path
        // afterwards.
        if (::mkdtemp(t.data())) path_ = t;
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A shell command line in `dir`, its standard output and error apart.
Output shell(const Folder& dir, const std::string& cmd) {
    // The redirection comes after cmd and so binds to the last command in it. The same stderr.txt
    // is overwritten by each call, which is why it is read back before returning.
    const std::string err = dir / "stderr.txt";
    const std::string line = "cd " + (dir / "") + " && " + cmd + " 2>" + err;
    const image_test::Output r = image_test::shell(line);
    return {r.status, r.text, read_file(err)};
}

std::string sweep_of(const std::string& image, const std::string& args) {
    return std::string(VBOARD) + " sweep " + image + " " + args;
}

// The run's output but its closing line of timings (and the blank line before it).
std::string report_of(const std::string& out) {
    std::string s = out;
    // Each round drops the final newline, then everything after the newline before it, which
    // removes one line. "a\n\nt\n" becomes "a\n\n" and then "a\n". With no newline left, npos + 1
    // is 0 and the string ends up empty.
    for (int i = 0; i < 2 && !s.empty(); ++i) {
        s.pop_back();
        s.erase(s.rfind('\n') + 1);
    }
    return s;
}

void store(const std::string& path, std::uint8_t count) {
    std::string bytes(256, char(0xFF));
    bytes[0] = char(count);
    std::ofstream(path, std::ios::binary) << bytes;
}

// The unsharded run sets the expected status, report and error output. The same sweep is then
// split 1, 3 and 7 ways and merged, and the result must not depend on the number of shards.
TEST(SweepShards, MergedFromGnuParallelTheyGiveTheOneMachineReport) {
    struct Case {
        const char* name;
        std::string args;
        int status;
    };
    // The last case has five points (50000 to 60000 by 2500), fewer than the seven shards of the
    // largest split, so some shards there have nothing to run and the merge has to cope with them.
    const Case cases[] = {
        {"cuts of both kinds and refused acknowledges",
         "--power-cut 20000:40000:700 --power-cut-insn 1240000:1260000:997 --nack", 0},
        {"second cuts after the first",
         "--power-cut-insn 1248500:1248700:50 --then-power-cut "
         "30000:36000:1500",
         0},
        {"boots given up: neither old nor new", "--power-cut 50000:60000:2500 --limit 20", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        store(dir / "ee.bin", 41);
        const std::string args = "--eeprom ee.bin " + c.args;
        const Output one = shell(dir, sweep_of(FIRMWARE_ELF, args));
        ASSERT_EQ(one.status, c.status) << one.out << one.err;
        for (int n : {1, 3, 7}) {
            SCOPED_TRACE(std::to_string(n) + " shards");
            // GNU parallel puts each number from seq in place of {}, so with n = 3 the jobs are
            // --shard 1/3 to 3/3, writing out-1.jsonl to out-3.jsonl. "--halt never" lets the
            // other shards finish when one exits with 1, as the last case needs. The shards' own
            // reports are thrown away, as only the merged one is compared.
            const std::string jobs = std::string(GNU_PARALLEL) + " --will-cite --halt never " +
                                     sweep_of(FIRMWARE_ELF, args) + " --shard {}/" +
                                     std::to_string(n) + " --json out-{}.jsonl ::: $(seq " +
                                     std::to_string(n) + ") >/dev/null";
            const Output ran = shell(dir, jobs);
            // GNU parallel's status: how many shards failed (a shard of no OTHER point passes).
            if (c.status == 0) ASSERT_EQ(ran.status, 0) << ran.err;
            else ASSERT_GT(ran.status, 0) << ran.err;
            std::string files;
            for (int k = 1; k <= n; ++k) files += " out-" + std::to_string(k) + ".jsonl";
            const Output merged = shell(dir, std::string(VBOARD) + " sweep merge" + files);
            EXPECT_EQ(merged.status, c.status) << merged.err;
            EXPECT_EQ(merged.out, report_of(one.out));
            EXPECT_EQ(merged.err, one.err);
            // The next split uses the same file names, so it starts without leftovers from this
            // one.
            shell(dir, "rm -f out-*.jsonl");
        }
        // The file is read, never written.
        EXPECT_EQ(read_file(dir / "ee.bin").substr(0, 1), std::string(1, char(41)));
    }
}

TEST(SweepShards, MergeRefusesWhatIsNotOneWholeCampaign) {
    Folder dir;
    store(dir / "ee.bin", 41);
    store(dir / "other.bin", 7);
    const std::string args = " --power-cut 30000:36000:1000 --shard ";
    // ASSERT_EQ returns from the function it stands in, so the lambda has to return void, and a
    // failure leaves the lambda only.
    auto run = [&](const std::string& image, const std::string& eeprom, const std::string& shard,
                   const std::string& json) {
        const Output o =
            shell(dir, sweep_of(image, "--eeprom " + eeprom + args + shard + " --json " + json));
        ASSERT_EQ(o.status, 0) << o.err;
    };
    run(FIRMWARE_ELF, "ee.bin", "1/3", "a1.jsonl");
    run(FIRMWARE_ELF, "ee.bin", "2/3", "a2.jsonl");
    run(FIRMWARE_ELF, "ee.bin", "3/3", "a3.jsonl");
    // Both strays are shard 3/3, the one that a1 and a2 leave open. The shard numbers then add up,
    // and only the comparison of campaigns can refuse them.
    run(FIRMWARE_BIN, "ee.bin", "3/3", "bin3.jsonl");    // the flashable image: word 7 differs
    run(FIRMWARE_ELF, "other.bin", "3/3", "ee3.jsonl");  // another count
    std::ofstream(dir / "garbage.jsonl") << "{\"vboard-sweep\":1}\n";
    // The second shard cut short: its last line gone.
    {
        // The closing newline goes first, so that rfind finds the end of the line before. The
        // lines kept are whole, and the refusal is therefore about a missing point, not a broken
        // line.
        std::string a2 = read_file(dir / "a2.jsonl");
        a2.pop_back();
        std::ofstream(dir / "short2.jsonl") << a2.substr(0, a2.rfind('\n') + 1);
    }
    struct Case {
        const char* files;
        const char* says;
    };
    const Case cases[] = {
        {"a1.jsonl a2.jsonl", "sweep merge: shard 3/3 missing"},
        {"a1.jsonl a3.jsonl", "sweep merge: shard 2/3 missing"},
        {"a1.jsonl a2.jsonl a3.jsonl a2.jsonl",
         "sweep merge: shard 2/3 comes twice: a2.jsonl and a2.jsonl"},
        {"a1.jsonl a2.jsonl bin3.jsonl",
         "bin3.jsonl is of another campaign than a1.jsonl: another image"},
        {"a1.jsonl a2.jsonl ee3.jsonl",
         "ee3.jsonl is of another campaign than a1.jsonl: another EEPROM"},
        {"a1.jsonl short2.jsonl a3.jsonl", "short2.jsonl (shard 2/3) lacks point "},
        {"a1.jsonl garbage.jsonl", "garbage.jsonl:1: not a line of a sweep's --json"},
        {"a1.jsonl nonexistent.jsonl", "sweep merge: cannot read nonexistent.jsonl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        const Output o = shell(dir, std::string(VBOARD) + " sweep merge " + c.files);
        // Status 2 marks a refusal, apart from the 1 of a campaign with OTHER points. Standard
        // output has to stay empty, so that no partial report can pass for a real one.
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        image_test::expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
    // The three untouched files merge, and in any order, which shows that the refusals above come
    // from what each case changed.
    const Output whole =
        shell(dir, std::string(VBOARD) + " sweep merge a3.jsonl a1.jsonl a2.jsonl");
    EXPECT_EQ(whole.status, 0) << whole.err;
}

// The inner scope holds the file open as a reader while the others try it. It has to close before
// the lock file is looked for, because the reader's destructor is what lets go of the file.
TEST(SweepShards, ShardsReadOneEepromFileSideBySideWhileABoardIsRefused) {
    Folder dir;
    store(dir / "ee.bin", 41);
    {
        // Another shard reading the file this very moment.
        const emu::EepromFile reading(dir / "ee.bin", false, true);
        const Output shard =
            shell(dir, sweep_of(FIRMWARE_ELF, "--eeprom ee.bin --power-cut 1:1:1"));
        EXPECT_EQ(shard.status, 0) << shard.err;
        const Output run =
            shell(dir, std::string(VBOARD) + " run " FIRMWARE_ELF " --no-lcd --eeprom ee.bin");
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("ee.bin is in use by another board"), std::string::npos) << run.err;
        // The refusal also holds inside one process, between two EepromFile objects.
        EXPECT_THROW(emu::EepromFile(dir / "ee.bin"), emu::EepromFileError);
    }
    // The last reader takes the lock file away.
    EXPECT_FALSE(std::filesystem::exists(dir / "ee.bin.lock"));
    EXPECT_EQ(read_file(dir / "ee.bin").substr(0, 1), std::string(1, char(41)));
}

// A sweep only reads its EEPROM file: one the user cannot write (a kept reference image,
// say) serves it, while a board, which saves at the end, is refused it. Root writes any
// file, so there the commands run as nobody.
TEST(SweepShards, AReadOnlyEepromFileServesASweepButNotABoard) {
    Folder dir;
    store(dir / "ee.bin", 41);
    // mkdtemp makes the folder for its owner alone; without this, the other user could neither
    // enter it nor create files beside ee.bin.
    std::filesystem::permissions(dir / "", std::filesystem::perms::all);
    std::filesystem::permissions(dir / "ee.bin", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    // The prefix changes the user for the command alone: the cd and the opening of stderr.txt stay
    // with the shell that runs the line.
    const std::string as =
        ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const Output sweep =
        shell(dir, as + sweep_of(FIRMWARE_ELF, "--eeprom ee.bin --power-cut 1:1:1"));
    EXPECT_EQ(sweep.status, 0) << sweep.err;
    const Output run =
        shell(dir, as + std::string(VBOARD) + " run " FIRMWARE_ELF " --no-lcd --eeprom ee.bin");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("ee.bin cannot be written"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(dir / "ee.bin").substr(0, 1), std::string(1, char(41)));
}

}  // namespace

namespace {

TEST(SweepShards, BadShardsAndOutputsAreRefusedWithOneLine) {
    Folder dir;
    store(dir / "ee.bin", 41);
    struct Case {
        std::string args;
        const char* says;
    };
    // The last case asks for 100001 first cuts with 100001 second cuts each, about ten thousand
    // million pairs, and has to be refused before any of them is run. The --json cases naming
    // ee.bin and the image guard the sweep's own inputs from being overwritten by its output.
    const Case cases[] = {
        {"--power-cut 1:1:1 --shard 0/3", "--shard: takes a whole number from 1"},
        {"--power-cut 1:1:1 --shard 4/3", "--shard: K must not exceed N, not '4/3'"},
        {"--power-cut 1:1:1 --shard 3", "--shard: takes K/N, not '3'"},
        {"--power-cut 1:1:1 --shard 1/x", "--shard: "},
        {"--power-cut-insn 5:1:1", "--power-cut-insn: FROM must not lie after TO, not '5:1:1'"},
        {"--power-cut-insn al", "--power-cut-insn: takes FROM:TO:STEP, not 'al'"},
        {"--power-cut 1:1:1 --then-power-cut 1:x:1", "--then-power-cut: takes FROM:TO:STEP"},
        {"--power-cut 1:1:1 --json nofolder/x.jsonl", "x.jsonl"},
        {"--power-cut 1:1:1 --json ee.bin", "--json: ee.bin is the EEPROM file"},
        {"--power-cut 1:1:1 --json " FIRMWARE_ELF, "is the image"},
        {"--power-cut-insn 0:100000:1 --then-power-cut-insn 0:100000:1",
         "more than 10000000 points"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Output o = shell(dir, sweep_of(FIRMWARE_ELF, "--eeprom ee.bin " + c.args));
        EXPECT_EQ(o.status, 2) << o.out;
        // A bad argument gets a single line of error, and the fragment looked for in it ties the
        // message to the option at fault.
        image_test::expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
    const Output none = shell(dir, std::string(VBOARD) + " sweep merge");
    EXPECT_EQ(none.status, 2);
    image_test::expect_one_line(none.err);
    // Byte 0 still holds 41 after all the cases, among them the one that named ee.bin as the
    // output.
    EXPECT_EQ(read_file(dir / "ee.bin").substr(0, 1), std::string(1, char(41)));
}

}  // namespace
