#!/usr/bin/env python3
"""Checks the linked firmware.elf, its map and its code against the memory image the
LPC1343 boots: vector table, flash and SRAM layout, what comes from the C library, that
the link step rejects a second claim on one vector word, and that every symbol the virtual
board reads is there with its size.

Environment: FIRMWARE_ELF (firmware.map and compile_commands.json beside it),
LINKER_SCRIPT, SOURCE_DIR, and the cross tools READELF, OBJCOPY, OBJDUMP, CXX.
"""

import json
import os
import re
import shlex
import struct
import subprocess
import tempfile
import unittest

FIRMWARE_ELF = os.environ.get("FIRMWARE_ELF", "")
LINKER_SCRIPT = os.environ.get("LINKER_SCRIPT", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")
READELF = os.environ.get("READELF", "arm-none-eabi-readelf")
OBJCOPY = os.environ.get("OBJCOPY", "arm-none-eabi-objcopy")
OBJDUMP = os.environ.get("OBJDUMP", "arm-none-eabi-objdump")
CXX = os.environ.get("CXX", "arm-none-eabi-g++")

SRAM_BASE = 0x10000000
SRAM_TOP = 0x10002000
VECTOR_WORDS = 72
VECTOR_END = 4 * VECTOR_WORDS  # 0x120
CODE_START = 0x200


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def sections(elf):
    """{name: dict(index, addr, size, flags)} from readelf's section headers."""
    out = {}
    for line in run(READELF, "-SW", elf).splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(.*)$", line)
        if not m or m.group(1) == "0":
            continue
        tokens = m.group(2).split()
        if len(tokens) not in (9, 10):
            continue
        name, _type, addr, _off, size, _es = tokens[:6]
        flags = tokens[6] if len(tokens) == 10 else ""
        out[name] = {"index": int(m.group(1)), "addr": int(addr, 16), "size": int(size, 16),
                     "flags": flags}
    return out


def symbols(elf, demangle=True):
    """[dict(value, size, type, bind, ndx, name)] from readelf, names demangled unless not."""
    out = []
    for line in run(READELF, "-sW", *(["-C"] if demangle else []), elf).splitlines():
        parts = line.split(None, 7)
        if len(parts) != 8 or not parts[0].endswith(":") or parts[0] == "Num:":
            continue
        _num, value, size, typ, bind, _vis, ndx, name = parts
        out.append({"value": int(value, 16), "size": int(size, 0), "type": typ, "bind": bind,
                    "ndx": ndx, "name": name})
    return out


def section_bytes(elf, name):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "section.bin")
        run(OBJCOPY, "-O", "binary", "-j", name, elf, path)
        with open(path, "rb") as f:
            return f.read()


def archive_members(map_text):
    """(archive, member) pairs that the link pulled in, from the map's first table."""
    members = []
    m = re.search(r"^Archive member included to satisfy reference by file \(symbol\)\n(.*?)"
                  r"^(Allocating common symbols|Discarded input sections|Memory Configuration)",
                  map_text, re.S | re.M)
    if not m:
        return members
    for line in m.group(1).splitlines():
        hit = re.match(r"^(\S+\.a)\((\S+)\)", line)
        if hit:
            members.append((os.path.basename(hit.group(1)), hit.group(2)))
    return members


# From the C library the firmware takes memcpy and memset, nothing else.
ALLOWED_LIBC_MEMBER = re.compile(r"(^|[-_])(aeabi_)?mem(cpy|set)([-_.]|$)")
# C library names that would mean its stdio, heap or system layer came along.
FORBIDDEN_SYMBOLS = re.compile(
    r"^_*(v?[fsn]?printf|_?printf_r|v?fprintf_r|puts|fputs|fputc|putchar|_putchar_r|"
    r"malloc|_malloc_r|free|_free_r|calloc|realloc|_sbrk|sbrk|_write|_read|__sinit|"
    r"_impure_ptr|_reent|__sfp|_fflush_r|fflush|abort|exit|atexit)$")


