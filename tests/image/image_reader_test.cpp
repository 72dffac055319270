// The image readers refuse what the boot ROM or a flash programmer would refuse, each with
// one line that says why, and still read the images the build makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "vboard/core/image.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes. A path that can't be opened gives an empty vector and no
// error, so a caller has to check the size before indexing into the result.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a little-endian word byte by byte, so off may be odd. The top byte is widened before its
// shift: as a plain int, a byte of 0x80 or more shifted by 24 would not fit. Nothing checks the
// range; off + 3 must lie inside b.
std::uint32_t get32(const Bytes& b, std::size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | std::uint32_t(b[off + 3]) << 24;
}
std::uint16_t get16(const Bytes& b, std::size_t off) {
    return std::uint16_t(b[off] | b[off + 1] << 8);
}
// The copy accepts unaligned offsets but writes in the host's byte order, so it is the inverse of
// get32 on a little-endian host. The four bytes must already exist; b is not grown.
void put32(Bytes& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
void put16(Bytes& b, std::size_t off, std::uint16_t v) { std::memcpy(b.data() + off, &v, 2); }

// Field offsets of the ELF32 layout, enough to patch the real firmware.elf.
constexpr std::size_t kPhoff = 28, kShoff = 32, kPhentsize = 42, kShnum = 48;
// Relative to one program header: add them to what phdr returns, not to the start of the file.
constexpr std::size_t kPType = 0, kPOffset = 4, kPVaddr = 8, kPPaddr = 12, kPFilesz = 16,
                      kPMemsz = 20;
// Relative to one section header, so these go on top of shdr or symtab_header.
constexpr std::size_t kShType = 4, kShOffset = 16, kShLink = 24, kShEntsize = 36;

// The table's position is read from f on each call, so a patch to kPhoff also moves what this
// returns. The stride is fixed at 32 bytes, whatever the file's own entry size field says. With
// the table at 52, header 1 is at 52 + 32 = 84.
std::size_t phdr(const Bytes& f, int i) { return get32(f, kPhoff) + 32u * i; }
std::size_t shdr(const Bytes& f, int i) { return get32(f, kShoff) + 40u * i; }

// Returns the file offset of the header itself, not its index and not the offset of the symbols.
// Type 2 is SHT_SYMTAB. The failure is recorded with ADD_FAILURE because a fatal assertion can't
// be used in a function that returns a value.
std::size_t symtab_header(const Bytes& f) {
    for (int i = 0; i < get16(f, kShnum); ++i) {
        if (get32(f, shdr(f, i) + kShType) == 2) return shdr(f, i);
    }
    ADD_FAILURE() << "firmware.elf has no symbol table";
    return 0;
}

// The file offset of the symbol table entry called name.
std::size_t symbol_entry(const Bytes& f, const std::string& name) {
    const std::size_t sh = symtab_header(f);
    // The symbol table's link field holds the section index of its string table, so finding the
    // names takes a second section header lookup.
    const std::size_t strtab = get32(f, shdr(f, int(get32(f, sh + kShLink))) + kShOffset);
    // Offset 20 in a section header is the section's size in bytes.
    const std::size_t off = get32(f, sh + kShOffset), size = get32(f, sh + 20);
    // An Elf32 symbol is 16 bytes. Testing the end of the entry, not its start, keeps a partial
    // last entry from being read.
    for (std::size_t s = off; s + 16 <= off + size; s += 16) {
        // The first word of an entry is the name's offset within the string table. The name there
        // ends in a zero byte, so it compares as a C string.
        if (name == reinterpret_cast<const char*>(f.data() + strtab + get32(f, s))) return s;
    }
    ADD_FAILURE() << "firmware.elf has no symbol " << name;
    // The first entry stands in for the one not found, so a caller's patch still lands in the
    // symbol table while the recorded failure marks the test.
    return off;
}

// Read once and shared by the tests, hence const. A test that patches the file takes its own copy
// first.
const Bytes& firmware_elf() {
    static const Bytes f = file_bytes(FIRMWARE_ELF);
    return f;
}

// One way to spoil the firmware. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores; the fragment is a part of the message that
// parse_elf must give.
struct BadElf {
    const char* name;
    std::function<void(Bytes&)> patch;
    const char* fragment;
};

// Lets GoogleTest print a case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const BadElf& c) { return os << c.name; }

class ElfRefused : public ::testing::TestWithParam<BadElf> {};

TEST_P(ElfRefused, WithItsReason) {
    Bytes f = firmware_elf();
    // Has to come before the patch: the patches index into the headers unchecked, and an
    // unreadable file arrives here empty.
    ASSERT_GT(f.size(), 1000u) << FIRMWARE_ELF;
    GetParam().patch(f);
    try {
        emu::parse_elf(f);
        // Reached only when nothing was thrown, so an image that parses fails the case.
        FAIL() << "accepted";
    } catch (const emu::ImageError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(GetParam().fragment), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

// Returns a patch to be run later: the symbol is looked up in the bytes the patch is given. The
// value field is 4 bytes into the entry. Names are those in the symbol table, so a static C++
// variable needs its mangled form, such as _ZL5count. Only the pointer is captured, so name must
// outlive the patch, as a literal does.
auto sym_value(const char* name, std::uint32_t v) {
    return [=](Bytes& f) { put32(f, symbol_entry(f, name) + 4, v); };
}
// Like sym_value, but for the size field, 8 bytes into the entry.
auto sym_size(const char* name, std::uint32_t v) {
    return [=](Bytes& f) { put32(f, symbol_entry(f, name) + 8, v); };
}
// A patch that overwrites one word of program header i; field is one of the kP offsets.
auto seg(int i, std::size_t field, std::uint32_t v) {
    return [=](Bytes& f) { put32(f, phdr(f, i) + field, v); };
}

// Segment 0 is flash (0x0 to 0x2194), segment 1 is .data and .bss: loaded at the end of
// the code, run in SRAM.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfRefused,
    ::testing::Values(
        BadElf{"Truncated", [](Bytes& f) { f.resize(40); }, "truncated file header"},
        BadElf{"NoMagic", [](Bytes& f) { f[1] = 'e'; }, "no ELF magic"},
        BadElf{"Class64", [](Bytes& f) { f[4] = 2; }, "not a 32-bit ELF"},
        BadElf{"BigEndian", [](Bytes& f) { f[5] = 2; }, "not little-endian"},
        BadElf{"Relocatable", [](Bytes& f) { put16(f, 16, 1); }, "not an executable"},
        BadElf{"X86", [](Bytes& f) { put16(f, 18, 3); }, "not an ARM executable"},
        BadElf{"PhentsizeOdd", [](Bytes& f) { put16(f, kPhentsize, 33); }, "program header size"},
        BadElf{"PhoffPastEnd", [](Bytes& f) { put32(f, kPhoff, 0xFFFFFFF0); },
               "bad program headers"},
        BadElf{"NoLoadSegment",
               [](Bytes& f) {
                   // Type 0 is PT_NULL, an unused entry. Both segments have to go, since either
                   // one left in place would still be something to load.
                   put32(f, phdr(f, 0), 0);
                   put32(f, phdr(f, 1), 0);
               },
               "nothing to load"},
        BadElf{"FileSizeAboveMemSize", seg(0, kPMemsz, 0x100), "file size above its memory size"},
        BadElf{"SegmentPastFileEnd",
               [](Bytes& f) { put32(f, phdr(f, 0) + kPOffset, std::uint32_t(f.size()) - 16); },
               "runs past the end of the file"},
        BadElf{"SegmentOffsetWraps", seg(0, kPOffset, 0xFFFFFF00), "runs past the end of the file"},
        BadElf{"LoadAddressInSram", seg(1, kPPaddr, 0x10000000), "in SRAM"},
        BadElf{"LoadPastFlashEnd", seg(0, kPPaddr, 0x7F00), "outside the 32 KB of flash"},
        BadElf{"LoadAddressWraps", seg(0, kPPaddr, 0xFFFFFF00), "outside the 32 KB of flash"},
        BadElf{"SegmentsOverlap", seg(1, kPPaddr, 0x2000), "loads over segment 0"},
        BadElf{"RunsOffTheChip", seg(1, kPVaddr, 0x20000000), "neither in flash nor in SRAM"},
        BadElf{"RunsPastSram", seg(1, kPMemsz, 0x2001), "neither in flash nor in SRAM"},
        BadElf{"SymtabEntrySize", [](Bytes& f) { put32(f, symtab_header(f) + kShEntsize, 17); },
               "entry size"},
        BadElf{"SymtabPastFileEnd",
               [](Bytes& f) { put32(f, symtab_header(f) + kShOffset, 0xFFFFFF00); },
               "bad symbol table"},
        BadElf{"SymtabLinksNoStrings", [](Bytes& f) { put32(f, symtab_header(f) + kShLink, 0); },
               "has no name"},
        BadElf{"SymbolNamePastStrings",
               [](Bytes& f) { put32(f, symbol_entry(f, "main"), 0x7FFFFFFF); }, "has no name"},
        BadElf{"SectionHeadersPastEnd", [](Bytes& f) { put32(f, kShoff, 0xFFFFFF00); },
               "section headers"},
        BadElf{"SectionHeaderSize", [](Bytes& f) { put16(f, 46, 44); }, "section header size"},
        // libelf takes such a table for none at all: the symbols would go without a word.
        BadElf{"SectionHeadersJustPastEnd",
               [](Bytes& f) { put32(f, kShoff, std::uint32_t(f.size()) - 4); }, "section headers"},
        BadElf{"SectionCountPastEnd", [](Bytes& f) { put16(f, 48, 0xFFFF); }, "section headers"},
        BadElf{"EbssPastSram", sym_value("_ebss", 0x10002004), "symbol _ebss at 0x10002004"},
        BadElf{"EbssInFlash", sym_value("_ebss", 0x100), "symbol _ebss"},
        BadElf{"EntryPastFlash", sym_value("entry", 0x7FF1), "symbol entry"},
        BadElf{"FontInSram", sym_value("font_8x16", 0x10000000), "symbol font_8x16"},
        BadElf{"FontSizeWraps", sym_size("font_8x16", 0xFFFFFFFF), "symbol font_8x16"},
        BadElf{"CountInFlash", sym_value("_ZL5count", 0x100), "symbol count"},
        BadElf{"CountPastSram", sym_value("_ZL5count", 0x10001FFE), "symbol count"},
        BadElf{"BeepCodesPastFlash", sym_value("_ZL10beep_codes", 0x7FFF), "symbol beep_codes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElfRead, FirmwareLoadsWithItsSymbolsWhereTheBoardReadsThem) {
    const emu::Image img = emu::parse_elf(firmware_elf());
    // Flash holds segment 0 and .data's load image after it; the rest is erased.
    const std::size_t ph0 = phdr(firmware_elf(), 0);
    // The size in the file, not in memory: only these bytes exist in the ELF to compare with
    // flash.
    const std::uint32_t size = get32(firmware_elf(), ph0 + kPFilesz);
    const std::uint32_t off = get32(firmware_elf(), ph0 + kPOffset);
    EXPECT_TRUE(
        std::equal(img.flash.begin(), img.flash.begin() + size, firmware_elf().begin() + off));
    // The firmware ends short of the last byte of flash, so that byte must still be in the erased
    // state.
    EXPECT_EQ(img.flash.back(), 0xFF);
    // Here count and beep_codes go by their plain names, although the symbol table patched above
    // holds them as _ZL5count and _ZL10beep_codes.
    for (const char* n : {"_ebss", "entry", "font_8x16", "count", "beep_codes", "main"}) {
        EXPECT_TRUE(img.symbol(n)) << n;
    }
    EXPECT_EQ(img.symbol("font_8x16")->size, 4096u);
}

// _ebss marks an end, so one past the last SRAM byte is a legal value for it. This is the accepted
// side of the limit that the EbssPastSram case crosses.
TEST(ElfRead, EndMarkerMayStandAtTheEndOfItsRegion) {
    Bytes f = firmware_elf();
    sym_value("_ebss", emu::kSramBase + emu::kSramSize)(f);
    EXPECT_EQ(emu::parse_elf(f).symbol("_ebss")->value, emu::kSramBase + emu::kSramSize);
}

TEST(ElfRead, CoreOnlyImagesWithoutTheBoardsSymbolsLoad) {
    for (const char* path : {EXCEPTION_ELF, IT_BLOCK_ELF, SRAM_ELF}) {
        EXPECT_NO_THROW(emu::parse_elf(file_bytes(path))) << path;
    }
}

// Nothing in the format aligns the header tables; the sanitizer build reports any read of
// them in place.
TEST(ElfRead, HeaderTablesAtOddOffsetsLoadTheSame) {
    Bytes f = firmware_elf();
    // Offset 44 in the file header is the number of program headers.
    const std::uint16_t phnum = get16(f, 44), shnum = get16(f, kShnum);
    for (std::size_t field : {kPhoff, kShoff}) {
        const auto from = std::ptrdiff_t(get32(f, field));
        const auto len = std::ptrdiff_t(field == kPhoff ? 32 * phnum : 40 * shnum);
        // Copied out first: growing f may reallocate it, and a vector can't insert a range of its
        // own elements.
        const Bytes table(f.begin() + from, f.begin() + from + len);
        while (f.size() % 4 != 1) f.push_back(0);  // the copy starts at an odd offset
        // The header must be pointed at the current end before the insert, because that is where
        // the copy will start. A size of 1000 is padded to 1001, and the table then begins at
        // 1001. Data is only appended, so the other offsets in the file stay valid.
        put32(f, field, std::uint32_t(f.size()));
        f.insert(f.end(), table.begin(), table.end());
    }
    const emu::Image moved = emu::parse_elf(f), plain = emu::parse_elf(firmware_elf());
    EXPECT_EQ(moved.flash, plain.flash);
    EXPECT_EQ(moved.symbols.size(), plain.symbols.size());
}

// ---- Intel HEX ----

// One record with its checksum.
std::string rec(std::uint8_t type, std::uint16_t addr, const std::vector<std::uint8_t>& data) {
    // The record's header: length, address with the high byte first, type. The length is one byte,
    // so data must not exceed 255 bytes.
    std::vector<std::uint8_t> b = {std::uint8_t(data.size()), std::uint8_t(addr >> 8),
                                   std::uint8_t(addr), type};
    b.insert(b.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (std::uint8_t x : b) sum = std::uint8_t(sum + x);
    // The checksum is the two's complement of the sum, so that all bytes of a record add up to 0
    // modulo 256. For kData the bytes sum to 0x0F and the checksum is 0xF1.
    b.push_back(std::uint8_t(-sum));
    std::string out = ":";
    // Two digits and the terminating zero.
    char buf[3];
    for (std::uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X", x);
        out += buf;
    }
    return out + "\n";
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast. The colon and the line feed pass unchanged.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Puts the carriage return before the last character, so s must be a single record that ends in
// its line feed.
std::string crlf(std::string s) { return s.insert(s.size() - 1, "\r"); }

const std::string kEnd = ":00000001FF\n";
// Comes out as :0401000001020304F1 and a line feed, filling 0x0100 to 0x0103. Some cases cut it by
// position: substr(9) drops the colon and the eight header digits, leaving the data and the
// checksum.
const std::string kData = rec(0x00, 0x0100, {1, 2, 3, 4});

// The text is an owned string because most cases assemble it from records; the other two fields
// point at literals.
struct BadHex {
    const char* name;
    std::string text;
    const char* fragment;
};

std::ostream& operator<<(std::ostream& os, const BadHex& c) { return os << c.name; }

class HexRefused : public ::testing::TestWithParam<BadHex> {};

TEST_P(HexRefused, WithItsReason) {
    try {
        // Parsed from memory, so the message carries no file name; the FileRefused tests cover
        // that part.
        emu::parse_hex(GetParam().text);
        FAIL() << "accepted";
    } catch (const emu::ImageError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(GetParam().fragment), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexRefused,
    ::testing::Values(
        BadHex{"Empty", "", "no end record"}, BadHex{"NoEndRecord", kData, "HEX: no end record"},
        BadHex{"SignInADigitPair", ":+4010000" + kData.substr(9) + kEnd, "'+' at column 2"},
        BadHex{"SpaceInARecord", ":04 0100000102030" + kEnd, "byte 0x20 at column 4"},
        BadHex{"TrailingSpace", kData.substr(0, kData.size() - 1) + " \n" + kEnd, "byte 0x20"},
        BadHex{"OddDigits",
               ":0000000"
               "1FF0\n",
               "odd number of hex digits"},
        BadHex{"ShortRecord", ":00\n" + kEnd, "line 1: shorter than a record"},
        BadHex{"LengthMismatch", ":04010000010203F1\n" + kEnd, "length byte says 4"},
        BadHex{"BadChecksum", ":0401000001020304F0\n" + kEnd, "line 1: bad checksum"},
        BadHex{"NoColon", "0401000001020304F2\n" + kEnd, "starts with ':'"},
        BadHex{"EmptyLineBetween", kData + "\n" + kEnd, "line 2: empty line"},
        BadHex{"StartSegmentRecord", rec(0x03, 0, {0, 0, 1, 0}) + kEnd, "record type 0x03"},
        BadHex{"UnknownType", rec(0x06, 0, {}) + kEnd, "is not one of 00, 01, 02, 04, 05"},
        BadHex{"EndWithData", rec(0x01, 0, {0}), "end record takes 0 data bytes"},
        BadHex{"EndWithAddress", rec(0x01, 1, {}), "address 0000"},
        BadHex{"SegmentRecordThreeBytes", rec(0x02, 0, {0, 0, 0}) + kEnd, "segment address"},
        BadHex{"SegmentRecordWithAddress", rec(0x02, 4, {0, 0}) + kEnd, "address 0000"},
        BadHex{"LinearRecordOneByte", rec(0x04, 0, {0}) + kEnd, "linear address"},
        BadHex{"StartLinearTwoBytes", rec(0x05, 0, {0, 0}) + kEnd, "start linear address"},
        BadHex{"TwoStartRecords", rec(0x05, 0, {0, 0, 2, 1}) + rec(0x05, 0, {0, 0, 2, 1}) + kEnd,
               "line 2: a second start address record"},
        BadHex{"TwoEndRecords", kData + kEnd + kEnd, "line 3: text after the end record"},
        BadHex{"DataAfterEnd", kEnd + kData, "text after the end record"},
        BadHex{"BlankLineAfterEnd", kData + kEnd + "\n", "text after the end record"},
        BadHex{"PastFlashEnd", rec(0x00, 0x7FFF, {1, 2}) + kEnd, "data at 0x00008000"},
        BadHex{"LinearBaseInSram", rec(0x04, 0, {0x10, 0x00}) + kData + kEnd,
               "data at 0x10000100 lies outside the 32 KB of flash"},
        BadHex{"SegmentBasePastFlash", rec(0x02, 0, {0x08, 0x00}) + kData + kEnd,
               "data at 0x00008100"},
        BadHex{"OffsetAboveFlash", rec(0x00, 0xFFFF, {1, 2}) + kEnd, "data at 0x0000FFFF"},
        BadHex{"LinearAddressWraps", rec(0x04, 0, {0xFF, 0xFF}) + rec(0x00, 0xFFFF, {1, 2}) + kEnd,
               "data at 0xFFFFFFFF"},
        BadHex{"Overlap", kData + rec(0x00, 0x0103, {9}) + kEnd,
               "line 2: data at 0x00000103 overlaps line 1"},
        BadHex{"OverlapThroughASegment",
               kData + rec(0x02, 0, {0x00, 0x0F}) + rec(0x00, 0x0010, {9}) + kEnd,
               "line 3: data at 0x00000100 overlaps line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HexRead, EveryRecordTypeAsDefined) {
    // A base record holds until the next one, so the order matters. The linear record has to
    // replace the segment base, not add to it: with 0x1000 still in force, the data for 0x7FFE
    // would go to 0x8FFE, past the end of flash.
    const std::string text =
        rec(0x00, 0x0000, {0xAA}) + rec(0x02, 0, {0x01, 0x00}) +  // segment 0x100: base 0x1000
        rec(0x00, 0x0010, {0x11, 0x22}) +                         // 0x1010
        rec(0x04, 0, {0x00, 0x00}) +                              // linear 0: base 0 again
        rec(0x00, 0x7FFE, {0x33, 0x44}) +                         // the last two bytes of flash
        rec(0x05, 0, {0x00, 0x00, 0x02, 0x01}) +                  // start: checked, not used
        crlf(lower(rec(0x00, 0x0020, {0x62, 0xF9}))) +            // lower-case digits, CRLF
        ":00000001ff";                                            // no final line feed
    const emu::Image img = emu::parse_hex(text);
    EXPECT_EQ(img.flash[0x0000], 0xAA);
    EXPECT_EQ(img.flash[0x1010], 0x11);
    EXPECT_EQ(img.flash[0x1011], 0x22);
    EXPECT_EQ(img.flash[0x7FFE], 0x33);
    EXPECT_EQ(img.flash[0x7FFF], 0x44);
    EXPECT_EQ(img.flash[0x0020], 0x62);
    EXPECT_EQ(img.flash[0x0021], 0xF9);
    // The neighbour of the single byte written by the first record, so a stray extra byte would
    // show up here.
    EXPECT_EQ(img.flash[0x0001], 0xFF) << "unwritten flash reads erased";
}

TEST(HexRead, TheBuildsHexLoadsAsTheBin) {
    std::string hex = FIRMWARE_BIN;
    // Swaps the last three characters, which relies on FIRMWARE_BIN ending in a three-letter
    // extension and on the hex file lying beside it.
    hex.replace(hex.size() - 3, 3, "hex");
    EXPECT_EQ(emu::load_image(hex).flash, emu::load_image(FIRMWARE_BIN).flash);
}

// ---- files ----

class FileRefused : public ::testing::Test {
protected:
    // Only picks a path and notes it for removal; the caller creates whatever should be there. The
    // process id keeps parallel runs apart. It also comes last, so the path doesn't end in .hex or
    // .elf even when name does.
    std::string scratch(const std::string& name) {
        const auto p = std::filesystem::temp_directory_path() /
                       ("image-reader-" + name + "-" + std::to_string(::getpid()));
        made_.push_back(p);
        return p.string();
    }
    ~FileRefused() override {
        // Removing a path that was never created is not an error, which the missing-file check
        // depends on.
        for (const auto& p : made_) std::filesystem::remove_all(p);
    }

    // Failures here are non-fatal, so one refusal that goes wrong doesn't keep the caller from
    // trying the next file.
    static void expect_refused(const std::string& path, const std::string& fragment) {
        try {
            emu::load_image(path);
            ADD_FAILURE() << path << " accepted";
        } catch (const emu::ImageError& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << "names the file first: " << what;
            EXPECT_NE(what.find(fragment), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }

private:
    std::vector<std::filesystem::path> made_;
};

TEST_F(FileRefused, DirectoryFifoDeviceMissingAndOversizedFiles) {
    const std::string dir = scratch("dir");
    std::filesystem::create_directory(dir);
    expect_refused(dir, "a directory, not an image file");

    const std::string fifo = scratch("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect_refused(fifo, "a FIFO");  // without a writer: an open would wait for ever

    expect_refused("/dev/null", "a device");
    // scratch creates nothing, so this path really doesn't exist.
    expect_refused(scratch("missing"), "cannot read: No such file or directory");

    const std::string big = scratch("big");
    // The file must exist before it can be resized. The temporary stream closes at the end of the
    // statement, so its one byte is written before the size changes.
    std::ofstream(big, std::ios::binary).put(':');
    // One byte over the limit, the smallest size that must be refused.
    std::filesystem::resize_file(big, emu::kMaxImageFile + 1);  // sparse: nothing written
    expect_refused(big, "larger than the 16 MB");
}

TEST_F(FileRefused, ParseErrorsNameTheFile) {
    const std::string hex = scratch("bad.hex");
    // A well-formed record with no end record after it, so the missing end is the only thing to
    // complain about.
    std::ofstream(hex) << kData;
    expect_refused(hex, "HEX: no end record");

    Bytes elf = firmware_elf();
    // The same patch as the LoadAddressInSram case, this time through a file on disk, to check
    // that the path comes before the parser's own message.
    seg(1, kPPaddr, 0x10000000)(elf);
    const std::string path = scratch("sram.elf");
    // The stream is a temporary, so the file is flushed and closed before load_image opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(elf.data()), std::streamsize(elf.size()));
    expect_refused(path, "ELF: segment 1: loads at 0x10000000, in SRAM");
}

}  // namespace
