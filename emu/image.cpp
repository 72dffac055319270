/*
 * Turns a firmware file into an image of the whole flash, with unwritten bytes left at 0xFF as in
 * erased flash. The loader at the end picks one of three parsers from the file's first bytes, and
 * each parser starts from a blank image and either returns it filled or throws ImageError. ELF
 * segments and HEX records are copied in through one bounds-checked helper, and only ELF input
 * also yields symbols. HEX and raw images must then pass the vector checksum test; ELF images skip
 * it. The accessors read the finished flash and symbol table without changing them.
 */
#include "emu/image.hpp"

#include "sim/hex.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace emu {

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24 as a
// signed int would reach the sign bit. The parsers rely on the throw here to catch header offsets
// that point past the end of the file.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
    if (off + 4 > b.size()) throw ImageError("ELF: truncated file");
    return std::uint32_t(b[off]) | std::uint32_t(b[off + 1]) << 8 |
           std::uint32_t(b[off + 2]) << 16 | std::uint32_t(b[off + 3]) << 24;
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t off) {
    if (off + 2 > b.size()) throw ImageError("ELF: truncated file");
    return std::uint16_t(b[off] | b[off + 1] << 8);
}

std::vector<std::uint8_t> erased_flash() { return std::vector<std::uint8_t>(kFlashSize, 0xFF); }

// The address is 64 bits wide so that the end of the range cannot wrap: in 32 bits, 0xFFFFFFF0
// plus 0x20 would give 0x10 and look like a low address. Where ranges overlap, the later call
// overwrites the earlier one.
void place(Image& img, std::uint64_t addr, const std::uint8_t* data, std::size_t len,
           const char* what) {
    if (addr < kFlashBase || addr + len > std::uint64_t(kFlashBase) + kFlashSize) {
        throw ImageError(std::string(what) + ": bytes at " + sim::hex(std::uint32_t(addr)) +
                         " (" + std::to_string(len) + " bytes) lie outside the 32 KB of flash");
    }
    std::memcpy(img.flash.data() + (addr - kFlashBase), data, len);
}

// The message quotes img.path, so the caller has to set the path first.
void require_checksum(const Image& img, const char* what) {
    const std::uint32_t sum = vector_sum(img.flash);
    if (sum != 0) {
        throw ImageError(std::string(what) + " " + img.path +
                         ": vector words 0 to 7 sum to " + sim::hex(sum) +
                         ", not 0; the boot ROM would not start it (patch word 7 with the "
                         "image tool)");
    }
}

}  // namespace

// The exact name is tried first, then the mangled form with its length prefix: "count" is looked
// up again as "_ZL5count".
std::optional<Symbol> Image::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    // A file-static object of C++ carries its name mangled for internal linkage.
    if (it == symbols.end()) it = symbols.find("_ZL" + std::to_string(name.size()) + name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
}

std::uint32_t Image::word(std::uint32_t addr) const {
    if (addr + 4 > kFlashSize) throw ImageError("word outside flash at " + sim::hex(addr));
    return le32(flash, addr);
}

// A zero length is accepted up to and including the end of flash and gives an empty vector.
std::vector<std::uint8_t> Image::bytes(std::uint32_t addr, std::uint32_t len) const {
    if (std::uint64_t(addr) + len > kFlashSize) {
        throw ImageError("range outside flash at " + sim::hex(addr));
    }
    return {flash.begin() + addr, flash.begin() + addr + len};
}

// The sum wraps modulo 2^32, so it is 0 when word 7 is the two's complement of the sum of words 0
// to 6. Fully erased flash does not pass: eight words of 0xFFFFFFFF sum to 0xFFFFFFF8.
std::uint32_t vector_sum(const std::vector<std::uint8_t>& flash) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 8; ++i) sum += le32(flash, 4 * i);
    return sum;
}