def libc_intruders(members):
    return [f"{a}({m})" for a, m in members
            if not a.startswith("libgcc") and not ALLOWED_LIBC_MEMBER.search(m)]


def require_elf():
    if not FIRMWARE_ELF:
        raise AssertionError("FIRMWARE_ELF is not set")
    if not os.path.isfile(FIRMWARE_ELF):
        raise AssertionError(f"{FIRMWARE_ELF} does not exist: build the arm preset first")


class ImageLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_elf()
        cls.sections = sections(FIRMWARE_ELF)
        cls.symbols = symbols(FIRMWARE_ELF)
        cls.by_name = {}
        for s in cls.symbols:
            cls.by_name.setdefault(s["name"], s)
        with open(os.path.join(os.path.dirname(FIRMWARE_ELF), "firmware.map")) as f:
            cls.map = f.read()

    def sym(self, name):
        self.assertIn(name, self.by_name, f"no symbol {name}")
        return self.by_name[name]

    def test_vector_table(self):
        irq = self.sections.get("__irq")
        self.assertIsNotNone(irq, "no __irq section")
        self.assertEqual((irq["addr"], irq["size"]), (0, VECTOR_END))
        words = struct.unpack(f"<{VECTOR_WORDS}I", section_bytes(FIRMWARE_ELF, "__irq"))

        self.assertEqual(words[0], SRAM_TOP, "word 0: initial stack pointer")
        entry = self.sym("entry")
        self.assertEqual(words[1], entry["value"] | 1, "word 1: entry with the Thumb bit")
        handler = self.sym("systick_interrupt()")
        self.assertEqual(words[15], handler["value"] | 1,
                         "word 15: systick_interrupt with the Thumb bit")
        claimed = {0, 1, 15}
        stray = {n: f"0x{w:08X}" for n, w in enumerate(words) if n not in claimed and w}
        self.assertEqual(stray, {}, "unclaimed vector words must be 0")

    def test_flash_layout(self):
        text = self.sections.get(".text")
        self.assertIsNotNone(text, "no .text section")
        self.assertEqual(text["addr"], CODE_START, "code starts at 0x200")
        for name, s in self.sections.items():
            if "A" not in s["flags"] or s["size"] == 0:
                continue
            with self.subTest(section=name):
                start, end = s["addr"], s["addr"] + s["size"]
                self.assertFalse(start < CODE_START and end > VECTOR_END,
                                 f"{name} [0x{start:X}, 0x{end:X}) reaches into 0x120..0x1FF")
                if "X" in s["flags"]:
                    self.assertGreaterEqual(start, CODE_START, f"code section {name} below 0x200")
        for s in self.symbols:
            if s["type"] == "FUNC":
                self.assertGreaterEqual(s["value"] & ~1, CODE_START, s["name"])

    def test_no_dynamic_initialisation(self):
        for name in (".init_array", ".preinit_array", ".ctors", ".fini_array", ".dtors"):
            if name in self.sections:
                self.assertEqual(self.sections[name]["size"], 0, f"{name} has content")

    def test_sram_layout(self):
        data, edata = self.sym("_data")["value"], self.sym("_edata")["value"]
        self.assertEqual(data, SRAM_BASE)
        self.assertEqual(self.sym("_bss")["value"], edata)
        self.assertLessEqual(edata, self.sym("_ebss")["value"])
        # The load image of .data sits at _etext.
        etext = self.sym("_etext")["value"]
        headers = run(READELF, "-lW", FIRMWARE_ELF)
        loads = [l.split() for l in headers.splitlines() if l.strip().startswith("LOAD")]
        sram_loads = [l for l in loads if int(l[2], 16) == SRAM_BASE and int(l[4], 16) > 0]
        self.assertEqual(len(sram_loads), 1, headers)
        self.assertEqual(int(sram_loads[0][3], 16), etext, "initialised data loads from _etext")

    def test_putchar_func_is_the_only_initialised_object(self):
        data = self.sections[".data"]
        in_data = [s["name"] for s in self.symbols
                   if s["type"] == "OBJECT" and s["ndx"] == str(data["index"])]
        self.assertEqual(in_data, ["putchar_func"])
        self.assertEqual(data["size"], 4, "nothing but putchar_func in .data")
        (initial,) = struct.unpack("<I", section_bytes(FIRMWARE_ELF, ".data"))
        self.assertEqual(initial, self.sym("null_putc(unsigned char)")["value"] | 1,
                         "putchar_func starts as null_putc")

    def test_every_other_static_object_is_zero_initialised(self):
        writable = {n for n, s in self.sections.items() if "W" in s["flags"] and "A" in s["flags"]}
        self.assertLessEqual(writable, {".data", ".bss"})
        bss = self.sections.get(".bss")
        for s in self.symbols:
            if s["type"] != "OBJECT" or s["name"] == "putchar_func":
                continue
            if SRAM_BASE <= s["value"] < SRAM_TOP:
                with self.subTest(obj=s["name"]):
                    self.assertIsNotNone(bss)
                    self.assertEqual(s["ndx"], str(bss["index"]), f"{s['name']} not in .bss")

    def test_only_memcpy_and_memset_from_the_c_library(self):
        self.assertEqual(libc_intruders(archive_members(self.map)), [])
        defined = [s["name"] for s in self.symbols if s["ndx"] != "UND"]
        self.assertEqual([n for n in defined if FORBIDDEN_SYMBOLS.match(n)], [])

    def test_entry_calls_main_and_nothing_else(self):
        # Start-up runs before .data and .bss hold their values: its loops stay loops.
        listing = run(OBJDUMP, "-d", "--no-show-raw-insn", "--disassemble=entry", FIRMWARE_ELF)
        self.assertIn("<entry>:", listing)
        called = set(re.findall(r"\sbl[x]?(?:\.w)?\s+[0-9a-f]+ <([^>+]+)", listing))
        self.assertEqual(called, {"main"}, listing)


