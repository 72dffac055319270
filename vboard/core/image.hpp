// What the virtual board boots: the bytes of flash and, for the developer's ELF, its
// symbol table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

inline constexpr std::uint32_t kFlashBase = 0x00000000;
inline constexpr std::uint32_t kFlashSize = 0x8000;
inline constexpr std::uint32_t kSramBase = 0x10000000;
inline constexpr std::uint32_t kSramSize = 0x2000;

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Symbol {
    std::uint32_t value = 0;
    std::uint32_t size = 0;
};

struct Image {
    enum class Kind { Elf, Bin, Hex, Raw };
    Kind kind = Kind::Raw;
    std::string path;
    std::vector<std::uint8_t> flash;  // kFlashSize bytes, erased flash reads 0xFF
    std::map<std::string, Symbol> symbols;

    // By name; a file-static C++ object is found by its plain name too.
    std::optional<Symbol> symbol(const std::string& name) const;
    // The symbol of nonzero size that holds addr, demangled, with "+N" when addr is not
    // its first byte: "count", "fw::printf(char const*, ...)+12".
    std::optional<std::string> symbol_at(std::uint32_t addr) const;
    std::uint32_t word(std::uint32_t addr) const;
    // The flash bytes of [addr, addr + len), or an ImageError when they are not in flash.
    std::vector<std::uint8_t> bytes(std::uint32_t addr, std::uint32_t len) const;
};

// Sum of vector words 0 to 7; the boot ROM runs a flash image only when it is 0.
std::uint32_t vector_sum(const std::vector<std::uint8_t>& flash);

// Larger inputs are refused unread: a debug build of the firmware is about 100 KB.
inline constexpr std::size_t kMaxImageFile = 16 * 1024 * 1024;

// ELF32 little-endian ARM executable: its PT_LOAD segments at their load addresses, each in
// flash and none over another, and the symbols the virtual board reads through, each
// where the linker script puts it.
Image parse_elf(const std::vector<std::uint8_t>& file);
// A raw flash image from address 0.
Image parse_bin(const std::vector<std::uint8_t>& file);
// Intel HEX: data, end, extended segment and linear address and start linear address
// records, every byte in flash and written once, one end record last.
Image parse_hex(const std::string& text);

// A regular file of at most kMaxImageFile bytes, by content: ELF magic, a HEX record,
// else a raw image. A .bin or .hex whose vector words do not sum to 0 is refused, as the
// boot ROM would; the ELF is the developer's image and needs no checksum. Every refusal
// is one line that starts with the path.
Image load_image(const std::string& path);

}  // namespace emu
