// vboard as a person runs it: the one-line-per-boot report, bad input refused with one
// line and status 2 before the board powers up, the EEPROM file locked and never left
// partial (two boards on it, Ctrl-C at any instant, a write that fails), and failed
// writes of its outputs reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "child.hpp"
#include "support.hpp"

namespace {

using image_test::Child;
using image_test::expect_one_line;

using image_test::Output;

// env: "NAME=value ..." set for vboard alone.
Output vboard(const std::string& args, const std::string& env = "") {
    // The line goes through a shell, so callers quote what needs it, an empty argument as ''. The
    // environment stands in front as shell assignments, and standard error joins standard output,
    // so Output::text holds both.
    return image_test::shell(env + " " + std::string(VBOARD) + " " + args + " 2>&1");
}

// The three boots happen in one vboard process on one EEPROM, so boot n has to show n - 1: the
// count must pass from each boot to the next.
TEST(Cli, BootsCountUpOneLineEach) {
    image_test::EepromFile ee;
    const Output o = vboard("run " FIRMWARE_ELF " --eeprom " + ee.path() + " --boots 3");
    EXPECT_EQ(o.status, 0) << o.text;
    for (int n : {0, 1, 2}) {
        // The space after the number belongs to the match: it fills the 16-column LCD row, and
        // without it a count of 1 would also match 10.
        EXPECT_NE(o.text.find("boot " + std::to_string(n + 1) +
                              ": Reboot Count: " + std::to_string(n) + " "),
                  std::string::npos)
            << o.text;
    }
}

TEST(Cli, ShowsTheLcdAndTheSummary) {
    image_test::EepromFile ee;
    const Output o = vboard("run " FIRMWARE_ELF " --eeprom " + ee.path());
    EXPECT_EQ(o.status, 0) << o.text;
    // 32 picture lines between the frame's top and bottom edges.
    const auto top = o.text.find("\u250C"), bottom = o.text.find("\u2514");
    ASSERT_NE(top, std::string::npos);
    ASSERT_NE(bottom, std::string::npos);
    int lines = 0;
    // Counting bytes works although the frame is drawn in UTF-8, since no byte of a multibyte
    // character equals a newline.
    for (auto i = top; i < bottom; ++i) lines += o.text[i] == '\n';
    EXPECT_EQ(lines, 33);  // the top edge's line and 32 picture lines
    EXPECT_NE(o.text.find("|Reboot Count: 0 |"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("summary: idle at"), std::string::npos) << o.text;
}

// An error that the firmware itself reports by blinking gives status 1, apart from the 3 of a core
// fault or a reached limit.
TEST(Cli, ErrorEndsWithItsBlinkCodeAndStatus1) {
    image_test::EepromFile ee;
    const Output o =
        vboard("run " FIRMWARE_ELF " --no-lcd --nack-data --periods 2 --eeprom " + ee.path());
    EXPECT_EQ(o.status, 1) << o.text;
    EXPECT_NE(o.text.find("blink code 2: short, short, short, long"), std::string::npos) << o.text;
}

TEST(Cli, RefusesABinTheBootRomWouldNotStart) {
    std::ifstream in(FIRMWARE_BIN, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_GE(bytes.size(), 32u);
    // Byte 4 is the low byte of the second vector word. Flipping one bit there changes the sum of
    // the first eight words by 16, so it is no longer zero.
    bytes[4] ^= 0x10;  // the reset vector, so the checksum no longer holds
    image_test::EepromFile ee;
    const std::string bin = ee.path() + ".bin";
    std::ofstream(bin, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    const Output o = vboard("run " + bin + " --eeprom " + ee.path());
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_NE(o.text.find("the boot ROM would not start it"), std::string::npos) << o.text;
    std::remove(bin.c_str());
}

// A flashable image running `code` (Thumb) from 0x200 out of reset, its vector checksum right.
void write_bin(const std::string& path, const std::vector<std::uint8_t>& code) {
    // The initial stack pointer, then the reset vector: 0x201 is address 0x200 with the Thumb bit
    // set. The seven words add up to 0x10002201, so the eighth becomes 0xEFFFDDFF and all eight
    // sum to 0 modulo 2^32.
    std::vector<std::uint32_t> words = {0x10002000, 0x201, 0, 0, 0, 0, 0};
    std::uint32_t sum = 0;
    for (std::uint32_t w : words) sum += w;
    words.push_back(0u - sum);
    std::vector<char> bytes(0x200, 0);
    std::memcpy(bytes.data(), words.data(), 32);
    // The buffer is exactly 0x200 bytes long at this point, so the appended code lands where the
    // reset vector points.
    bytes.insert(bytes.end(), code.begin(), code.end());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(Cli, ExitStatusesAsHelpStatesThem) {
    // This object only lends a unique path for the scratch image; the boots below are not given
    // its file.
    image_test::EepromFile ee;
    const std::string udf = ee.path() + ".udf.bin";
    write_bin(udf, {0xFE, 0xDE});  // udf #0xfe
    struct Case {
        const char* name;
        std::string args;
        int status;
    } const cases[] = {
        {"ran its --ms", FIRMWARE_ELF " --ms 10", 0},
        {"lost power as asked", FIRMWARE_ELF " --power-cut 3000", 0},
        {"--limit reached", FIRMWARE_ELF " --limit 10", 3},
        {"core fault", udf, 3},
    };
    // The first and third rows both stop after 10 ms of board time. Ending at --ms is the run that
    // was asked for and gives 0, while ending at --limit means the firmware did not finish and
    // gives 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output o = vboard("run --no-lcd --eeprom '' " + c.args);
        EXPECT_EQ(o.status, c.status) << o.text;
    }
    std::remove(udf.c_str());
}

// A scratch folder, removed with everything in it at the end of the test.
class Folder {
public:
    Folder() {
        // mkdtemp writes the chosen name over the six X's in this buffer and creates the folder in
        // the same step, so tests running at once get different ones.
        std::string t = (std::filesystem::temp_directory_path() / "vboard-cli-XXXXXX").string();
        if (::mkdtemp(t.data())) path_ = t;
    }
    // The tests declare their Folder before any Child that uses it. Destruction runs in reverse,
    // so the process is killed and reaped before its files are removed.
    ~Folder() { std::filesystem::remove_all(path_); }
    // The slash binds tighter than +, so f / "a" + "b" joins the path first and then appends to
    // it.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }
    // Gives the bare names at the top level, hidden files and subfolders included. Comparing the
    // whole set is how the tests notice a lock or a temporary file that stayed behind.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            out.insert(e.path().filename());
        return out;
    }

private:
    std::string path_;
};

// Writes n bytes of `fill`, replacing any old content. A `first` of 0 or more overwrites byte 0,
// which is where the count lives: (path, 256, 0xFF, 5) makes a full-size EEPROM holding count 5.
// With n = 0 the file is created empty.
void write_bytes(const std::string& path, std::size_t n, char fill = char(0xFF), int first = -1) {
    std::string bytes(n, fill);
    if (first >= 0 && n > 0) bytes[0] = char(first);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so the tests check the size before they
// look at byte 0.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One refused command line. The three file names are relative so that each row can run in a new
// folder, and `says` need only be part of the line that vboard prints.
struct BadInput {
    const char* name;
    std::string image;   // empty: the firmware; else a name in the folder
    std::string eeprom;  // a name in the folder
    std::string args;    // "@" stands for the folder
    std::string says;
};

std::string in_folder(std::string s, const Folder& f) {
    // The search goes on from where the path was put in, not after it, so the folder's path must
    // hold no '@' itself. "--png @/dir" turns into the option with the folder's full path.
    for (auto at = s.find('@'); at != std::string::npos; at = s.find('@', at))
        s.replace(at, 1, f.path());
    return s;
}

TEST(Cli, BadInputIsRefusedWithOneLineAndUsesUpNoCount) {
    // With several boots the output names get the boot's number, and a refusal must cover those
    // derived names too: "--boots 3 --png @/fw.elf" clashes with the image only at its second
    // name, fw-2.elf, yet has to be refused before the first boot.
    const BadInput cases[] = {
        {"ms not a number", "", "ee.bin", "--ms nan",
         "--ms: takes a number from 0 to 1e+09, not 'nan'"},
        {"ms infinite", "", "ee.bin", "--ms inf", "--ms: takes a number"},
        {"ms negative", "", "ee.bin", "--ms -1", "--ms: takes a number from 0"},
        {"ms beyond the bound", "", "ee.bin", "--ms 1e10", "not 1e10"},
        {"limit in hex", "", "ee.bin", "--limit 0x10", "--limit: takes a number"},
        {"boots zero", "", "ee.bin", "--boots 0", "--boots: takes a whole number from 1"},
        {"boots a fraction", "", "ee.bin", "--boots 1.5", "--boots: takes a whole number"},
        {"boots overflowing", "", "ee.bin", "--boots 99999999999999999999",
         "--boots: takes a whole"},
        {"periods a word", "", "ee.bin", "--periods three", "--periods: takes a whole number"},
        {"scale zero", "", "ee.bin", "--scale 0", "--scale: takes a whole number from 1 to 64"},
        {"power cut a fraction", "", "ee.bin", "--power-cut 2.5", "--power-cut: takes a whole"},
        {"slow write not a number", "", "ee.bin", "--slow-write nan",
         "--slow-write: takes a number"},
        {"unknown option", "", "ee.bin", "--bogus", "--bogus"},
        {"value missing", "", "ee.bin", "--png", "--png"},
        {"ms with limit", "", "ee.bin", "--ms 5 --limit 5", "excludes"},
        {"history without gdb", "", "ee.bin", "--history-mb 5", "--history-mb requires --gdb"},
        {"png a directory", "", "ee.bin", "--png @/dir", "PNG file @/dir is a directory"},
        {"png in no folder", "", "ee.bin", "--png @/none/x.png",
         "cannot write PNG file @/none/x.png"},
        {"vcd a device", "", "ee.bin", "--vcd /dev/null",
         "VCD file /dev/null is not a regular file"},
        {"second boot's vcd", "", "ee.bin", "--boots 2 --vcd @/none/x.vcd",
         "VCD file @/none/x-1.vcd"},
        {"eeprom a directory", "", "dir", "", "EEPROM file @/dir is a directory"},
        {"fresh eeprom a directory", "", "dir", "--fresh-eeprom",
         "EEPROM file @/dir is a directory"},
        {"eeprom short", "", "short.bin", "", "EEPROM file @/short.bin holds 255 bytes, not 256"},
        {"eeprom long", "", "long.bin", "", "holds more than 256 bytes"},
        {"eeprom empty", "", "empty.bin", "", "holds 0 bytes, not 256"},
        {"eeprom a fifo", "", "fifo", "", "EEPROM file @/fifo is not a regular file"},
        {"eeprom in no folder", "", "none/ee.bin", "", "EEPROM file @/none/ee.bin"},
        {"png empty", "", "ee.bin", "--png ''", "PNG file: an empty file name"},
        // An output or an EEPROM file that is another file of the run would lose it.
        {"png the eeprom file", "", "ee.bin", "--png @/./ee.bin",
         "PNG file @/./ee.bin is the EEPROM file"},
        {"vcd the image", "fw.elf", "ee.bin", "--vcd @/fw.elf", "VCD file @/fw.elf is the image"},
        {"a boot's png the image", "fw-2.elf", "ee.bin", "--boots 3 --png @/fw.elf",
         "PNG file @/fw-2.elf is the image"},
        {"png the eeprom's lock", "", "ee.bin", "--png @/ee.bin.lock",
         "PNG file @/ee.bin.lock is the EEPROM file's lock"},
        {"png and vcd one file", "", "ee.bin", "--png @/a.png --vcd @/dir/../a.png",
         "--png and --vcd name one file"},
        {"eeprom the image", "fw.elf", "fw.elf", "--fresh-eeprom",
         "--eeprom: @/fw.elf is the image"},
        {"image missing", "none.elf", "ee.bin", "", "@/none.elf"},
        {"image a directory", "dir", "ee.bin", "", "@/dir"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        // Four sizes around the 256 bytes of the device: exact, one short, one over and empty.
        // Only ee.bin carries a count, 5, which shows afterwards whether a refused run booted.
        write_bytes(f / "ee.bin", 256, char(0xFF), 5);
        write_bytes(f / "short.bin", 255);
        write_bytes(f / "long.bin", 257);
        write_bytes(f / "empty.bin", 0);
        std::filesystem::create_directory(f / "dir");
        // A blocking read-only open of a fifo waits for a writer, and none ever comes here, so the
        // refusal must not depend on such an open.
        ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0600), 0);
        const std::string firmware = read_file(FIRMWARE_ELF);
        // Rows that aim an output or the EEPROM at the image work on these copies, so a missing
        // refusal would damage a copy and not the firmware that the other tests use.
        for (const char* name : {"fw.elf", "fw-2.elf"})
            std::ofstream(f / name, std::ios::binary) << firmware;
        // Taken once all the files are in place, so any name added later comes from vboard.
        const auto before = f.names();

        const std::string image = c.image.empty() ? FIRMWARE_ELF : f / c.image;
        const Output o = vboard("run " + image + " --no-lcd --eeprom " + (f / c.eeprom) + " " +
                                in_folder(c.args, f));
        EXPECT_EQ(o.status, 2) << o.text;
        expect_one_line(o.text);
        EXPECT_NE(o.text.find(in_folder(c.says, f)), std::string::npos) << o.text;
        const std::string ee = read_file(f / "ee.bin");
        ASSERT_EQ(ee.size(), 256u);
        EXPECT_EQ(ee[0], 5) << "a refused run used up a count";
        EXPECT_EQ(f.names(), before) << "a refused run left a file behind";
        EXPECT_EQ(read_file(f / "fw.elf"), firmware);
    }
}

// Until `path` exists, 30 s at most.
void wait_for(const std::string& path) {
    // Gives up without an error when the time is over, so a caller that needs the file has to
    // check for it afterwards.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The first board is given 1000 s of simulated time so that it still holds the file while the
// others try. SIGTERM then ends it with 128 + 15 = 143.
TEST(Cli, SecondBoardOnOneFileIsRefusedAtOnce) {
    Folder f;
    write_bytes(f / "ee.bin", 256, char(0xFF), 9);
    Child first({"run", FIRMWARE_ELF, "--no-lcd", "--ms", "1000000", "--eeprom", f / "ee.bin"});
    // The lock is taken before the board powers up.
    wait_for(f / "ee.bin.lock");
    ASSERT_TRUE(std::filesystem::exists(f / "ee.bin.lock"));

    // A fresh EEPROM does not need the old content, but it would still replace the file under the
    // first board, so it must be refused as well.
    for (const char* extra : {"", "--fresh-eeprom"}) {
        SCOPED_TRACE(extra);
        const Output o = vboard("run " FIRMWARE_ELF " --no-lcd " + std::string(extra) +
                                " --eeprom " + (f / "ee.bin"));
        EXPECT_EQ(o.status, 2) << o.text;
        expect_one_line(o.text);
        EXPECT_NE(o.text.find("EEPROM file " + (f / "ee.bin") + " is in use by another board"),
                  std::string::npos)
            << o.text;
        EXPECT_EQ(read_file(f / "ee.bin")[0], 9);
    }
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 128 + SIGTERM) << first.text;
    const std::string ee = read_file(f / "ee.bin");
    ASSERT_EQ(ee.size(), 256u);
    // The signal may come before or after the first board's own count is written, so 9 and 10 are
    // both right. A value of 11 would mean that a refused board had counted too.
    EXPECT_TRUE(ee[0] == 9 || ee[0] == 10) << "only the first board counted: " << int(ee[0]);
    EXPECT_EQ(f.names(), std::set<std::string>{"ee.bin"}) << "the lock went with its holder";
}

TEST(Cli, ASecondBoardIsRefusedWhenTheLockFileWasDeleted) {
    Folder f;
    write_bytes(f / "ee.bin", 256, char(0xFF), 9);
    Child first({"run", FIRMWARE_ELF, "--no-lcd", "--ms", "1000000", "--eeprom", f / "ee.bin"});
    wait_for(f / "ee.bin.lock");
    // With the name gone, a second board is free to create a lock file of its own. The refusal
    // therefore has to rest on something the first board still holds, not on the lock file being
    // there.
    ASSERT_TRUE(std::filesystem::remove(f / "ee.bin.lock"));
    const Output o = vboard("run " FIRMWARE_ELF " --no-lcd --eeprom " + (f / "ee.bin"));
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_NE(o.text.find("EEPROM file " + (f / "ee.bin") + " is in use by another board"),
              std::string::npos)
        << o.text;
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 128 + SIGTERM) << first.text;
    const std::string ee = read_file(f / "ee.bin");
    ASSERT_EQ(ee.size(), 256u);
    EXPECT_TRUE(ee[0] == 9 || ee[0] == 10) << "only the first board counted: " << int(ee[0]);
    EXPECT_EQ(f.names(), std::set<std::string>{"ee.bin"});
}

// The count in the last "boot n:" line of the output, -1 when there is none.
int last_count(const std::string& text) {
    // Searching from the end finds the latest boot. The label is 10 characters long, and strtol
    // stops at the first character after the digits.
    const auto at = text.rfind("EEPROM[0]=");
    return at == std::string::npos ? -1 : int(std::strtol(text.c_str() + at + 10, nullptr, 10));
}

TEST(Cli, InterruptedAtAnyInstantTheFileHoldsTheLastCommittedCount) {
    // Boots follow each other with the count saved after each: a signal lands in a boot,
    // between two, or while the file is being replaced.
    for (int sig : {SIGINT, SIGTERM}) {
        // The delays are spread unevenly so that the signals fall at different points of the boot
        // and save cycle. Each one starts from a new folder and a count of 20.
        for (int delay_ms : {0, 3, 11, 29, 47, 83}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(delay_ms) +
                         " ms");
            Folder f;
            write_bytes(f / "ee.bin", 256, char(0xFF), 20);
            Child c({"run", FIRMWARE_ELF, "--no-lcd", "--boots", "1000", "--eeprom", f / "ee.bin"});
            // Waiting for the first report means that at least one count, 21, has been printed, so
            // last_count has a line to find.
            ASSERT_TRUE(c.read_until("boot 1:")) << c.text;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            c.signal(sig);
            ASSERT_EQ(c.wait(), 128 + sig) << c.text;
            EXPECT_NE(c.text.find("vboard: interrupted"), std::string::npos) << c.text;
            const std::string ee = read_file(f / "ee.bin");
            ASSERT_EQ(ee.size(), 256u);
            // wait() has read the output to its end, so the last line in c.text is the last one
            // printed. The cast matters once the count reaches 128, after 108 boots, where a
            // signed char would turn negative.
            EXPECT_EQ(std::uint8_t(ee[0]), last_count(c.text)) << c.text;
            EXPECT_EQ(ee.substr(1), std::string(255, char(0xFF)));
            EXPECT_EQ(f.names(), std::set<std::string>{"ee.bin"})
                << "a temporary file or the lock stayed";
        }
    }
}

TEST(Cli, InterruptedInCodeThatWaitsOnNoEvent) {
    // A loop with no SysTick and nothing else due: only the board's own steps end it.
    image_test::EepromFile ee;
    const std::string spin = ee.path() + ".spin.bin";
    // The halfwords are little-endian: 0x3001 and 0xE7FD. The branch sits at 0x202 and its offset
    // is -6 from the address plus 4, which leads back to 0x200.
    write_bin(spin, {0x01, 0x30, 0xFD, 0xE7});  // 1: adds r0, #1; b 1b
    // Child starts vboard without a shell, so the empty argument is passed as it is and needs no
    // quotes.
    Child c({"run", spin, "--no-lcd", "--eeprom", "", "--ms", "1000000000"});
    // A signal that came before the handler was installed would kill the process outright, and
    // wait() would return 256 + 2 = 258 instead of 130.
    ASSERT_TRUE(c.catches(SIGINT));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.signal(SIGINT);
    // If the signal is not noticed, wait() returns -1 after its time runs out and the test fails
    // instead of hanging; the destructor then kills the process.
    EXPECT_EQ(c.wait(10), 128 + SIGINT) << c.text;
    std::remove(spin.c_str());
}

// One write made to fail. `shell` sets up the failure around the command, and `args` picks which
// output meets it.
struct FailedWrite {
    const char* name;
    std::string args;   // "@" stands for the folder
    std::string shell;  // around the command: "%" stands for it
    std::string says;
};

TEST(Cli, AFailedWriteIsAnErrorAndLeavesTheOldFile) {
    // A file size limit of 0 fails every write to a file, even for root; the signal it
    // raises is ignored so that the write returns the error instead.
    const std::string no_room = "trap '' XFSZ; ulimit -f 0; exec % 2>&1 >/dev/null";
    // The order of the redirections matters: standard error goes to the pipe first, and only then
    // is standard output moved away, so the text read back is the error line alone. exec puts
    // vboard in the shell's place, so its status is the one returned.
    const FailedWrite cases[] = {
        {"standard output on a full device", "--eeprom @/ee.bin", "exec % 2>&1 >/dev/full",
         "cannot write standard output: No space left on device"},
        {"help on a full device", "--eeprom @/ee.bin --help", "exec % 2>&1 >/dev/full",
         "cannot write standard output: No space left on device"},
        {"EEPROM file", "--eeprom @/ee.bin", no_room, "cannot write EEPROM file @/ee.bin"},
        {"PNG file", "--eeprom '' --png @/old.png", no_room,
         "cannot write PNG file @/old.png: File too large"},
        {"VCD file", "--eeprom '' --vcd @/old.vcd", no_room,
         "cannot write VCD file @/old.vcd: File too large"},
    };
    for (const FailedWrite& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        write_bytes(f / "ee.bin", 256, char(0xFF), 30);
        write_bytes(f / "old.png", 3, 'p');
        write_bytes(f / "old.vcd", 3, 'v');
        std::string cmd = c.shell;
        cmd.replace(cmd.find('%'), 1,
                    std::string(VBOARD) + " run " FIRMWARE_ELF " --no-lcd " + in_folder(c.args, f));
        // The command is wrapped in double quotes for a second shell, so it may contain single
        // quotes, as in '' and the trap, but no double quotes.
        FILE* p = ::popen(("sh -c \"" + cmd + "\"").c_str(), "r");
        ASSERT_TRUE(p);
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        const int st = ::pclose(p);
        ASSERT_TRUE(WIFEXITED(st)) << text;
        EXPECT_EQ(WEXITSTATUS(st), 2) << text;
        expect_one_line(text);
        EXPECT_NE(text.find(in_folder(c.says, f)), std::string::npos) << text;
        // The old three bytes must survive, which rules out truncating the target before the new
        // content has been written.
        EXPECT_EQ(read_file(f / "old.png"), "ppp");
        EXPECT_EQ(read_file(f / "old.vcd"), "vvv");
        const std::string ee = read_file(f / "ee.bin");
        ASSERT_EQ(ee.size(), 256u);
        // Where standard output is what fails, the boot may already have saved its count, so 31 is
        // accepted beside 30. Any other value would mean a damaged file.
        EXPECT_TRUE(ee[0] == 30 || ee[0] == 31) << int(ee[0]);
        // The parentheses around the set keep the macro from splitting its arguments at the commas
        // inside the braces.
        EXPECT_EQ(f.names(), (std::set<std::string>{"ee.bin", "old.png", "old.vcd"}));
    }
}

// An output named by a symbolic link is written where the link points, the link kept,
// also when that file is not there yet.
TEST(Cli, AnOutputThroughALinkKeepsTheLink) {
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "the file exists" : "a new file");
        Folder f;
        if (made) write_bytes(f / "shot.png", 3, 'p');
        // The link's target is relative, so it resolves inside the folder. In the second round it
        // points at a file that does not exist yet.
        std::filesystem::create_symlink("shot.png", f / "link.png");
        const Output o = vboard("run " FIRMWARE_ELF " --no-lcd --fresh-eeprom --eeprom " +
                                (f / "ee.bin") + " --png " + (f / "link.png"));
        EXPECT_EQ(o.status, 0) << o.text;
        // Renaming a finished file over the name given would put a regular file where the link
        // was; this check catches that.
        EXPECT_TRUE(std::filesystem::is_symlink(f / "link.png"));
        // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
        EXPECT_EQ(read_file(f / "shot.png").substr(1, 3), "PNG");
    }
}

