// The user's EEPROM file: one holder at a time whatever happens to the lock file, replaced
// only whole (even when the process dies in the middle of a save, whose leftovers go with
// the next holder), its mode and symbolic link kept, a failed save reported with the old
// file left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vboard/session/eeprom-file.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = emu::EepromFile::Bytes;

class EepromFileTest : public ::testing::Test {
protected:
    EepromFileTest() {
        std::string t = (fs::temp_directory_path() / "vboard-eeprom-XXXXXX").string();
        if (::mkdtemp(t.data())) dir = t;
        path = dir + "/ee.bin";
    }
    ~EepromFileTest() override { fs::remove_all(dir); }

    static Bytes filled(std::uint8_t v) {
        Bytes b;
        b.fill(v);
        return b;
    }
    std::string read(const std::string& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
        return out;
    }

    std::string dir, path;
};

TEST_F(EepromFileTest, OneHolderAtATime) {
    {
        emu::EepromFile a(path);
        EXPECT_EQ(a.contents(), filled(0xFF)) << "a missing file is an erased device";
        try {
            emu::EepromFile b(path, /*fresh=*/true);
            ADD_FAILURE() << "a second holder was let in";
        } catch (const emu::EepromFileError& e) {
            EXPECT_EQ(std::string(e.what()), "EEPROM file " + path + " is in use by another board");
        }
        a.save(filled(0x42));
    }
    EXPECT_EQ(names(), std::set<std::string>{"ee.bin"}) << "the lock file goes with its holder";
    // One left behind by a holder that was killed holds nobody up.
    std::ofstream(path + ".lock").put('x');
    emu::EepromFile c(path);
    EXPECT_EQ(c.contents(), filled(0x42));
}

TEST_F(EepromFileTest, SaveKeepsTheModeAndTheLink) {
    const std::string real = dir + "/real.bin";
    {
        emu::EepromFile f(real);
        f.save(filled(1));
    }
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    fs::create_symlink("real.bin", path);
    {
        emu::EepromFile f(path);
        EXPECT_EQ(f.contents(), filled(1));
        f.save(filled(2));
    }
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read(real), std::string(256, '\2'));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(EepromFileTest, AFailedSaveIsAnErrorAndLeavesWhatWasThere) {
    emu::EepromFile f(path);
    // Something else took the name meanwhile: a directory cannot be renamed over.
    ASSERT_TRUE(fs::create_directory(path));
    try {
        f.save(filled(3));
        ADD_FAILURE() << "the save was taken as done";
    } catch (const emu::EepromFileError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write EEPROM file " + path), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(names(), (std::set<std::string>{"ee.bin", "ee.bin.lock"}))
        << "no temporary file stays";
    EXPECT_EQ(f.contents(), filled(0xFF)) << "contents() is what the file holds";
}

TEST_F(EepromFileTest, KilledInTheMiddleOfSavesTheFileIsOldOrNew) {
    {
        emu::EepromFile f(path);
        f.save(filled(0));
    }
    // A process saving two contents in turn, killed at a different instant each time.
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                emu::EepromFile f(path);
                for (std::uint8_t v = 0;; v ^= 0x5A) f.save(filled(v));
            } catch (...) {
            }
            ::_exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 97 * i));
        ::kill(pid, SIGKILL);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the saver stopped by itself";
        const std::string bytes = read(path);
        ASSERT_EQ(bytes.size(), 256u);
        EXPECT_TRUE(bytes == std::string(256, '\0') || bytes == std::string(256, '\x5A'));
        // What the killed one left (its lock file, a temporary) holds the next one up in
        // nothing, and its temporary goes.
        emu::EepromFile next(path);
        EXPECT_EQ(names(), (std::set<std::string>{"ee.bin", "ee.bin.lock"}));
    }
}

TEST_F(EepromFileTest, ALockFileDeletedOrReplacedLetsNoSecondHolderIn) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "deleted");
        {
            emu::EepromFile a(path);
            a.save(filled(1));
            fs::remove(path + ".lock");
            if (replaced) std::ofstream(path + ".lock").put('x');
            for (int save = 0; save < 2; ++save) {
                try {
                    emu::EepromFile b(path);
                    ADD_FAILURE() << "a second holder was let in";
                } catch (const emu::EepromFileError& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "EEPROM file " + path + " is in use by another board");
                }
                a.save(filled(2));  // the file is a new copy now: held all the same
            }
            // One put in place of its own is not the holder's to remove as it goes.
            fs::remove(path + ".lock");
            std::ofstream(path + ".lock").put('y');
        }
        EXPECT_EQ(read(path), std::string(256, '\2'));
        EXPECT_EQ(names(), (std::set<std::string>{"ee.bin", "ee.bin.lock"}));
        {
            emu::EepromFile c(path);  // and it holds nobody up
        }
        EXPECT_EQ(names(), std::set<std::string>{"ee.bin"});
    }
}

TEST_F(EepromFileTest, WithNoFileYetTheFirstSaveTakesItFromASecondHolder) {
    // Before the first save only the lock file keeps it: deleted, a second one gets in,
    // but the file the first one puts in place is held, and the second's save is refused.
    emu::EepromFile a(path);
    fs::remove(path + ".lock");
    emu::EepromFile b(path);
    a.save(filled(1));
    try {
        b.save(filled(2));
        ADD_FAILURE() << "both saved";
    } catch (const emu::EepromFileError& e) {
        EXPECT_EQ(std::string(e.what()), "EEPROM file " + path + " is in use by another board");
    }
    a.save(filled(3));
    EXPECT_EQ(read(path), std::string(256, '\3'));
    EXPECT_EQ(names(), (std::set<std::string>{"ee.bin", "ee.bin.lock"})) << "no temporary stays";
}

TEST_F(EepromFileTest, TemporariesOfAWriterThatIsGoneAreRemoved) {
    {
        emu::EepromFile f(path);
        f.save(filled(7));
    }
    struct Case {
        const char* name;
        bool held;  // locked by a writer still alive
        bool goes;
    };
    const Case cases[] = {
        {".ee.bin.a1B2c3", false, true},  // a killed writer's: part of a save
        {".ee.bin.Zz09yY", true, false},  // a live writer's
        {".ee.bin.a1B2c", false, false},  // not a name mkostemp gives
        {".ee.bin.a1B2c3d", false, false}, {".ee.bin.a1-2c3", false, false},
        {"ee.bin.a1B2c3", false, false},   {".other.bin.a1B2c3", false, false},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        std::ofstream(dir + "/" + c.name) << std::string(100, '\x5A');
        if (!c.held) continue;
        held.push_back(::open((dir + "/" + c.name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.back(), LOCK_EX | LOCK_NB), 0);
    }
    {
        emu::EepromFile f(path);
        EXPECT_EQ(f.contents(), filled(7));
    }
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.goes) << c.name;
    for (const int fd : held) ::close(fd);
}

}  // namespace