Image parse_elf(const std::vector<std::uint8_t>& f) {
    // An ELF32 header is 52 bytes, so the fixed header fields read below all lie inside the file
    // once this passes.
    if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) {
        throw ImageError("ELF: no ELF magic");
    }
    if (f[4] != 1) throw ImageError("ELF: not a 32-bit ELF");
    if (f[5] != 1) throw ImageError("ELF: not little-endian");
    if (le16(f, 16) != 2) throw ImageError("ELF: not an executable (e_type)");
    if (le16(f, 18) != 40) throw ImageError("ELF: not an ARM executable (e_machine)");

    Image img;
    img.kind = Image::Kind::Elf;
    img.flash = erased_flash();

    const std::uint32_t phoff = le32(f, 28);
    const std::uint16_t phentsize = le16(f, 42);
    const std::uint16_t phnum = le16(f, 44);
    if (phnum == 0) throw ImageError("ELF: no program headers");
    if (phentsize < 32) throw ImageError("ELF: bad program header size");
    bool loaded = false;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        // Entries are stepped by the size the file declares, which may exceed the 32 bytes used
        // here.
        const std::size_t ph = std::size_t(phoff) + std::size_t(i) * phentsize;
        const std::uint32_t type = le32(f, ph);
        if (type != 1) continue;  // PT_LOAD only
        const std::uint32_t offset = le32(f, ph + 4);
        // This is the physical address, not the virtual one at ph + 8. Initialised data is linked
        // to run in SRAM but stored in flash, so its virtual address would fail the bounds check
        // in place().
        const std::uint32_t paddr = le32(f, ph + 12);
        const std::uint32_t filesz = le32(f, ph + 16);
        const std::uint32_t memsz = le32(f, ph + 20);
        if (filesz > memsz) throw ImageError("ELF: segment file size above its memory size");
        if (filesz == 0) continue;  // zero-initialised: start-up's job, not the programmer's
        if (std::uint64_t(offset) + filesz > f.size()) {
            throw ImageError("ELF: segment runs past the end of the file");
        }
        // A flash programmer writes each segment at its load address.
        place(img, paddr, f.data() + offset, filesz, "ELF");
        loaded = true;
    }
    // Reached when every loadable segment has a file size of zero, or there is none.
    if (!loaded) throw ImageError("ELF: nothing to load");

    // Symbols: every SHT_SYMTAB with its linked string table.
    const std::uint32_t shoff = le32(f, 32);
    const std::uint16_t shentsize = le16(f, 46);
    const std::uint16_t shnum = le16(f, 48);
    // Section headers are optional, so a stripped executable still loads, with an empty symbol
    // table.
    if (shoff != 0 && shnum != 0) {
        if (shentsize < 40) throw ImageError("ELF: bad section header size");
        auto sh = [&](std::uint32_t idx, std::uint32_t field) {
            return le32(f, std::size_t(shoff) + std::size_t(idx) * shentsize + field);
        };
        for (std::uint16_t i = 0; i < shnum; ++i) {
            if (sh(i, 4) != 2) continue;  // SHT_SYMTAB
            const std::uint32_t off = sh(i, 16), size = sh(i, 20), link = sh(i, 24);
            const std::uint32_t entsize = sh(i, 36);
            // The link is used as a section index just below, and the loop reads up to byte 12 of
            // each entry, so both are checked first.
            if (link >= shnum || entsize < 16) throw ImageError("ELF: bad symbol table");
            const std::uint32_t stroff = sh(link, 16), strsize = sh(link, 20);
            if (std::uint64_t(off) + size > f.size() ||
                std::uint64_t(stroff) + strsize > f.size()) {
                throw ImageError("ELF: symbol table runs past the end of the file");
            }
            for (std::uint32_t s = off; s + entsize <= off + size; s += entsize) {
                const std::uint32_t name = le32(f, s);
                if (name == 0 || name >= strsize) continue;
                const char* p = reinterpret_cast<const char*>(f.data() + stroff + name);
                // The search for the terminator stops at the end of the string table, so an
                // unterminated last name cannot run on into other data.
                const std::size_t n = strnlen(p, strsize - name);
                const unsigned type = f[s + 12] & 0xF;
                if (type > 2) continue;  // NOTYPE, OBJECT, FUNC
                // First definition wins: a global and a local of one name keep the global
                // only if it comes first, which is what nm users expect.
                img.symbols.emplace(std::string(p, n), Symbol{le32(f, s + 4), le32(f, s + 8)});
            }
        }
    }
    return img;
}