class MapParsingTest(unittest.TestCase):
    """The library check above is only as good as its reading of the map."""

    MAP = (
        "Archive member included to satisfy reference by file (symbol)\n"
        "\n"
        "/usr/lib/arm-none-eabi/lib/thumb/v7-m/nofp/libc_nano.a(lib_a-memcpy-stub.o)\n"
        "                              CMakeFiles/x.dir/text/lcd-gfx.cpp.obj (memcpy)\n"
        "/usr/lib/arm-none-eabi/lib/thumb/v7-m/nofp/libc_nano.a(lib_a-memset.o)\n"
        "                              CMakeFiles/x.dir/text/lcd-gfx.cpp.obj (memset)\n"
        "/usr/lib/gcc/arm-none-eabi/12.2.1/thumb/v7-m/nofp/libgcc.a(_udivmoddi4.o)\n"
        "                              CMakeFiles/x.dir/a.obj (__aeabi_uldivmod)\n"
        "%s"
        "\n"
        "Discarded input sections\n"
        "\n"
        " .text          0x00000000        0x0 /usr/lib/libc_nano.a(lib_a-printf.o)\n")

    def test_memcpy_memset_and_compiler_helpers_pass(self):
        members = archive_members(self.MAP % "")
        self.assertEqual(len(members), 3)
        self.assertEqual(libc_intruders(members), [])

    def test_stdio_and_heap_members_are_caught(self):
        for member in ("lib_a-printf.o", "lib_a-nano-vfprintf.o", "lib_a-puts.o",
                       "lib_a-nano-mallocr.o", "lib_a-memmove.o", "lib_a-impure.o"):
            with self.subTest(member):
                extra = f"/usr/lib/x/libc_nano.a({member})\n        a.obj (sym)\n"
                self.assertEqual(libc_intruders(archive_members(self.MAP % extra)),
                                 [f"libc_nano.a({member})"])

    def test_forbidden_names(self):
        for name in ("printf", "_printf_r", "vfprintf", "puts", "malloc", "_malloc_r",
                     "_sbrk", "_impure_ptr", "putchar"):
            self.assertTrue(FORBIDDEN_SYMBOLS.match(name), name)
        # The firmware's own names come demangled with their parameters.
        for name in ("printf(char const*, ...)", "putchar(unsigned char)", "memcpy", "memset"):
            self.assertFalse(FORBIDDEN_SYMBOLS.match(name), name)


