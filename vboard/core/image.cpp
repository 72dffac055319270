/*
 * Turns a file on disk into the flash contents the board boots from, plus a symbol table when the
 * file is an ELF. load_image reads the whole file, picks a parser by the leading bytes, and the
 * parser lays its data over a flash filled with 0xFF. The ELF path places segments, then reads
 * symbols, then checks where they lie, in that order because the last step looks names up in the
 * table the second one fills. The vector checksum is tested in load_image and not in the parsers,
 * so a direct caller of parse_bin or parse_hex gets an image without that test. Refusals travel as
 * ImageError, and load_image puts the path in front.
 */
#include "vboard/core/image.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/hex.hpp"
#include "vboard/core/symbols.hpp"

namespace emu {

namespace {

// Each byte is widened before its shift, since a plain uint8_t would become a signed int and a
// shift by 24 could reach the sign bit. Bytes 00 10 00 10 give 0x10001000.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t off) {
    if (off + 4 > b.size()) throw ImageError("word past the end of the image");
    return std::uint32_t(b[off]) | std::uint32_t(b[off + 1]) << 8 |
           std::uint32_t(b[off + 2]) << 16 | std::uint32_t(b[off + 3]) << 24;
}

// The full kFlashSize is allocated whatever the input's length, so the parsers can copy to any
// checked flash offset without growing the vector.
std::vector<std::uint8_t> erased_flash() { return std::vector<std::uint8_t>(kFlashSize, 0xFF); }

// [addr, addr + len) inside [base, base + size); 64-bit so that no sum wraps.
bool within(std::uint64_t addr, std::uint64_t len, std::uint32_t base, std::uint32_t size) {
    // The end may touch the region's end: 0x7FFC with 4 bytes stops at 0x8000 and passes, with 5
    // it fails. A length of 0 passes even at the address just past the region.
    return addr >= base && addr + len <= std::uint64_t(base) + size;
}

bool in_flash(std::uint64_t addr, std::uint64_t len) {
    return within(addr, len, kFlashBase, kFlashSize);
}

bool in_sram(std::uint64_t addr, std::uint64_t len) {
    return within(addr, len, kSramBase, kSramSize);
}

std::string bytes_at(std::uint64_t addr, std::uint64_t len) {
    return sim::hex(std::uint32_t(addr)) + " (" + std::to_string(len) + " bytes)";
}

// The sum is taken modulo 2^32, so a valid image carries in one word the negative of the other
// seven.
void require_checksum(const Image& img, const char* what) {
    const std::uint32_t sum = vector_sum(img.flash);
    if (sum != 0) {
        throw ImageError(std::string(what) + ": vector words 0 to 7 sum to " + sim::hex(sum) +
                         ", not 0; the boot ROM would not start it (patch word 7 with the "
                         "image tool)");
    }
}

// ---- ELF ----

[[noreturn]] void elf_fail(const std::string& why) { throw ImageError("ELF: " + why); }

// -1 asks libelf for its latest error, so call this before another libelf call can replace it.
std::string elf_why() {
    const char* m = elf_errmsg(-1);
    return m != nullptr ? m : "unknown libelf error";
}

// Owns the libelf descriptor, so that the many elf_fail throws below still end it. Copying is
// deleted because two owners would call elf_end twice on one descriptor.
struct ElfHandle {
    Elf* elf = nullptr;
    ElfHandle() = default;
    ElfHandle(const ElfHandle&) = delete;
    ElfHandle& operator=(const ElfHandle&) = delete;
    ~ElfHandle() {
        if (elf != nullptr) elf_end(elf);
    }
};

// What the virtual board reads through its symbols on a boot must lie where the linker
// script puts it; a marker is an address only, and may sit just past its region's end.
// vboard bench's layout figures are not checked: the default linker script of a core-only
// image puts _edata and the like in flash.
void check_symbols(const Image& img) {
    // A symbol the image lacks is passed over here, so a stripped ELF goes through; a symbol that
    // is present but misplaced is refused.
    for (const FirmwareSymbol& p : kFirmwareSymbols) {
        const auto s = img.symbol(p.name);
        if (!s || p.reader != SymbolReader::Boot || in_region(p, *s)) continue;
        const bool marker = p.kind == SymbolKind::Marker;
        // A function symbol's value has bit 0 set for Thumb; the message shows the address of the
        // code itself.
        const std::uint32_t addr = p.kind == SymbolKind::Function ? (s->value & ~1u) : s->value;
        elf_fail(std::string("symbol ") + p.name + " at " +
                 (marker ? sim::hex(addr) : bytes_at(addr, s->size)) + " is not in " +
                 (p.region == SymbolRegion::Flash ? "flash" : "SRAM"));
    }
}

// Headers come through libelf, but the bytes come from f, the file as read, because libelf may
// alter its own copy. Each segment passes its range checks before the copy into flash, which
// relies on them for both its source and its target.
void load_segments(Elf* elf, const std::vector<std::uint8_t>& f, Image& img) {
    std::size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0) elf_fail("bad program headers: " + elf_why());
    if (phnum == 0) elf_fail("no program headers");