TEST(Cli, SeveralBootsWriteOneOutputFileEach) {
    Folder f;
    const Output o =
        vboard("run " FIRMWARE_ELF " --no-lcd --boots 2 --fresh-eeprom --eeprom " + (f / "ee.bin") +
               " --png " + (f / "lcd.png") + " --vcd " + (f / "bus.vcd"));
    EXPECT_EQ(o.status, 0) << o.text;
    // The boot's number goes before the extension, so lcd.png becomes lcd-1.png and lcd-2.png, and
    // no file with the plain name is made.
    EXPECT_EQ(f.names(), (std::set<std::string>{"ee.bin", "lcd-1.png", "lcd-2.png", "bus-1.vcd",
                                                "bus-2.vcd"}));
    for (const char* png : {"lcd-1.png", "lcd-2.png"})
        EXPECT_EQ(read_file(f / png).substr(1, 3), "PNG");
    // Each boot's own recording: the second boot writes a different count.
    EXPECT_NE(read_file(f / "bus-1.vcd"), read_file(f / "bus-2.vcd"));
}

TEST(Cli, SweepTablesOldAndNewAndLeavesTheFileAlone) {
    Folder f;
    write_bytes(f / "ee.bin", 256, char(0xFF), 41);
    const std::string before = read_file(f / "ee.bin");
    // The range includes both ends: (40000 - 20000) / 2000 + 1 = 11 cuts. With the 8 NACKs that
    // makes the 19 points of the last line. The stored 41 makes the new count 42, which is the
    // 0x2A byte refused at NACK 7.
    const Output o = vboard("sweep " FIRMWARE_ELF " --eeprom " + (f / "ee.bin") +
                            " --power-cut 20000:40000:2000 --nack --jobs 3");
    EXPECT_EQ(o.status, 0) << o.text;
    for (const char* line :
         {"sweep: 11 power cuts and 8 NACKs from EEPROM[0] = 41", "cut at 20000 to ", "old\n",
          "new\n", "NACK 1: 0xA0 address at ", "old, blink code 1\n", "NACK 7: 0x2A byte at ",
          "old, blink code 2\n", "outcomes:\n", "19 points in "}) {
        EXPECT_NE(o.text.find(line), std::string::npos) << line << "\n" << o.text;
    }
    EXPECT_EQ(o.text.find("OTHER"), std::string::npos) << o.text;
    EXPECT_EQ(read_file(f / "ee.bin"), before);
    EXPECT_EQ(f.names(), std::set<std::string>{"ee.bin"});
}

