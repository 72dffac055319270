// The firmware symbols the virtual board reads, by name, from the developer's ELF: each
// with the size it must have and what the board cannot show without it. Every reader goes
// through this table; tests/build/check_firmware.py reads its rows to check that
// firmware.elf has each symbol with its size, and firmware/app/board-symbols.hpp lists the
// same names on the firmware's side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vboard/core/image.hpp"

namespace emu {

enum class FwSymbol { Font, BeepCodes, Count, Entry, Ebss, Etext, Data, Edata, LcdData };

enum class SymbolKind {
    Object,    // data at its value, size bytes long
    Function,  // bit 0 of its value is the Thumb bit, not an address bit
    Marker,    // a linker script address, no size; may sit just past its region's end
};
enum class SymbolRegion { Flash, Sram };
enum class SymbolReader { Boot, Bench };  // every boot, or only vboard bench's layout figures

struct FirmwareSymbol {
    FwSymbol id;
    const char* name;
    SymbolKind kind;
    SymbolRegion region;
    std::uint32_t min_size, max_size;  // bytes; a marker has none
    SymbolReader reader;
    const char* why;      // what the board reads it for
    const char* without;  // what a run cannot show when the image lacks it
};

// The build check reads each row's fields up to its reader; the text after them is the
// board's alone.
inline constexpr FirmwareSymbol kFirmwareSymbols[] = {
    {FwSymbol::Font, "font_8x16", SymbolKind::Object, SymbolRegion::Flash, 4096, 4096,
     SymbolReader::Boot, "the LCD's text is read off the picture with the firmware's own font",
     "the LCD's text is not shown"},
    {FwSymbol::BeepCodes, "beep_codes", SymbolKind::Object, SymbolRegion::Flash, 1, 16,
     SymbolReader::Boot,
     "the blink codes' flash counts and lengths, to decode the LED as the firmware blinks it",
     "blink codes are decoded with the default table"},
    {FwSymbol::Count, "count", SymbolKind::Object, SymbolRegion::Sram, 4, 4, SymbolReader::Boot,
     "the SysTick handler's millisecond counter, read at the end of a boot",
     "the firmware's own tick count is not read"},
    {FwSymbol::Entry, "entry", SymbolKind::Function, SymbolRegion::Flash, 2, kFlashSize,
     SymbolReader::Boot, "the reset handler, whose final loop is where a finished boot idles",
     "a core parked outside entry's final loop is not flagged"},
    {FwSymbol::Ebss, "_ebss", SymbolKind::Marker, SymbolRegion::Sram, 0, 0, SymbolReader::Boot,
     "the end of static data, where the stack's deepest reach is measured down to",
     "the stack's depth is guessed from what SRAM held at power-up"},
    {FwSymbol::Etext, "_etext", SymbolKind::Marker, SymbolRegion::Flash, 0, 0, SymbolReader::Bench,
     "the end of code and read-only data, for vboard bench's flash figures",
     "vboard bench shows no flash and RAM layout"},
    {FwSymbol::Data, "_data", SymbolKind::Marker, SymbolRegion::Sram, 0, 0, SymbolReader::Bench,
     "the start of initialised data, for vboard bench's RAM figures",
     "vboard bench shows no flash and RAM layout"},
    {FwSymbol::Edata, "_edata", SymbolKind::Marker, SymbolRegion::Sram, 0, 0, SymbolReader::Bench,
     "the end of initialised data, for vboard bench's RAM figures",
     "vboard bench shows no flash and RAM layout"},
    {FwSymbol::LcdData, "_Z15glcd_write_datah", SymbolKind::Function, SymbolRegion::Flash, 2,
     kFlashSize, SymbolReader::Bench,
     "glcd_write_data(uint8_t), the LCD's data byte: vboard bench times a byte from one call to "
     "the next",
     "vboard bench shows no cost of an LCD data byte"},
};

constexpr const FirmwareSymbol& firmware_symbol(FwSymbol id) {
    return kFirmwareSymbols[static_cast<int>(id)];
}

// Whether the symbol lies in its row's region: a function's Thumb bit aside, a marker as
// an address that may stand just past the region's end.
bool in_region(const FirmwareSymbol& row, const Symbol& s);

// The image's symbol when it lies in its region with the size its row asks for, else nothing: the
// reader does without, and symbol_notes says so.
std::optional<Symbol> fw_symbol(const Image& image, FwSymbol id);

// One line for each symbol of `reader` that the image lacks or has at a size the board
// cannot use, naming it and what is not shown; one line in all for an image without a
// symbol table (a .bin or .hex). None for the firmware's own ELF.
std::vector<std::string> symbol_notes(const Image& image, SymbolReader reader);

}  // namespace emu