class VectorClaimLinkTest(unittest.TestCase):
    """Links crafted objects with the project's linker script."""

    def setUp(self):
        if not LINKER_SCRIPT or not os.path.isfile(LINKER_SCRIPT):
            raise AssertionError(f"LINKER_SCRIPT {LINKER_SCRIPT!r} does not exist")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def claim(self, name, word, value):
        """An object that claims vector word `word` the way a firmware module does."""
        src = os.path.join(self.tmp.name, name + ".cpp")
        obj = os.path.join(self.tmp.name, name + ".o")
        with open(src, "w") as f:
            f.write(f'[[gnu::used, gnu::section(".irq_vector.{word}")]] '
                    f"constinit const unsigned __irq_vector = {value}u;\n")
        run(CXX, "-mcpu=cortex-m3", "-mthumb", "-std=c++20", "-c", src, "-o", obj)
        return obj

    def link(self, *objs):
        elf = os.path.join(self.tmp.name, "out.elf")
        return subprocess.run(
            [CXX, "-mcpu=cortex-m3", "-mthumb", "-nostartfiles", "-nostdlib",
             "-Wl,--defsym=entry=0x201", "-T", LINKER_SCRIPT, *objs, "-o", elf],
            capture_output=True, text=True), elf

    def test_distinct_claims_link_at_their_words(self):
        result, elf = self.link(self.claim("a", 2, 0x11), self.claim("b", 71, 0x22))
        self.assertEqual(result.returncode, 0, result.stderr)
        words = struct.unpack(f"<{VECTOR_WORDS}I", section_bytes(elf, "__irq"))
        self.assertEqual({n: w for n, w in enumerate(words) if w}, {2: 0x11, 71: 0x22})

    def test_second_claim_on_one_word_fails_the_link(self):
        for word in (0, 15, 71):
            with self.subTest(word=word):
                result, _ = self.link(self.claim("a", word, 1), self.claim("b", word, 2))
                self.assertNotEqual(result.returncode, 0, "the link accepted two claims")
                self.assertIn("backward", result.stderr)


class RegisterCodeTest(unittest.TestCase):
    """mmio_or must stay one load, one OR and one store of the register."""

    def test_mmio_or_is_ldr_orr_str(self):
        require_elf()
        commands = os.path.join(os.path.dirname(FIRMWARE_ELF), "compile_commands.json")
        with open(commands) as f:
            entries = json.load(f)
        # Compile a probe exactly as the firmware's own sources are compiled.
        entry = next(e for e in entries if "/chip/" in e["file"])
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "probe.cpp")
            obj = os.path.join(tmp, "probe.o")
            with open(src, "w") as f:
                f.write('#include "chip/mmio.hpp"\n'
                        'extern "C" void probe() { mmio_or(0x40048080u, 1u << 16); }\n')
            cmd, skip = [], False
            for a in args:
                if skip:
                    skip = False
                elif a in ("-o", "-c", "-MF", "-MT", "-MQ"):
                    skip = True
                elif a not in ("-MD", "-MMD"):
                    cmd.append(a)
            subprocess.run(cmd + ["-I", os.path.join(SOURCE_DIR, "firmware"), "-c", src, "-o", obj], check=True,
                           cwd=entry["directory"])
            listing = run(OBJDUMP, "-d", "--no-show-raw-insn", obj)
        body = listing.split("<probe>:", 1)[1]
        mnemonics = []
        for line in body.splitlines():
            m = re.match(r"\s+[0-9a-f]+:\s+(\S+)\s*(.*)", line)
            if not m:
                continue
            op, operands = m.group(1).split(".")[0], m.group(2)
            if op == "ldr" and "pc" in operands:
                continue  # the register address from the literal pool
            mnemonics.append(op)
            if op == "bx":
                break
        self.assertEqual(mnemonics, ["ldr", "orr", "str", "bx"], listing)