    // A half-open range of flash offsets already filled, with the segment's index for the overlap
    // message.
    struct Placed {
        std::uint32_t start, end;
        std::size_t segment;
    };
    std::vector<Placed> placed;
    bool loaded = false;
    for (std::size_t i = 0; i < phnum; ++i) {
        // Copied out: the headers sit at any offset the file gives, aligned or not.
        GElf_Phdr p;
        if (gelf_getphdr(elf, int(i), &p) == nullptr) {
            elf_fail("bad program headers: " + elf_why());
        }
        if (p.p_type != PT_LOAD) continue;
        const std::string seg = "segment " + std::to_string(i);
        // The run address check below covers p_memsz bytes, so it vouches for the file's bytes as
        // well only if they are no more than that.
        if (p.p_filesz > p.p_memsz) elf_fail(seg + ": file size above its memory size");
        if (std::uint64_t(p.p_offset) + p.p_filesz > f.size()) {
            elf_fail(seg + ": runs past the end of the file");
        }
        // Where it runs: all of it in flash or all of it in SRAM.
        if (!in_flash(p.p_vaddr, p.p_memsz) && !in_sram(p.p_vaddr, p.p_memsz)) {
            elf_fail(seg + ": runs at " + bytes_at(p.p_vaddr, p.p_memsz) +
                     ", neither in flash nor in SRAM");
        }
        // Leaving before the load address checks lets a segment with nothing in the file name an
        // SRAM load address.
        if (p.p_filesz == 0) continue;  // zero-initialised: start-up's job, not the programmer's
        // A flash programmer writes each segment at its load address, and writes flash only.
        if (in_sram(p.p_paddr, 1)) {
            elf_fail(seg + ": loads at " + sim::hex(std::uint32_t(p.p_paddr)) +
                     ", in SRAM; a flash programmer writes flash only");
        }
        // A load address in SRAM would fail here as well; it is tested first to give the more
        // exact reason.
        if (!in_flash(p.p_paddr, p.p_filesz)) {
            elf_fail(seg + ": loads at " + bytes_at(p.p_paddr, p.p_filesz) +
                     ", outside the 32 KB of flash");
        }
        const auto start = std::uint32_t(p.p_paddr - kFlashBase);
        const auto end = std::uint32_t(start + p.p_filesz);
        for (const Placed& q : placed) {
            // Ranges that merely touch are no overlap: after [0, 0x100), a segment starting at
            // 0x100 fails the first comparison and is accepted.
            if (start < q.end && q.start < end) {
                elf_fail(seg + ": loads over segment " + std::to_string(q.segment));
            }
        }
        placed.push_back({start, end, i});
        std::memcpy(img.flash.data() + start, f.data() + p.p_offset, p.p_filesz);
        loaded = true;
    }
    // Reached when every PT_LOAD segment was empty in the file, or there was none; flash would
    // still be fully erased.
    if (!loaded) elf_fail("nothing to load");
}