Image parse_bin(const std::vector<std::uint8_t>& file) {
    // The checksum covers eight words of 4 bytes, hence the minimum of 32. A longer file that does
    // not fill flash leaves the rest at 0xFF.
    if (file.size() < 32) throw ImageError("image shorter than the first eight vector words");
    if (file.size() > kFlashSize) throw ImageError("image larger than the 32 KB of flash");
    Image img;
    img.kind = Image::Kind::Bin;
    img.flash = erased_flash();
    std::memcpy(img.flash.data(), file.data(), file.size());
    return img;
}

Image parse_hex(const std::string& text) {
    Image img;
    img.kind = Image::Kind::Hex;
    img.flash = erased_flash();
    std::istringstream in(text);
    std::string line;
    std::uint32_t upper = 0;
    bool ended = false;
    int lineno = 0;
    auto fail = [&](const std::string& why) {
        throw ImageError("HEX line " + std::to_string(lineno) + ": " + why);
    };
    while (std::getline(in, line)) {
        // Blank lines are counted too, so the number in an error matches the line in a text
        // editor.
        ++lineno;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (ended) fail("data after the end record");
        // The shortest record is a colon and five bytes, 11 characters, which guarantees that
        // rec[0] to rec[3] exist below.
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0) fail("not a record");
        std::vector<std::uint8_t> rec;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            char* end = nullptr;
            const std::string byte = line.substr(i, 2);
            const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
            if (end != byte.c_str() + 2) fail("not hexadecimal");
            rec.push_back(std::uint8_t(v));
        }
        const std::size_t len = rec[0];
        // The five extra bytes are the count, two of address, the type and the checksum: 16 data
        // bytes make a record of 21.
        if (rec.size() != len + 5) fail("length does not match");
        std::uint8_t sum = 0;
        for (std::uint8_t b : rec) sum = std::uint8_t(sum + b);
        // The checksum byte is part of the sum, so a good record totals 0 modulo 256. The end
        // record :00000001FF gives 0x01 + 0xFF = 0x100, which truncates to 0.
        if (sum != 0) fail("bad checksum");
        const std::uint32_t addr = std::uint32_t(rec[1]) << 8 | rec[2];
        switch (rec[3]) {
            case 0x00: place(img, std::uint64_t(upper) + addr, rec.data() + 4, len, "HEX"); break;
            case 0x01: ended = true; break;
            case 0x02:
                if (len != 2) fail("bad segment address record");
                // The base is replaced, not added to, and holds until the next address record. A
                // value of 0x1000 here gives 0x10000, as does 0x0001 in a type 4 record.
                upper = (std::uint32_t(rec[4]) << 8 | rec[5]) << 4;
                break;
            case 0x04:
                if (len != 2) fail("bad linear address record");
                upper = (std::uint32_t(rec[4]) << 8 | rec[5]) << 16;
                break;
            case 0x03:
            case 0x05: break;  // start address: the core takes it from the vector table
            default: fail("unknown record type");
        }
    }
    // A file cut off between records would otherwise load as a partial image.
    if (!ended) throw ImageError("HEX: no end record");
    return img;
}

Image load_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError("cannot read " + path);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    Image img;
    // Neither 0x7F nor ':' (0x3A) is a multiple of 4, so a raw image whose first word is a
    // word-aligned stack pointer cannot be mistaken for ELF or HEX.
    if (file.size() >= 4 && std::memcmp(file.data(), "\x7f" "ELF", 4) == 0) {
        img = parse_elf(file);
        img.path = path;
    } else if (!file.empty() && file[0] == ':') {
        img = parse_hex(std::string(file.begin(), file.end()));
        img.path = path;
        require_checksum(img, "HEX image");
    } else {
        // An empty file also ends up here and is refused as too short.
        img = parse_bin(file);
        img.path = path;
        require_checksum(img, "flash image");
    }
    return img;
}

}  // namespace emu
