// The command line as a newcomer meets it: `./run` from another folder, a mistyped
// command, each command's help, the picture on a narrow terminal. One table of
// invocations, each with its status and the line it must print.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

using image_test::Output;

Output shell(const std::string& cmd) {
    return image_test::shell("timeout 120 sh -c '" + cmd + "' 2>&1");
}

// The widest line, in characters as a terminal shows them (UTF-8 continuation bytes
// take no column; a terminal's carriage returns none either).
std::size_t widest_line(const std::string& text) {
    std::size_t widest = 0, now = 0;
    for (const char c : text) {
        if (c == '\n') {
            widest = std::max(widest, now);
            now = 0;
        } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++now;
        }
    }
    return std::max(widest, now);
}

// A copy of the checkout's `run` whose build step is a stand-in and whose vboard is the
// one under test: what the script does with its arguments and its folder, without a
// build inside a test.
class Checkout {
public:
    Checkout()
        : root_(fs::temp_directory_path() / ("vboard-checkout-" + std::to_string(::getpid()))) {
        fs::create_directories(root_ / "tools");
        fs::create_directories(root_ / "build/host");
        fs::copy_file(fs::path(__FILE__).parent_path().parent_path().parent_path() / "run",
                      root_ / "run");
        std::ofstream(root_ / "tools/build.sh") << "#!/bin/sh\nexit 0\n";
        fs::permissions(root_ / "tools/build.sh", fs::perms::owner_all, fs::perm_options::add);
        fs::create_symlink(VBOARD, root_ / "build/host/vboard");
        fs::create_directories(root_ / "elsewhere");
    }
    ~Checkout() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Checkout(const Checkout&) = delete;
    Checkout& operator=(const Checkout&) = delete;
    std::string root() const { return root_.string(); }

private:
    fs::path root_;
};

TEST(Newcomer, EachInvocationPrintsItsLineAndEndsWithItsStatus) {
    const Checkout repo;
    const std::string vboard = VBOARD;
    const std::string run = repo.root() + "/run";
    const std::string elsewhere = repo.root() + "/elsewhere";
    // On a terminal of `cols` columns, as a person runs it.
    const auto on_terminal = [&](int cols, const std::string& args) {
        return "script -qec \"stty cols " + std::to_string(cols) + "; " + vboard + " " + args +
               "\" /dev/null";
    };
    struct Case {
        const char* name;
        std::string command;
        int status;
        std::string line;    // a line that holds this
        std::string absent;  // nothing that holds this
        std::size_t widest_min = 0, widest_max = 1000;
        std::vector<std::string> files{};  // made by it
    };
    const Case cases[] = {
        {"a mistyped command is named", vboard + " runn", 2,
         "vboard: no command 'runn'; the commands are run, bench, serve or sweep", "subcommand"},
        {"no command at all", vboard, 2,
         "vboard: name a command: run, bench, serve or sweep (vboard --help says more)", ""},
        {"the top help points to each command's statuses", vboard + " --help", 0,
         "Each command's --help ends with its exit statuses.", "1 it ended in a"},
        {"run's help gives run's statuses", vboard + " run --help", 0,
         "blink code; 2 an input error", ""},
        {"serve's help gives its default port", vboard + " serve --help", 0,
         "listen on this port (default 8343; 0: any free one)", ""},
        {"serve's help gives its own statuses", vboard + " serve --help", 0,
         "exit status: 0 stopped by a signal, the EEPROM saved; 2 an input error", "blink code"},
        {"sweep's help says what --fresh-eeprom does there", vboard + " sweep --help", 0,
         "every point starts from an all-0xFF EEPROM, whatever the file holds (it is not read, "
         "and a sweep never writes it)",
         "replaced"},
        {"sweep's help points up to its faults", vboard + " sweep --help", 0,
         "The faults\nlisted above hold for every point.", "below hold"},
        {"serve refuses a host name that is not one", vboard + " serve --allow-host \"a b\"", 2,
         "--allow-host: takes a host name", ""},
        {"the blink code is said once",
         vboard + " run --no-lcd --eeprom \"\" --no-eeprom --periods 1", 1,
         "blink code 1: long, short; unit", "code 1: code 1"},
        {"./run serve is the serve command", run + " serve --help", 0, "serve runs one board", ""},
        {"./run without a command is run", run + " --help", 0, "run ends when the core idles", ""},
        {"./run writes where it was started",
         "cd " + elsewhere + " && " + run + " --no-lcd --eeprom e.bin --png mine.png",
         0,
         "PNG: mine.png",
         "",
         0,
         1000,
         {elsewhere + "/mine.png", elsewhere + "/e.bin"}},
        {"not a terminal: the whole picture", vboard + " run --eeprom \"\"", 0, "LCD text:", "",
         130, 130},
        {"a terminal of 80: the half picture",
         on_terminal(80, "run --eeprom " + elsewhere + "/t80.bin"), 0, "  |Reboot Count: 0 |",
         "no picture", 66, 79},
        {"a terminal of 40: the text alone",
         on_terminal(40, "run --eeprom " + elsewhere + "/t40.bin"), 0,
         "(no picture: 40 columns are too few for its 66; the text follows)", "\u2502", 0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output o = shell(c.command);
        EXPECT_EQ(o.status, c.status) << o.text;
        EXPECT_NE(o.text.find(c.line), std::string::npos) << o.text;
        if (!c.absent.empty()) EXPECT_EQ(o.text.find(c.absent), std::string::npos) << o.text;
        // The summary line is as long as it is; the picture is what must fit.
        std::string shown;
        for (std::size_t at = 0; at < o.text.size();) {
            const std::size_t end = std::min(o.text.find('\n', at), o.text.size());
            const std::string line = o.text.substr(at, end - at);
            if (line.rfind("summary:", 0) != 0) shown += line + "\n";
            at = end + 1;
        }
        EXPECT_GE(widest_line(shown), c.widest_min) << o.text;
        EXPECT_LE(widest_line(shown), c.widest_max) << o.text;
        for (const std::string& f : c.files) EXPECT_TRUE(fs::exists(f)) << f;
    }
    EXPECT_FALSE(fs::exists(repo.root() + "/mine.png")) << "nothing lands in the checkout";
}

}  // namespace