// Collects names from the symbol table sections into img.symbols. A file without such a section
// leaves the map empty and is not an error. The header table is checked against the file size
// before the walk over the sections.
void read_symbols(Elf* elf, const Elf32_Ehdr& eh, std::size_t file_size, Image& img) {
    if (eh.e_shoff == 0) return;  // no section headers, so no symbols
    std::size_t shnum = 0;
    if (elf_getshdrnum(elf, &shnum) != 0) elf_fail("bad section headers: " + elf_why());
    // libelf would take headers past the end for none at all and lose the symbols quietly.
    if (shnum != 0 && eh.e_shentsize != sizeof(Elf32_Shdr)) {
        elf_fail("section header size " + std::to_string(eh.e_shentsize) + ", not 40");
    }
    // e_shnum 0 means the count is in section 0 (libelf reads it there); else the two
    // agree unless libelf gave up on the table.
    const std::size_t declared = eh.e_shnum != 0 ? eh.e_shnum : shnum;
    // Done in 64 bits so that a huge offset or count cannot wrap. Ten headers at offset 1000 need
    // a file of at least 1400 bytes.
    if (std::uint64_t(eh.e_shoff) + std::uint64_t(declared) * sizeof(Elf32_Shdr) > file_size) {
        elf_fail("section headers run past the end of the file");
    }
    if (shnum != declared) elf_fail("unreadable section headers");
    // Starting from null, elf_nextscn gives section 1 first, so the reserved section 0 is not
    // visited.
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        const GElf_Shdr* sh = gelf_getshdr(scn, &shdr);
        if (sh == nullptr) elf_fail("bad section header: " + elf_why());
        // A dynamic symbol table has another type, SHT_DYNSYM, and is passed over.
        if (sh->sh_type != SHT_SYMTAB) continue;
        if (sh->sh_entsize != sizeof(Elf32_Sym)) elf_fail("bad symbol table entry size");
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr) elf_fail("bad symbol table: " + elf_why());
        // An entry is 16 bytes: a table of 160 bytes gives n = 10, and the loop reads entries 1 to
        // 9.
        const std::size_t n = data->d_size / sizeof(Elf32_Sym);
        for (std::size_t k = 1; k < n; ++k) {  // entry 0 is the null symbol
            GElf_Sym sym;
            if (gelf_getsym(data, int(k), &sym) == nullptr) {
                elf_fail("bad symbol " + std::to_string(k) + ": " + elf_why());
            }
            const unsigned type = GELF_ST_TYPE(sym.st_info);
            // Drops section and file name entries. Untyped symbols stay, since labels from
            // assembly or a linker script commonly have no type.
            if (type != STT_NOTYPE && type != STT_OBJECT && type != STT_FUNC) continue;
            if (sym.st_name == 0) continue;
            // For a symbol table, sh_link is the index of the string table that holds its names.
            const char* name = elf_strptr(elf, sh->sh_link, sym.st_name);
            if (name == nullptr) {
                elf_fail("symbol " + std::to_string(k) + " has no name: " + elf_why());
            }
            // First definition wins: a global and a local of one name keep the global
            // only if it comes first, which is what nm users expect.
            img.symbols.emplace(name,
                                Symbol{std::uint32_t(sym.st_value), std::uint32_t(sym.st_size)});
        }
    }
}

// ---- Intel HEX ----

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Formats a character for an error message. Spaces, control characters and bytes from 0x7F up come
// out as numbers, which keeps the message on one readable line. The cast comes first because char
// may be signed.
std::string shown(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7F) return std::string("'") + c + "'";
    return "byte " + sim::hex(u, 2);
}

// ---- files ----

std::string what_it_is(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Checks the path, opens it, checks again what was opened, then reads to the end under the size
// limit. An empty file comes back as an empty vector; load_image passes that to parse_bin, which
// refuses it as too short.
std::vector<std::uint8_t> read_image_file(const std::string& path) {
    const std::string too_big = "larger than the " + std::to_string(kMaxImageFile / (1024 * 1024)) +
                                " MB an image file may have";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw ImageError(path + ": cannot read: " + std::strerror(errno));
    }
    // Checked before the open: opening a FIFO would wait for a writer, a device may act.
    if (!S_ISREG(st.st_mode)) {
        throw ImageError(path + ": " + what_it_is(st.st_mode) + ", not an image file");
    }
    if (std::uint64_t(st.st_size) > kMaxImageFile) throw ImageError(path + ": " + too_big);
    // Should the path have turned into a FIFO since the stat, O_NONBLOCK keeps the open from
    // waiting for a writer; O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw ImageError(path + ": cannot read: " + std::strerror(errno));
    // Closes the descriptor on the normal return and on each throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The name may lead to a different file by now, so the type is tested again on the descriptor
    // itself.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ImageError(path + ": " + what_it_is(st.st_mode) + ", not an image file");
    }
    std::vector<std::uint8_t> file;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has failed without harm and is repeated; this test must
        // come before the general one for errors.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ImageError(path + ": cannot read: " + std::strerror(errno));
        if (n == 0) break;
        // It may have grown since the stat.
        if (file.size() + std::size_t(n) > kMaxImageFile) throw ImageError(path + ": " + too_big);
        file.insert(file.end(), buf, buf + n);
    }
    return file;
}

}  // namespace

