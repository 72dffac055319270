// Shared by the image tests: the firmware images and scratch EEPROM files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/image.hpp"
#include "emu/session.hpp"

namespace image_test {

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

inline emu::BootResult boot(const std::string& eeprom, emu::Faults faults = {}) {
    emu::BootOptions o;
    o.eeprom_file = eeprom;
    o.faults = faults;
    return emu::boot(firmware(), o);
}

}  // namespace image_test
