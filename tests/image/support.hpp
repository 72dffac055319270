// Shared by the image tests: the firmware images and scratch EEPROM files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board.hpp"
#include "vboard/core/image.hpp"
#include "vboard/session/session.hpp"

namespace image_test {

// What a shell command wrote to its standard output, and its exit status (-1 when it could
// not start or did not exit by itself). The command says where its standard error goes.
struct Output {
    int status = -1;
    std::string text;
};

inline Output shell(const std::string& command) {
    Output out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    const int st = ::pclose(p);
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline const emu::Image& firmware() {
    static const emu::Image img = [] {
        if (!std::filesystem::exists(FIRMWARE_ELF)) {
            ADD_FAILURE() << FIRMWARE_ELF << " is missing: build the arm preset first";
            return emu::Image{};
        }
        return emu::load_image(FIRMWARE_ELF);
    }();
    return img;
}

// A scratch EEPROM file, removed at the end of the test.
class EepromFile {
public:
    EepromFile() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        static int serial = 0;
        std::string name = "vboard-" + std::string(info->test_suite_name()) + "-" + info->name() +
                           "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) +
                           ".bin";
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = (std::filesystem::temp_directory_path() / name).string();
        std::filesystem::remove(path_);
    }
    ~EepromFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

    // A device whose byte 0 holds `count` and every other byte is erased.
    void store(std::uint8_t count) const {
        std::vector<char> bytes(256, char(0xFF));
        bytes[0] = char(count);
        std::ofstream(path_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }

private:
    std::string path_;
};

// A boot of the firmware as `vboard run` runs it, with the LCD's log of the bytes it took
// kept: the result and how many bytes that was.
struct LoggedBoot {
    emu::BootResult result;
    std::size_t lcd_bytes = 0;
};

inline LoggedBoot boot_logging_lcd(const emu::BootOptions& o) {
    emu::Session s(firmware(), o);
    s.power_on();
    s.board().lcd.set_logging(true);
    emu::RunEnd end(s);
    s.run_until(end.limit(), [&] { return end.reached(); });
    LoggedBoot b;
    b.lcd_bytes = s.board().lcd.log().size();
    b.result = emu::finish(s, end.end().value_or(emu::BootResult::End::TimeLimit));
    return b;
}

inline emu::BootResult boot(const std::string& eeprom, emu::Faults faults = {}) {
    emu::BootOptions o;
    o.eeprom_file = eeprom;
    o.faults = faults;
    return emu::boot(firmware(), o);
}

// Two runs that must not differ: everything a boot shows of itself, one by one.
inline void expect_same_boot(const emu::BootResult& a, const emu::BootResult& b) {
    EXPECT_EQ(a.trace_hash, b.trace_hash);
    EXPECT_EQ(a.instructions, b.instructions);
    EXPECT_EQ(a.instructions_to_idle, b.instructions_to_idle);
    EXPECT_EQ(a.end_time, b.end_time);
    EXPECT_EQ(a.idle_time, b.idle_time);
    EXPECT_EQ(a.systicks, b.systicks);
    EXPECT_EQ(a.tick_count, b.tick_count);
    EXPECT_EQ(a.stack_high_water, b.stack_high_water);
    EXPECT_TRUE(a.picture == b.picture);
    EXPECT_EQ(a.eeprom, b.eeprom);
    EXPECT_TRUE(a.led == b.led);
    EXPECT_EQ(a.blinks.describe(), b.blinks.describe());
    EXPECT_EQ(a.fault, b.fault);
}

}  // namespace image_test