// The exact name is tried first, then the mangled form with its length: "count" becomes
// "_ZL5count". A static inside a namespace is mangled differently and needs its full mangled name.
std::optional<Symbol> Image::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    // A file-static object of C++ carries its name mangled for internal linkage.
    if (it == symbols.end()) it = symbols.find("_ZL" + std::to_string(name.size()) + name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
}

// A linear scan in the order of the stored names, so where two symbols cover addr the one that
// sorts first is returned.
std::optional<std::string> Image::symbol_at(std::uint32_t addr) const {
    for (const auto& [name, sym] : symbols) {
        // A function's value carries the Thumb bit.
        const std::uint32_t lo = addr < kSramBase ? sym.value & ~1u : sym.value;
        // Comparing addr with lo first keeps the subtraction from wrapping, and comparing the
        // difference with the size avoids a sum that could. A function of value 0x101 and size
        // 0x20 starts at 0x100, so address 0x10C is reported with "+12".
        if (sym.size == 0 || addr < lo || addr - lo >= sym.size) continue;
        int status = -1;
        // The demangler allocates its result with malloc, hence the free below, which also accepts
        // null. A C name such as main is not a mangled one and is used as it stands.
        char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        std::string out = status == 0 && plain != nullptr ? plain : name;
        std::free(plain);
        if (addr != lo) out += "+" + std::to_string(addr - lo);
        return out;
    }
    return std::nullopt;
}

// The sum is widened because 0xFFFFFFFE + 4 would wrap to 2 in 32 bits and pass. The last address
// accepted is 0x7FFC; alignment is not required.
std::uint32_t Image::word(std::uint32_t addr) const {
    if (std::uint64_t(addr) + 4 > kFlashSize) {
        throw ImageError("word outside flash at " + sim::hex(addr));
    }
    return le32(flash, addr);
}

std::vector<std::uint8_t> Image::bytes(std::uint32_t addr, std::uint32_t len) const {
    // Tested against the vector as well, since flash is a public member that may hold fewer than
    // kFlashSize bytes, and the iterators below must stay inside it.
    if (std::uint64_t(addr) + len > kFlashSize || std::uint64_t(addr) + len > flash.size()) {
        throw ImageError("range outside flash at " + sim::hex(addr));
    }
    return {flash.begin() + addr, flash.begin() + addr + len};
}

// Wraps modulo 2^32 by design: if words 0 to 6 sum to 0x10001234, word 7 must be 0xEFFFEDCC. Eight
// erased words sum to 0xFFFFFFF8, so an image that leaves the vectors unwritten does not pass for
// valid. A vector shorter than 32 bytes makes le32 throw.
std::uint32_t vector_sum(const std::vector<std::uint8_t>& flash) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 8; ++i) sum += le32(flash, 4 * i);
    return sum;
}