TEST(Cli, SweepWithAnOutcomeNeitherOldNorNewExits1) {
    Folder f;
    // Every boot is given up while the LCD still comes up.
    const Output o = vboard("sweep " FIRMWARE_ELF " --eeprom " + (f / "ee.bin") +
                            " --power-cut 50000:60000:5000 --limit 20 --every-point");
    EXPECT_EQ(o.status, 1) << o.text;
    EXPECT_NE(o.text.find("cut at 55000 us"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("OTHER (time limit)       3 #"), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("vboard: sweep: 3 of 3 points left neither the old count nor the new"),
              std::string::npos)
        << o.text;
    EXPECT_EQ(f.names(), std::set<std::string>{}) << "a sweep creates no EEPROM file";
}

TEST(Cli, SweepRefusesBadRangesWithOneLine) {
    struct Case {
        const char* args;
        const char* says;
        // Most rows leave this out and run with the environment as it is; the last three use it to
        // point TMPDIR at a place where no folder can be made.
        const char* env = "";
    };
    const Case cases[] = {
        {"--power-cut 5:1:1", "--power-cut: FROM must not lie after TO, not '5:1:1'"},
        {"--power-cut 0:10:0", "STEP must be at least 1"},
        {"--power-cut 0:10", "--power-cut: takes FROM:TO:STEP"},
        {"--power-cut 0:1.5:1", "three whole numbers"},
        {"--power-cut 0:100000000:1", "more than 10000000 points"},
        {"--nack --jobs 0", "--jobs: takes a whole number from 1"},
        {"", "nothing to sweep"},
        // A NACK sweep has as many points as a clean boot has acknowledges.
        {"--nack --no-eeprom",
         "sweep: nothing to sweep: a clean boot has no acknowledge to refuse (no device answers "
         "with --no-eeprom)"},
        {"--nack --limit 0", "no acknowledge to refuse (none came within --limit 0 ms)"},
        {"--nack --jobs 2", "sweep: no folder for temporary files in TMPDIR=/nonexistent: No such",
         "TMPDIR=/nonexistent"},
        {"--nack --jobs 2", "TMPDIR=/dev/null: Not a directory", "TMPDIR=/dev/null"},
        {"--nack --jobs 2", "sweep: cannot make a folder in /proc: ", "TMPDIR=/proc"},
    };
    // The temporary folder is checked before any worker starts, so a bad TMPDIR gives the same
    // single line and status 2 as a bad range.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.args);
        Folder f;
        const Output o =
            vboard("sweep " FIRMWARE_ELF " --eeprom " + (f / "ee.bin") + " " + c.args, c.env);
        EXPECT_EQ(o.status, 2) << o.text;
        expect_one_line(o.text);
        EXPECT_NE(o.text.find(c.says), std::string::npos) << o.text;
    }
}

