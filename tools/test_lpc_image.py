#!/usr/bin/env python3
"""Tests of tools/lpc-image.py: on the built firmware.elf and on crafted images.

Environment: FIRMWARE_ELF (the built image, firmware.bin beside it), OBJCOPY and NM
(the cross binutils).
"""

import contextlib
import importlib.util
import io
import os
import struct
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("lpc_image", os.path.join(HERE, "lpc-image.py"))
lpc_image = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(lpc_image)

OBJCOPY = os.environ.get("OBJCOPY", "arm-none-eabi-objcopy")
NM = os.environ.get("NM", "arm-none-eabi-nm")
FIRMWARE_ELF = os.environ.get("FIRMWARE_ELF", "")

STACK_TOP = 0x10002000
# Symbols of a small, healthy image: 16 bytes of data, 64 of bss.
SYMS = {"_data": 0x10000000, "_edata": 0x10000010, "_ebss": 0x10000050,
        "STACK_RESERVE": 0x400}


def crafted(size=0x400, words=None):
    """An image that starts like a vector table, with words {address: value} set."""
    image = bytearray(size)
    struct.pack_into("<2I", image, 0, STACK_TOP, 0x201)
    for addr, value in (words or {}).items():
        struct.pack_into("<I", image, addr, value)
    return bytes(image)


def vector_sum(image):
    return sum(struct.unpack_from("<8I", image, 0)) & 0xFFFFFFFF


def parse_ihex(text):
    """The bytes an Intel hex file puts in memory, as {address: byte}; checks every record."""
    memory = {}
    upper = 0
    ended = False
    for n, line in enumerate(text.splitlines(), 1):
        if not line.startswith(":"):
            raise AssertionError(f"line {n} is not a record: {line!r}")
        if ended:
            raise AssertionError(f"record after the end-of-file record at line {n}")
        raw = bytes.fromhex(line[1:])
        if sum(raw) & 0xFF:
            raise AssertionError(f"bad record checksum at line {n}")
        length, addr, kind, data = raw[0], (raw[1] << 8) | raw[2], raw[3], raw[4:-1]
        if len(data) != length:
            raise AssertionError(f"length field wrong at line {n}")
        if kind == 0x00:
            for i, b in enumerate(data):
                memory[(upper << 16) + addr + i] = b
        elif kind == 0x04:
            (upper,) = struct.unpack(">H", data)
        elif kind == 0x01:
            ended = True
        else:
            raise AssertionError(f"unexpected record type {kind} at line {n}")
    if not ended:
        raise AssertionError("no end-of-file record")
    return memory


def as_memory(image, base=0):
    return {base + i: b for i, b in enumerate(image)}


def run_tool(elf, outdir):
    """Runs the tool's command line; returns (exit code, stdout, stderr, bin path, hex path)."""
    bin_path = os.path.join(outdir, "out.bin")
    hex_path = os.path.join(outdir, "out.hex")
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = lpc_image.main(["--elf", elf, "--bin", bin_path, "--hex", hex_path,
                             "--objcopy", OBJCOPY, "--nm", NM])
    return rc, out.getvalue(), err.getvalue(), bin_path, hex_path


def crafted_elf(image, path, syms):
    """Wraps raw bytes at address 0 in an ELF with the given absolute symbols."""
    raw = path + ".raw"
    with open(raw, "wb") as f:
        f.write(image)
    cmd = [OBJCOPY, "-I", "binary", "-O", "elf32-littlearm", "-B", "arm",
           "--rename-section", ".data=.text,alloc,load,readonly,code,contents"]
    for name, value in syms.items():
        cmd += ["--add-symbol", f"{name}=0x{value:X}"]
    subprocess.run(cmd + [raw, path], check=True)