Image parse_elf(const std::vector<std::uint8_t>& f) {
    if (f.size() < 4 || std::memcmp(f.data(),
                                    "\x7f"
                                    "ELF",
                                    4) != 0)
        elf_fail("no ELF magic");
    // Must come before the identification bytes are indexed below.
    if (f.size() < sizeof(Elf32_Ehdr)) elf_fail("truncated file header");
    if (f[EI_CLASS] != ELFCLASS32) elf_fail("not a 32-bit ELF");
    if (f[EI_DATA] != ELFDATA2LSB) elf_fail("not little-endian");
    if (f[EI_VERSION] != EV_CURRENT) elf_fail("unknown ELF version");
    // libelf requires this call before its other functions are used.
    if (elf_version(EV_CURRENT) == EV_NONE) elf_fail("libelf: " + elf_why());

    // libelf may convert in place, so it reads a copy of its own.
    std::vector<char> copy(f.begin(), f.end());
    // Declared after copy so that it is destroyed first: elf_memory works on the caller's buffer,
    // which must outlive the descriptor.
    ElfHandle h;
    h.elf = elf_memory(copy.data(), copy.size());
    if (h.elf == nullptr || elf_kind(h.elf) != ELF_K_ELF) elf_fail("unreadable: " + elf_why());
    const Elf32_Ehdr* eh = elf32_getehdr(h.elf);
    if (eh == nullptr) elf_fail("bad file header: " + elf_why());
    if (eh->e_type != ET_EXEC) {
        elf_fail("not an executable (e_type " + std::to_string(eh->e_type) + ")");
    }
    if (eh->e_machine != EM_ARM) {
        elf_fail("not an ARM executable (e_machine " + std::to_string(eh->e_machine) + ")");
    }
    if (eh->e_version != EV_CURRENT) elf_fail("unknown ELF version");
    // The entry size matters only if there are entries; a file with none is left for load_segments
    // to refuse.
    if (eh->e_phnum != 0 && eh->e_phentsize != sizeof(Elf32_Phdr)) {
        elf_fail("program header size " + std::to_string(eh->e_phentsize) + ", not 32");
    }

    Image img;
    img.kind = Image::Kind::Elf;
    img.flash = erased_flash();
    load_segments(h.elf, f, img);
    read_symbols(h.elf, *eh, f.size(), img);
    check_symbols(img);
    return img;
}

// A file shorter than flash leaves the rest erased. Both size limits precede the copy, which has
// no bound of its own.
Image parse_bin(const std::vector<std::uint8_t>& file) {
    if (file.size() < 32) throw ImageError("image shorter than the first eight vector words");
    if (file.size() > kFlashSize) throw ImageError("image larger than the 32 KB of flash");
    Image img;
    img.kind = Image::Kind::Bin;
    img.flash = erased_flash();
    std::memcpy(img.flash.data(), file.data(), file.size());
    return img;
}