TEST(Cli, SweepOfOnePointSaysSo) {
    // FROM equal to TO is one point. The output must use the singular and must bring the four
    // requested jobs down to one worker.
    const Output o = vboard("sweep " FIRMWARE_ELF " --eeprom '' --power-cut 100:100:1 --jobs 4");
    EXPECT_EQ(o.status, 0) << o.text;
    for (const char* line :
         {"sweep: 1 power cut and 0 NACKs from", "\n1 point in ", " on 1 worker: "})
        EXPECT_NE(o.text.find(line), std::string::npos) << line << "\n" << o.text;
}

TEST(Cli, SweepStopsWhenASignalReachesItAlone) {
    // Not its process group, as Ctrl-C would: the workers hear of it from the sweep.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Folder f, tmp;
        write_bytes(f / "ee.bin", 256, char(0xFF), 3);
        const std::string before = read_file(f / "ee.bin");
        // (100000 - 0) / 20 + 1 = 5001 points, enough work to be still under way when the signal
        // comes. TMPDIR points to a folder of the test's own, so the workers' folders can be
        // counted.
        Child c({"sweep", FIRMWARE_ELF, "--eeprom", f / "ee.bin", "--power-cut", "0:100000:20",
                 "--jobs", "3"},
                {"TMPDIR=" + tmp.path()});
        ASSERT_TRUE(c.read_until("sweep: 5001 power cuts")) << c.text;
        // The workers' folders are made before the workers start.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tmp.names().size() < 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(tmp.names().size(), 3u);
        // Goes to the sweep's process id alone. The exit status shows which signal came: 143, 130
        // or, for SIGHUP, 129.
        c.signal(sig);
        ASSERT_EQ(c.wait(30), 128 + sig) << c.text;
        const std::string said = "vboard: sweep interrupted after ";
        const auto at = c.text.find(said);
        ASSERT_NE(at, std::string::npos) << c.text;
        // The number in the interruption message is read back and then looked for in the closing
        // summary, so the two must agree. The newline in front of that search keeps 15 from
        // matching inside 115.
        const long done = std::strtol(c.text.c_str() + at + said.size(), nullptr, 10);
        EXPECT_LT(done, 5001) << c.text;
        EXPECT_NE(c.text.find(std::to_string(done) + " of 5001 points"), std::string::npos);
        EXPECT_NE(
            c.text.find("\n" + std::to_string(done) + (done == 1 ? " point" : " points") + " in "),
            std::string::npos)
            << c.text;
        EXPECT_EQ(tmp.names(), std::set<std::string>{}) << "a worker's folder stayed";
        EXPECT_EQ(read_file(f / "ee.bin"), before);
        EXPECT_EQ(f.names(), std::set<std::string>{"ee.bin"});
    }
}

