// The firmware symbols the board reads: one that is missing, misplaced or of a size the
// board cannot use is left alone, and vboard run says in one line what goes unshown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "child.hpp"
#include "support.hpp"
#include "vboard/core/image.hpp"
#include "vboard/core/symbols.hpp"

namespace {

using emu::FirmwareSymbol;
using emu::FwSymbol;
using emu::SymbolReader;
using Notes = std::vector<std::string>;

// The build's .hex, beside its .bin.
const std::string kFirmwareHex = [] {
    // Replaces the last three characters, so FIRMWARE_BIN has to end in "bin".
    std::string hex = FIRMWARE_BIN;
    return hex.replace(hex.size() - 3, 3, "hex");
}();

// One way to make a symbol unusable: patch spoils the table, id must then no longer resolve, and
// note is the exact line expected from the list of reader.
struct BadSymbol {
    const char* name;
    FwSymbol id;
    std::function<void(emu::Image&)> patch;
    SymbolReader reader;
    const char* note;
};

// Lets a failing test print the case's name in place of the struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const BadSymbol& c) { return os << c.name; }

// The firmware's symbol table with one entry set to {value, size}.
std::function<void(emu::Image&)> set(const char* name, std::uint32_t value, std::uint32_t size) {
    // Captures by copy, because the function runs long after set has returned. The name is kept as
    // a pointer, so it must be a string literal or live as long. A name that is not in the table
    // is added.
    return [=](emu::Image& img) { img.symbols[name] = {value, size}; };
}
std::function<void(emu::Image&)> drop(const char* name) {
    // An erase that finds nothing would leave the image unpatched, so the case checks that the
    // entry was there.
    return [=](emu::Image& img) { ASSERT_EQ(img.symbols.erase(name), 1u) << name; };
}

class SymbolUnusable : public ::testing::TestWithParam<BadSymbol> {};

TEST_P(SymbolUnusable, IsLeftAloneAndNamedInOneNote) {
    const BadSymbol& c = GetParam();
    // The patch works on this test's own image, so the other cases start from an unspoiled table.
    emu::Image img = image_test::firmware();
    // The symbol must resolve before the patch; only then does the failure to resolve afterwards
    // show what the patch did.
    ASSERT_TRUE(emu::fw_symbol(img, c.id));
    c.patch(img);
    EXPECT_FALSE(emu::fw_symbol(img, c.id));
    // The whole list is compared, so a second note fails as well as a wrong text.
    EXPECT_EQ(emu::symbol_notes(img, c.reader), Notes{c.note});
    // Each symbol is reported to one reader only, so the other list must stay empty.
    const auto other = c.reader == SymbolReader::Boot ? SymbolReader::Bench : SymbolReader::Boot;
    EXPECT_EQ(emu::symbol_notes(img, other), Notes{});
}

// Sizes are tried just outside what is accepted: 4095 for a font of 4096 bytes, 0 and 17 for beep
// codes of 1 to 16. _edata is refused for its address, 0x1184, not for its size of 0. The names
// become part of the test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Symbols, SymbolUnusable,
    ::testing::Values(
        BadSymbol{"FontMissing", FwSymbol::Font, drop("font_8x16"), SymbolReader::Boot,
                  "vboard: the image has no font_8x16 (4096 bytes): the LCD's text is not shown"},
        BadSymbol{"FontShort", FwSymbol::Font, set("font_8x16", 0x1000, 4095), SymbolReader::Boot,
                  "vboard: the image's font_8x16 is 4095 bytes, not 4096: the LCD's text is not "
                  "shown"},
        BadSymbol{"BeepCodesEmpty", FwSymbol::BeepCodes, set("_ZL10beep_codes", 0x1000, 0),
                  SymbolReader::Boot,
                  "vboard: the image's beep_codes is 0 bytes, not 1 to 16: blink codes are "
                  "decoded with the default table"},
        BadSymbol{"BeepCodesLong", FwSymbol::BeepCodes, set("_ZL10beep_codes", 0x1000, 17),
                  SymbolReader::Boot,
                  "vboard: the image's beep_codes is 17 bytes, not 1 to 16: blink codes are "
                  "decoded with the default table"},
        BadSymbol{"CountWide", FwSymbol::Count, set("_ZL5count", 0x10000000, 8), SymbolReader::Boot,
                  "vboard: the image's count is 8 bytes, not 4: the firmware's own tick count "
                  "is not read"},
        BadSymbol{"EntryWithoutSize", FwSymbol::Entry, set("entry", 0x201, 0), SymbolReader::Boot,
                  "vboard: the image's entry is 0 bytes, not 2 or more: a core parked outside "
                  "entry's final loop is not flagged"},
        BadSymbol{"EbssMissing", FwSymbol::Ebss, drop("_ebss"), SymbolReader::Boot,
                  "vboard: the image has no _ebss (a linker script address): the stack's depth "
                  "is guessed from what SRAM held at power-up"},
        // The default linker script of a core-only image puts _edata after its code.
        BadSymbol{"EdataInFlash", FwSymbol::Edata, set("_edata", 0x1184, 0), SymbolReader::Bench,
                  "vboard: the image's _edata at 0x00001184 is not in SRAM: vboard bench shows "
                  "no flash and RAM layout"},
        BadSymbol{"LcdDataRenamed", FwSymbol::LcdData, drop("_Z15glcd_write_datah"),
                  SymbolReader::Bench,
                  "vboard: the image has no _Z15glcd_write_datah (a function of 2 or more "
                  "bytes): vboard bench shows no cost of an LCD data byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks the board's own table, so a symbol added there is checked against the firmware with no
// change here.
TEST(Symbols, TheFirmwareHasEveryOneTheBoardReads) {
    for (const FirmwareSymbol& row : emu::kFirmwareSymbols) {
        EXPECT_TRUE(emu::fw_symbol(image_test::firmware(), row.id)) << row.name;
    }
    EXPECT_EQ(emu::symbol_notes(image_test::firmware(), SymbolReader::Boot), Notes{});
    EXPECT_EQ(emu::symbol_notes(image_test::firmware(), SymbolReader::Bench), Notes{});
}

TEST(Symbols, AnImageWithoutASymbolTableGetsOneNoteForAll) {
    for (const std::string& path : {std::string(FIRMWARE_BIN), kFirmwareHex}) {
        const emu::Image img = emu::load_image(path);
        const Notes notes = emu::symbol_notes(img, SymbolReader::Boot);
        ASSERT_EQ(notes.size(), 1u) << path;
        const std::string kind = img.kind == emu::Image::Kind::Bin ? ".bin" : ".hex";
        // rfind with position 0 can match only at the start, so this checks the note's beginning.
        EXPECT_EQ(notes[0].rfind("vboard: a " + kind + " image has no symbols: ", 0), 0u)
            << notes[0];
        // The single note has to name what is lost for each Boot symbol and must not mention what
        // only Bench would lose.
        for (const FirmwareSymbol& row : emu::kFirmwareSymbols) {
            const bool said = notes[0].find(row.without) != std::string::npos;
            EXPECT_EQ(said, row.reader == SymbolReader::Boot) << row.name;
        }
    }
}

TEST(Symbols, ABootWithAnUnusableFontShowsNoText) {
    emu::Image img = image_test::firmware();
    // The address stays valid and only the size is one byte short, so the size alone must keep the
    // font from being used.
    img.symbols["font_8x16"].size = 4095;
    image_test::EepromFile ee;
    emu::BootOptions o;
    o.eeprom_file = ee.path();
    const emu::BootResult r = emu::boot(img, o);
    // The bad font costs the text and nothing else: the boot still runs to its idle end.
    EXPECT_EQ(r.end, emu::BootResult::End::Idle);
    EXPECT_FALSE(r.text);
}

struct Output {
    int status;
    std::string err;
};

// vboard's standard error alone; its standard output goes nowhere.
Output vboard_stderr(const std::string& args) {
    // The order of the redirections matters. Standard error first takes over the pipe, then
    // standard output is sent away; the other way round both would be lost.
    const std::string cmd = std::string(VBOARD) + " " + args + " 2>&1 >/dev/null";
    const image_test::Output o = image_test::shell(cmd);
    return {o.status, o.text};
}

// Builds the text run should print: the Boot notes in order, each ended by a newline.
std::string note_lines(const emu::Image& img) {
    std::string out;
    for (const std::string& n : emu::symbol_notes(img, SymbolReader::Boot)) out += n + "\n";
    return out;
}

TEST(Symbols, RunSaysOnStderrWhatEachImageCannotShow) {
    struct Case {
        std::string path;
        int lines;
    };
    // The core-only fixtures have none of the board's symbols; a .bin or .hex no table.
    for (const Case& c : {Case{FIRMWARE_ELF, 0}, Case{FIRMWARE_BIN, 1}, Case{kFirmwareHex, 1},
                          Case{SRAM_ELF, 5}, Case{EXCEPTION_ELF, 5}, Case{IT_BLOCK_ELF, 5}}) {
        const Output o = vboard_stderr("run --no-lcd --eeprom '' --ms 100 " + c.path);
        EXPECT_EQ(o.status, 0) << c.path << "\n" << o.err;
        // Equality with the full text means that anything else on standard error fails too.
        EXPECT_EQ(o.err, note_lines(emu::load_image(c.path))) << c.path;
        // The count is fixed apart from symbol_notes, which also builds the expected text and so
        // could not show a note lost from both. Five is one line for each Boot symbol: font, beep
        // codes, count, entry and _ebss.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), c.lines) << c.path << "\n" << o.err;
    }
}

TEST(Symbols, RunOfSeveralBootsSaysItOnce) {
    // A .bin gives one note per image, so a note printed at each boot would make three lines.
    const Output o = vboard_stderr("run --no-lcd --eeprom '' --ms 10 --boots 3 " FIRMWARE_BIN);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST(Symbols, ARefusedRunSaysOnlyWhyItIsRefused) {
    // This image would bring five notes if it ran. A single line without the word "symbol" shows
    // that the refusal comes alone.
    const Output o = vboard_stderr("run --no-lcd --eeprom /nonexistent-dir/ee.bin " SRAM_ELF);
    EXPECT_EQ(o.status, 2) << o.err;
    image_test::expect_one_line(o.err);
    EXPECT_EQ(o.err.find("symbol"), std::string::npos) << o.err;
}

}  // namespace