// Handles one record per line: decode the digits, check length and checksum, then act on the type.
// Address records change base and segmented for the data records after them, so the order of lines
// matters.
Image parse_hex(const std::string& text) {
    Image img;
    img.kind = Image::Kind::Hex;
    img.flash = erased_flash();
    // Lines are counted from 1, which leaves 0 free to mean unwritten.
    std::vector<int> written_by(kFlashSize, 0);  // the line that wrote each byte, 0: none
    std::uint32_t base = 0;
    bool segmented = false;  // type 02: offsets wrap within their 64 KB segment
    bool ended = false, started = false;
    int lineno = 0;
    // Captures lineno by reference, so each message names the line being handled at the time of
    // the call.
    auto fail = [&](const std::string& why) {
        throw ImageError("HEX line " + std::to_string(lineno) + ": " + why);
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        ++lineno;
        const std::size_t eol = text.find('\n', pos);
        // The last line may end without a newline; its record then runs to the end of the text.
        const std::size_t stop = eol == std::string::npos ? text.size() : eol;
        std::string_view line(text.data() + pos, stop - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Comes before the empty line test, so a blank line after the end record is reported as
        // text after it.
        if (ended) fail("text after the end record");
        if (line.empty()) fail("empty line, not a record");
        if (line[0] != ':') fail("a record starts with ':', not " + shown(line[0]));
        // At most 255 data bytes plus 5 others, two digits each, and the colon: 521 characters.
        if (line.size() > 1 + 2 * (255 + 5)) fail("longer than any record");
        std::vector<std::uint8_t> rec;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const int hi = hex_digit(line[i]);
            if (hi < 0) {
                fail(shown(line[i]) + " at column " + std::to_string(i + 1) +
                     " is not a hex digit");
            }
            if (i + 1 >= line.size()) fail("odd number of hex digits");
            const int lo = hex_digit(line[i + 1]);
            if (lo < 0) {
                fail(shown(line[i + 1]) + " at column " + std::to_string(i + 2) +
                     " is not a hex digit");
            }
            rec.push_back(std::uint8_t(hi << 4 | lo));
        }
        // The five are the length, two address bytes, the type and the checksum; this also makes
        // rec[0] to rec[3] valid to read.
        if (rec.size() < 5) fail("shorter than a record");
        const std::size_t len = rec[0];
        if (rec.size() != len + 5) {
            fail("length byte says " + std::to_string(len) + " data bytes, the record has " +
                 std::to_string(rec.size() - 5));
        }
        // The checksum byte is included, so a good record adds up to 0 modulo 256: in
        // ":00000001FF" the bytes 01 and FF make 0x100, which is cut to 0.
        std::uint8_t sum = 0;
        for (std::uint8_t b : rec) sum = std::uint8_t(sum + b);
        if (sum != 0) fail("bad checksum");
        const std::uint32_t offset = std::uint32_t(rec[1]) << 8 | rec[2];
        const std::uint8_t* data = rec.data() + 4;
        const std::string type = sim::hex(rec[3], 2);
        auto address_record = [&](std::size_t want, const char* what) {
            if (len != want || offset != 0) {
                fail(std::string(what) + " record takes " + std::to_string(want) +
                     " data bytes and address 0000");
            }
        };
        switch (rec[3]) {
            case 0x00: {
                // With segmented set, offset 0xFFFF and i = 1 land on base itself; in linear mode
                // they would land on base + 0x10000.
                for (std::size_t i = 0; i < len; ++i) {
                    // Modulo 2^32, and within the segment for segment addresses.
                    const std::uint32_t at = segmented ? base + ((offset + i) & 0xFFFF)
                                                       : base + offset + std::uint32_t(i);
                    // Guards the two array accesses below, where the address serves directly as an
                    // index because flash starts at 0.
                    if (!in_flash(at, 1)) {
                        fail("data at " + sim::hex(at) + " lies outside the 32 KB of flash");
                    }
                    // Refused even when both records give the byte the same value.
                    if (written_by[at] != 0) {
                        fail("data at " + sim::hex(at) + " overlaps line " +
                             std::to_string(written_by[at]));
                    }
                    written_by[at] = lineno;
                    img.flash[at] = data[i];
                }
                break;
            }
            case 0x01:
                address_record(0, "the end");
                ended = true;
                break;
            case 0x02:
                address_record(2, "an extended segment address");
                // The value counts in units of 16 bytes: data 00 10 gives a base of 0x100.
                base = (std::uint32_t(data[0]) << 8 | data[1]) << 4;
                segmented = true;
                break;
            case 0x04:
                address_record(2, "an extended linear address");
                // The value is the upper half of the address: data 10 00 gives 0x10000000. A base
                // outside flash is not refused here, only data that lands there.
                base = (std::uint32_t(data[0]) << 8 | data[1]) << 16;
                segmented = false;
                break;
            case 0x05:
                // The core takes its start from the vector table; the record is only checked.
                address_record(4, "a start linear address");
                if (started) fail("a second start address record");
                started = true;
                break;
            default:
                fail("record type " + type + " is not one of 00, 01, 02, 04, 05");
        }
    }
    // Without the end record the text may have been cut off between two lines, which no record's
    // checksum would show.
    if (!ended) throw ImageError("HEX: no end record");
    return img;
}

// The read stays outside the try because its errors already start with the path, which the handler
// would add a second time.
Image load_image(const std::string& path) {
    const std::vector<std::uint8_t> file = read_image_file(path);
    Image img;
    try {
        if (file.size() >= 4 && std::memcmp(file.data(),
                                            "\x7f"
                                            "ELF",
                                            4) == 0) {
            img = parse_elf(file);
        } else if (!file.empty() && file[0] == ':') {
            // One character decides. A raw image begins with the initial stack pointer, normally a
            // multiple of 4, so its first byte is not expected to be 0x3A, the code of ':'.
            img = parse_hex(std::string(file.begin(), file.end()));
            require_checksum(img, "HEX image");
        } else {
            img = parse_bin(file);
            require_checksum(img, "flash image");
        }
    } catch (const ImageError& e) {
        throw ImageError(path + ": " + e.what());
    }
    img.path = path;
    return img;
}

}  // namespace emu