// Whether every folder in `tmp` was made by a sweep and taken by its lock.
bool all_held(const Folder& tmp) {
    // An empty folder also gives true, so callers first check that the expected number of names is
    // there.
    for (const std::string& n : tmp.names()) {
        if (!std::filesystem::exists(tmp / n + "/.held")) return false;
    }
    return true;
}

// Reads tmp's names until `ok` holds of them, for 30 s at most.
template <class Ok>
std::set<std::string> names_once(const Folder& tmp, Ok ok) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The last names read are returned even when `ok` never held, so the caller has to check them
    // again.
    std::set<std::string> names = tmp.names();
    while (!ok(names) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        names = tmp.names();
    }
    return names;
}

TEST(Cli, ASweepRemovesTheFoldersAKilledSweepLeftAndNoLiveSweepsOnes) {
    Folder tmp;
    const std::vector<std::string> env{"TMPDIR=" + tmp.path()};
    const std::vector<std::string> long_sweep{
        "sweep", FIRMWARE_ELF, "--eeprom", "", "--power-cut-insn", "all", "--jobs", "2"};
    std::set<std::string> left;
    {
        // The inner block ends this Child, and with it anything left of its process group, before
        // the next sweep starts.
        Child killed(long_sweep, env);
        ASSERT_TRUE(killed.read_until(" power cuts and 0 NACKs")) << killed.text;
        left = names_once(tmp, [](const auto& n) { return n.size() == 2; });
        ASSERT_EQ(left.size(), 2u);
        // Each folder must be marked as held before the kill, so that what stays behind is a lock
        // whose owner died and not a folder half set up.
        ASSERT_TRUE(all_held(tmp));
        // kill -9 of the sweep and its workers: nothing of it runs to remove them.
        killed.signal_group(SIGKILL);
        // Death by a signal is reported as 256 plus its number, here 265, which sets it apart from
        // a sweep that caught the signal and exited by itself.
        ASSERT_EQ(killed.wait(30), 256 + SIGKILL) << killed.text;
    }
    EXPECT_EQ(tmp.names(), left);

    // The next sweep takes them away; its own are held for as long as it runs.
    Child live(long_sweep, env);
    ASSERT_TRUE(live.read_until(" power cuts and 0 NACKs")) << live.text;
    // Two names alone would not do, since the killed sweep left two as well. The wait ends when
    // there are exactly two and neither is an old one: the old ones are gone and the new ones
    // made.
    const std::set<std::string> own = names_once(tmp, [&](const auto& n) {
        return n.size() == 2 && std::none_of(n.begin(), n.end(), [&](const std::string& x) {
                   return left.count(x) > 0;
               });
    });
    ASSERT_EQ(own.size(), 2u) << "the killed sweep's folders stayed";
    ASSERT_TRUE(all_held(tmp));

    // A third one, short, side by side: the live sweep's folders stay, however old.
    const Output o = vboard("sweep " FIRMWARE_ELF " --eeprom '' --power-cut 0:1000:500 --jobs 2",
                            "TMPDIR=" + tmp.path());
    EXPECT_EQ(o.status, 0) << o.text;
    // Equality checks two things at once: the short sweep removed its own folders and did not
    // touch those of the live one.
    EXPECT_EQ(tmp.names(), own);

    live.signal(SIGINT);
    EXPECT_EQ(live.wait(30), 128 + SIGINT) << live.text;
    EXPECT_EQ(tmp.names(), std::set<std::string>{});
}