# ---- the symbols the virtual board reads ----

BOARD_TABLE = os.path.join("vboard", "core", "symbols.hpp")
FIRMWARE_LIST = os.path.join("firmware", "app", "board-symbols.hpp")
IMAGE_HEADER = os.path.join("vboard", "core", "image.hpp")

# A row's fields up to its reader, however clang-format lays them out.
ROW = re.compile(r"\{FwSymbol::(\w+),\s*\"([^\"]+)\",\s*SymbolKind::(\w+),\s*"
                 r"SymbolRegion::(\w+),\s*(\w+),\s*(\w+),\s*SymbolReader::(\w+),")


def board_symbols(table_text, constants):
    """The board's rows: dict(name, kind, region, min, max, reader), in table order.
    A row that does not read is an error, never skipped."""
    m = re.search(r"kFirmwareSymbols\[\] = \{\n(.*?)^\};", table_text, re.S | re.M)
    if not m:
        raise AssertionError(f"no kFirmwareSymbols table in {BOARD_TABLE}")
    rows = []
    for chunk in re.split(r"(?=\{FwSymbol::)", m.group(1))[1:]:
        hit = ROW.match(chunk)
        if not hit:
            raise AssertionError(f"{BOARD_TABLE}: a row the check cannot read: "
                                 f"{' '.join(chunk.split())}")
        _id, name, kind, region, lo, hi, reader = hit.groups()
        size = lambda v: int(constants.get(v, v), 0)
        rows.append({"name": name, "kind": kind, "region": region, "min": size(lo),
                     "max": size(hi), "reader": reader})
    if not rows:
        raise AssertionError(f"{BOARD_TABLE}: kFirmwareSymbols has no rows")
    return rows


def firmware_list(text):
    """(symbol, file) pairs of the firmware's own list, its columns two spaces apart."""
    out = []
    for line in text.splitlines():
        hit = re.match(r"^//   (\S.*?)\s{2,}(\S+\.(?:cpp|hpp|ld))\s{2,}\S", line)
        if hit:
            out.append((hit.group(1), hit.group(2)))
    return out


def source(*parts):
    with open(os.path.join(SOURCE_DIR, *parts)) as f:
        return f.read()


