/*
 * Tests a firmware image's symbols against the rows of kFirmwareSymbols. fw_symbol looks a symbol
 * up by its row's name and returns it only if it passes in_region and size_fits. symbol_notes puts
 * one reader's rows through the same tests in the same order and words the first that fails, so
 * the notes agree with what fw_symbol refuses.
 */
#include "vboard/core/symbols.hpp"

#include "sim/hex.hpp"

namespace emu {

namespace {

// Each id must equal its row's position, since firmware_symbol indexes the table with the enum
// value; a row out of place would hand a reader another symbol's name and limits.
constexpr bool rows_in_order() {
    int i = 0;
    for (const FirmwareSymbol& s : kFirmwareSymbols) {
        if (static_cast<int>(s.id) != i++) return false;
    }
    return true;
}
static_assert(rows_in_order(), "kFirmwareSymbols is indexed by FwSymbol");

// A function whose value is 0x08000101 is checked and printed as 0x08000100.
std::uint32_t address(const FirmwareSymbol& row, const Symbol& s) {
    return row.kind == SymbolKind::Function ? (s.value & ~1u) : s.value;
}

bool size_fits(const FirmwareSymbol& row, std::uint32_t size) {
    return row.kind == SymbolKind::Marker || (size >= row.min_size && size <= row.max_size);
}

// By the table's rows: "4096" for font_8x16, "1 to 16" for beep_codes, and "2 or more" for entry,
// whose maximum is the whole flash.
std::string size_rule(const FirmwareSymbol& row) {
    if (row.min_size == row.max_size) return std::to_string(row.min_size);
    if (row.max_size >= kFlashSize) return std::to_string(row.min_size) + " or more";
    return std::to_string(row.min_size) + " to " + std::to_string(row.max_size);
}

std::string what_it_is(const FirmwareSymbol& row) {
    if (row.kind == SymbolKind::Marker) return "a linker script address";
    return (row.kind == SymbolKind::Function ? "a function of " : "") + size_rule(row) + " bytes";
}

}  // namespace

bool in_region(const FirmwareSymbol& row, const Symbol& s) {
    // The sum is taken in 64 bits: in 32, a huge size could wrap addr + len round to a small
    // number and pass the upper bound.
    const std::uint64_t addr = address(row, s);
    const std::uint64_t len = row.kind == SymbolKind::Marker ? 0 : s.size;
    const bool flash = row.region == SymbolRegion::Flash;
    const std::uint64_t base = flash ? kFlashBase : kSramBase;
    return addr >= base && addr + len <= base + (flash ? kFlashSize : kSramSize);
}

std::optional<Symbol> fw_symbol(const Image& image, FwSymbol id) {
    const FirmwareSymbol& row = firmware_symbol(id);
    auto s = image.symbol(row.name);
    if (!s || !in_region(row, *s) || !size_fits(row, s->size)) return std::nullopt;
    return s;
}

std::vector<std::string> symbol_notes(const Image& image, SymbolReader reader) {
    std::vector<std::string> notes;
    if (image.symbols.empty()) {
        std::string lost;
        for (const FirmwareSymbol& row : kFirmwareSymbols) {
            // Rows may share one loss, as _etext, _data and _edata do, so a text already in the
            // list is not added again.
            if (row.reader != reader || lost.find(row.without) != std::string::npos) continue;
            lost += (lost.empty() ? "" : "; ") + std::string(row.without);
        }
        const char* which = image.kind == Image::Kind::Bin   ? "a .bin image has no symbols"
                            : image.kind == Image::Kind::Hex ? "a .hex image has no symbols"
                                                             : "the image has no symbol table";
        notes.push_back(std::string("vboard: ") + which + ": " + lost);
        return notes;
    }
    for (const FirmwareSymbol& row : kFirmwareSymbols) {
        if (row.reader != reader) continue;
        const auto s = image.symbol(row.name);
        if (!s) {
            notes.push_back(std::string("vboard: the image has no ") + row.name + " (" +
                            what_it_is(row) + "): " + row.without);
        } else if (!in_region(row, *s)) {
            // Region comes before size, so a symbol wrong in both gets this note alone.
            notes.push_back(std::string("vboard: the image's ") + row.name + " at " +
                            sim::hex(address(row, *s)) + " is not in " +
                            (row.region == SymbolRegion::Flash ? "flash" : "SRAM") + ": " +
                            row.without);
        } else if (!size_fits(row, s->size)) {
            notes.push_back(std::string("vboard: the image's ") + row.name + " is " +
                            std::to_string(s->size) + " bytes, not " + size_rule(row) + ": " +
                            row.without);
        }
    }
    return notes;
}

}  // namespace emu