TEST(Cli, ASweepOnAFullTemporaryFolderSaysWhy) {
    // A small file system of its own: a tmpfs, which a user and mount namespace lets any
    // user mount, filled up first inside it.
    Folder tmp, out;
    // Tries the same mount without vboard first, since a system may forbid user namespaces; then
    // the test is skipped and not failed.
    const Output can = image_test::shell("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs " +
                                         tmp.path() + "' 2>&1");
    if (can.status != 0)
        GTEST_SKIP() << "no small file system can be mounted here (unshare -rm, tmpfs): "
                     << can.text;
    struct Case {
        const char* name;
        int fill_kb;  // of 64
        std::string args;
        int status;
        std::vector<std::string> says;  // "@" stands for tmp
    };
    const Case cases[] = {
        {"full",
         64,
         "--power-cut 0:1000:500",
         2,
         {"vboard: sweep: cannot write a file in @: No space left on device\n"}},
        // One page left: room for the check, not for a worker's coverage.
        {"filled by the workers",
         60,
         "--power-cut 0:1000:500 --jobs 1 --coverage " + (out / "cov.info"),
         4,
         {"vboard sweep: worker: cannot write @/vboard-sweep-",
          "/coverage: No space left on device\n",
          "vboard: sweep: 1 worker failed; no coverage file written\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mount is made inside the new namespace, so the fill file and the workers' folders
        // never show in the test's own view of tmp. The coverage file is aimed at `out`, which
        // lies outside the small file system, so its absence is due to the failed worker and not
        // to a lack of room there.
        const Output o = image_test::shell(
            "unshare -rm sh -c \"mount -t tmpfs -o size=64k tmpfs " + tmp.path() +
            " && { dd if=/dev/zero of=" + (tmp / "fill") + " bs=1k count=" +
            std::to_string(c.fill_kb) + " 2>/dev/null; TMPDIR=" + tmp.path() + " exec " + VBOARD +
            " sweep " FIRMWARE_ELF " --eeprom '' " + c.args + " 2>&1 >/dev/null; }\"");
        EXPECT_EQ(o.status, c.status) << o.text;
        // Status 2 is a refusal before any work, told in one line. Status 4 comes after a worker
        // has failed, and there both the worker and the sweep print a line.
        if (c.status == 2) expect_one_line(o.text);
        for (const std::string& line : c.says)
            EXPECT_NE(o.text.find(in_folder(line, tmp)), std::string::npos) << line << o.text;
        EXPECT_EQ(out.names(), std::set<std::string>{});
    }
    EXPECT_EQ(tmp.names(), std::set<std::string>{}) << "the tmpfs went with its namespace";
}

}  // namespace