class BoardSymbolTest(unittest.TestCase):
    """What vboard/core/symbols.hpp lists, firmware.elf has, and the firmware lists too."""

    TYPES = {"Object": "OBJECT", "Function": "FUNC", "Marker": "NOTYPE"}
    REGIONS = {"Flash": (0, 0x8000), "Sram": (SRAM_BASE, SRAM_TOP)}

    @classmethod
    def setUpClass(cls):
        require_elf()
        constants = dict(re.findall(r"constexpr std::uint32_t (k\w+) = (0x[0-9A-Fa-f]+);",
                                    source(IMAGE_HEADER)))
        cls.rows = board_symbols(source(BOARD_TABLE), constants)
        raw = symbols(FIRMWARE_ELF, demangle=False)
        plain = symbols(FIRMWARE_ELF)
        cls.demangled = {r["name"]: p["name"] for r, p in zip(raw, plain)}
        cls.raw = raw

    def find(self, name):
        """As the board looks a name up: as it is, else as a file-static C++ object."""
        for candidate in (name, f"_ZL{len(name)}{name}"):
            hits = [s for s in self.raw if s["name"] == candidate and s["ndx"] != "UND"]
            self.assertLessEqual(len(hits), 1, f"{candidate} is defined {len(hits)} times")
            if hits:
                return hits[0]
        self.fail(f"firmware.elf has no {name}, which the virtual board reads")

    def test_every_row_of_the_table_is_read(self):
        self.assertEqual(len(self.rows), source(BOARD_TABLE).count("{FwSymbol::"))

    def test_each_symbol_is_there_with_its_kind_size_and_place(self):
        for row in self.rows:
            with self.subTest(symbol=row["name"]):
                s = self.find(row["name"])
                self.assertEqual(s["type"], self.TYPES[row["kind"]])
                addr = s["value"] & ~1 if row["kind"] == "Function" else s["value"]
                lo, hi = self.REGIONS[row["region"]]
                length = 0 if row["kind"] == "Marker" else s["size"]
                self.assertTrue(lo <= addr and addr + length <= hi,
                                f"0x{addr:08X} ({length} bytes) is not in {row['region']}")
                if row["kind"] != "Marker":
                    self.assertGreaterEqual(s["size"], row["min"])
                    self.assertLessEqual(s["size"], row["max"])
                if row["kind"] == "Function":
                    self.assertEqual(s["value"] & 1, 1, "a Thumb function")

    def test_the_firmware_lists_the_same_symbols_where_they_are_defined(self):
        listed = firmware_list(source(FIRMWARE_LIST))
        self.assertEqual(sorted(name for name, _ in listed),
                         sorted(self.demangled.get(self.find(r["name"])["name"], r["name"])
                                for r in self.rows))
        for name, path in listed:
            with self.subTest(symbol=name):
                identifier = name.split("(")[0]
                text = source("firmware", path)
                self.assertTrue(re.search(rf"(?<![\w.]){re.escape(identifier)}\b", text),
                                f"firmware/{path} does not define {identifier}")


class BoardSymbolParsingTest(unittest.TestCase):
    """The check above is only as good as its reading of the two lists."""

    def test_a_row_that_does_not_read_fails_instead_of_dropping_out(self):
        table = ("inline constexpr FirmwareSymbol kFirmwareSymbols[] = {\n"
                 "    {FwSymbol::Font, \"font_8x16\", SymbolKind::Object, SymbolRegion::Flash,\n"
                 "     4096, 4096,\n     SymbolReader::Boot, \"why\", \"without\"},\n"
                 "    {FwSymbol::Entry, \"entry\", SymbolKind::Function, SymbolRegion::Flash, 2,\n"
                 "     kFlashSize, SymbolReader::Boot, \"why\", \"without\"},\n"
                 "%s"
                 "};\n")
        bad = "    {FwSymbol::Count, \"count\", 4, 4, SymbolReader::Boot, \"w\", \"w\"},\n"
        with self.assertRaisesRegex(AssertionError, "cannot read"):
            board_symbols(table % bad, {"kFlashSize": "0x8000"})
        rows = board_symbols(table % "", {"kFlashSize": "0x8000"})
        self.assertEqual(rows, [
            {"name": "font_8x16", "kind": "Object", "region": "Flash", "min": 4096, "max": 4096,
             "reader": "Boot"},
            {"name": "entry", "kind": "Function", "region": "Flash", "min": 2, "max": 0x8000,
             "reader": "Boot"}])

    def test_the_firmwares_list_reads_names_with_spaces(self):
        text = ("// prose that mentions count  and  file.cpp in passing\n"
                "//   count                 chip/systick.cpp    the tick count\n"
                "//   f(unsigned char)      dev/gfx-hw.cpp      a function\n")
        self.assertEqual(firmware_list(text),
                         [("count", "chip/systick.cpp"), ("f(unsigned char)", "dev/gfx-hw.cpp")])


if __name__ == "__main__":
    unittest.main()