class CraftedImageTest(unittest.TestCase):
    def test_checksum_makes_the_first_eight_words_sum_to_zero(self):
        image = crafted(words={0x08: 0xFFFFFFFF, 0x0C: 0x80000001, 0x3C: 0x1234})
        out = lpc_image.make_image(image, SYMS)
        self.assertEqual(vector_sum(out), 0)
        # Only word 7 changes.
        self.assertEqual(out[:28], image[:28])
        self.assertEqual(out[32:], image[32:])

    def test_each_crp_value_at_0x2fc_fails_with_its_name(self):
        for value, name in lpc_image.CRP_VALUES.items():
            with self.subTest(name=name):
                with self.assertRaises(lpc_image.ImageError) as ctx:
                    lpc_image.make_image(crafted(words={0x2FC: value}), SYMS)
                message = str(ctx.exception)
                self.assertIn("0x2FC", message)
                self.assertIn(name, message)
                self.assertIn("lock", message)

    def test_other_words_at_0x2fc_and_crp_values_elsewhere_pass(self):
        cases = {
            "erased flash at 0x2FC": {0x2FC: 0xFFFFFFFF},
            "code at 0x2FC": {0x2FC: 0x4770BF00},
            "CRP1 value one word early": {0x2F8: 0x12345678},
            "CRP1 value one word late": {0x300: 0x12345678},
        }
        for name, words in cases.items():
            with self.subTest(name):
                lpc_image.make_image(crafted(words=words), SYMS)

    def test_image_ending_before_0x2fc_needs_no_crp_check(self):
        out = lpc_image.make_image(crafted(size=0x2FC), SYMS)
        self.assertEqual(vector_sum(out), 0)

    def test_image_over_32k_fails_and_exactly_32k_passes(self):
        lpc_image.make_image(crafted(size=0x8000), SYMS)
        with self.assertRaises(lpc_image.ImageError) as ctx:
            lpc_image.make_image(crafted(size=0x8001), SYMS)
        self.assertIn("32769 bytes", str(ctx.exception))
        self.assertIn("32768", str(ctx.exception))

    def test_static_data_must_leave_the_stack_reserve(self):
        limit = STACK_TOP - 0x400
        lpc_image.make_image(crafted(), dict(SYMS, _ebss=limit))
        with self.assertRaises(lpc_image.ImageError) as ctx:
            lpc_image.make_image(crafted(), dict(SYMS, _ebss=limit + 1))
        self.assertIn("1023 bytes", str(ctx.exception))
        self.assertIn("reserve of 1024", str(ctx.exception))
        # The reserve comes from the linker script when the ELF carries it.
        with self.assertRaises(lpc_image.ImageError):
            lpc_image.make_image(crafted(), dict(SYMS, _ebss=limit, STACK_RESERVE=0x401))

    def test_a_claimed_word_7_fails_instead_of_being_overwritten(self):
        with self.assertRaises(lpc_image.ImageError) as ctx:
            lpc_image.make_image(crafted(words={0x1C: 0x00000301}), SYMS)
        self.assertIn("word 7", str(ctx.exception))

    def test_image_without_a_vector_table_at_0_fails(self):
        cases = {
            "code first": crafted(words={0x00: 0x4770BF00}),
            "reset vector without the Thumb bit": crafted(words={0x04: 0x200}),
            "too short": crafted(size=16),
        }
        for name, image in cases.items():
            with self.subTest(name):
                with self.assertRaises(lpc_image.ImageError):
                    lpc_image.make_image(image, SYMS)

    def test_intel_hex_round_trips(self):
        cases = {
            "odd length": bytes(range(256)) * 3 + b"\x01\x02\x03",
            "crossing 64 KB": bytes((i * 7) & 0xFF for i in range(0x10000 + 40)),
            "empty": b"",
        }
        for name, image in cases.items():
            with self.subTest(name):
                self.assertEqual(parse_ihex(lpc_image.to_ihex(image)), as_memory(image))


class CommandLineTest(unittest.TestCase):
    def test_failure_prints_a_clear_error_and_removes_stale_outputs(self):
        with tempfile.TemporaryDirectory() as tmp:
            elf = os.path.join(tmp, "crp.elf")
            crafted_elf(crafted(words={0x2FC: 0x87654321}), elf,
                        {k: v for k, v in SYMS.items() if k != "STACK_RESERVE"})
            for name in ("out.bin", "out.hex"):
                with open(os.path.join(tmp, name), "w") as f:
                    f.write("previous build")
            rc, out, err, bin_path, hex_path = run_tool(elf, tmp)
            self.assertEqual(rc, 1)
            self.assertEqual(out, "")
            self.assertIn("lpc-image: error: word at 0x2FC is 0x87654321, the CRP2", err)
            self.assertFalse(os.path.exists(bin_path))
            self.assertFalse(os.path.exists(hex_path))

    def test_elf_without_the_link_symbols_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            elf = os.path.join(tmp, "bare.elf")
            crafted_elf(crafted(), elf, {})
            rc, _, err, _, _ = run_tool(elf, tmp)
            self.assertEqual(rc, 1)
            self.assertIn("no _data", err)


@unittest.skipUnless(FIRMWARE_ELF, "FIRMWARE_ELF is not set")
class BuiltImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(FIRMWARE_ELF):
            raise AssertionError(f"{FIRMWARE_ELF} does not exist: build the arm preset first")
        cls.elf_bytes = lpc_image.elf_image(OBJCOPY, FIRMWARE_ELF)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.rc, cls.out, cls.err, bin_path, hex_path = run_tool(FIRMWARE_ELF, cls.tmp.name)
        with open(bin_path, "rb") as f:
            cls.bin = f.read()
        with open(hex_path) as f:
            cls.hex = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_tool_succeeds_and_reports_use(self):
        self.assertEqual(self.rc, 0, self.err)
        self.assertRegex(self.out, rf"flash: {len(self.bin)} of 32768 bytes")
        self.assertRegex(self.out, r"ram: +\d+ of 8192 bytes")

    def test_bin_carries_the_checksum_and_elf_keeps_word_7_zero(self):
        self.assertEqual(vector_sum(self.bin), 0)
        self.assertNotEqual(vector_sum(self.elf_bytes), 0)
        self.assertEqual(struct.unpack_from("<I", self.elf_bytes, 28)[0], 0)
        self.assertEqual(self.bin[:28], self.elf_bytes[:28])
        self.assertEqual(self.bin[32:], self.elf_bytes[32:])

    def test_hex_round_trips_to_the_bin(self):
        self.assertEqual(parse_ihex(self.hex), as_memory(self.bin))

    def test_build_left_the_same_flashable_files_beside_the_elf(self):
        # What a person flashes is what the build wrote, not only what this test made.
        base = os.path.splitext(FIRMWARE_ELF)[0]
        with open(base + ".bin", "rb") as f:
            self.assertEqual(f.read(), self.bin)
        with open(base + ".hex") as f:
            self.assertEqual(f.read(), self.hex)


if __name__ == "__main__":
    unittest.main()
