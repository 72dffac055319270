#!/usr/bin/env python3
"""Checks tools/psf2font.py on small fonts built here: both PSF versions, gzip, the
Unicode table's reordering, the controller's column layout and the forced blanks."""

import gzip
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import psf2font  # noqa: E402


def marked_glyph(n):
    """A glyph that tells its slot apart: row 0 holds n, row 15 its complement."""
    rows = [0] * 16
    rows[0] = n & 0xFF
    rows[15] = ~n & 0xFF
    return rows


def psf1(glyphs, table=None):
    mode = psf2font.PSF1_MODEHASTAB if table is not None else 0
    if len(glyphs) == 512:
        mode |= psf2font.PSF1_MODE512
    out = bytearray(psf2font.PSF1_MAGIC + bytes([mode, 16]))
    for g in glyphs:
        out += bytes(g)
    if table is not None:
        for cps in table:
            for cp in cps:
                out += struct.pack("<H", cp)
            out += struct.pack("<H", psf2font.PSF1_SEPARATOR)
    return bytes(out)


def psf2(glyphs, table=None, width=8):
    row_bytes = (width + 7) // 8
    flags = psf2font.PSF2_HAS_UNICODE_TABLE if table is not None else 0
    out = bytearray(struct.pack("<4sIIIIIII", psf2font.PSF2_MAGIC, 0, 32, flags,
                                len(glyphs), 16 * row_bytes, 16, width))
    for g in glyphs:
        for r in g:
            out += (r << (8 * (row_bytes - 1))).to_bytes(row_bytes, "big")
    if table is not None:
        for entry in table:
            out += entry
            out += bytes([psf2font.PSF2_SEPARATOR])
    return bytes(out)


def cp437_table():
    return [[psf2font.cp437_codepoint(c)] if psf2font.cp437_codepoint(c) else []
            for c in range(256)]


def glyph_of(table, code):
    return list(table[16 * code:16 * code + 16])


class ColumnLayout(unittest.TestCase):
    def test_each_pixel_lands_in_its_column_byte_and_bit(self):
        cases = [  # (row, column) -> (byte, bit)
            ((0, 0), (0, 0)),
            ((0, 7), (7, 0)),
            ((7, 2), (2, 7)),
            ((8, 0), (8, 0)),
            ((15, 7), (15, 7)),
            ((12, 3), (11, 4)),
        ]
        for (row, col), (byte, bit) in cases:
            with self.subTest(row=row, col=col):
                rows = [0] * 16
                rows[row] = 0x80 >> col
                expected = [0] * 16
                expected[byte] = 1 << bit
                self.assertEqual(psf2font.to_columns(rows), expected)


class Conversion(unittest.TestCase):
    def test_psf1_without_a_table_keeps_slot_order(self):
        table = psf2font.convert(psf2font.parse(psf1([marked_glyph(n) for n in range(256)])))
        self.assertEqual(len(table), 4096)
        self.assertEqual(glyph_of(table, 65), psf2font.to_columns(marked_glyph(65)))

    def test_unicode_table_reorders_into_cp437(self):
        # Slot s carries the shape of CP437 code 255 - s.
        glyphs = [marked_glyph(255 - s) for s in range(256)]
        tab = list(reversed(cp437_table()))
        fonts = {
            "psf1": psf1(glyphs, tab),
            "psf2": psf2(glyphs, [bytes().join(chr(cp).encode() for cp in e) for e in tab]),
            "psf2 gzipped": gzip.compress(
                psf2(glyphs, [bytes().join(chr(cp).encode() for cp in e) for e in tab])),
        }
        for name, data in fonts.items():
            with self.subTest(name):
                table = psf2font.convert(psf2font.parse(data))
                for code in (1, 65, 127, 128, 176, 219, 254):
                    self.assertEqual(glyph_of(table, code),
                                     psf2font.to_columns(marked_glyph(code)), code)

    def test_an_alternate_code_point_stands_in_for_the_usual_one(self):
        tab = cp437_table()
        tab[0xE1] = [0x03B2]  # beta in place of sharp s
        table = psf2font.convert(psf2font.parse(psf1([marked_glyph(n) for n in range(256)], tab)))
        self.assertEqual(glyph_of(table, 0xE1), psf2font.to_columns(marked_glyph(0xE1)))

    def test_blank_codes_are_forced_blank(self):
        glyphs = [[0xFF] * 16 for _ in range(256)]
        table = psf2font.convert(psf2font.parse(psf1(glyphs)))
        for code in range(256):
            with self.subTest(code=code):
                expected = [0] * 16 if code in (0, 10, 32, 255) else [0xFF] * 16
                self.assertEqual(glyph_of(table, code), expected)

    def test_psf1_sequences_and_512_glyphs_are_read_past(self):
        glyphs = [marked_glyph(n) for n in range(256)] + [[0x55] * 16] * 256
        tab = cp437_table() + [[] for _ in range(256)]
        tab[65] = [0x0041, psf2font.PSF1_STARTSEQ, 0x0042, 0x0301]
        table = psf2font.convert(psf2font.parse(psf1(glyphs, tab)))
        self.assertEqual(glyph_of(table, 65), psf2font.to_columns(marked_glyph(65)))
        self.assertEqual(glyph_of(table, 66), psf2font.to_columns(marked_glyph(66)))


class Errors(unittest.TestCase):
    def assert_fails(self, data, text):
        with self.assertRaises(psf2font.FontError) as cm:
            psf2font.convert(psf2font.parse(data))
        self.assertIn(text, str(cm.exception))

    def test_bad_inputs_are_refused(self):
        glyphs = [marked_glyph(n) for n in range(256)]
        no_house = cp437_table()
        no_house[127] = []
        cases = {
            "not a font": (b"hello world, no font here", "not a PSF"),
            "cut short": (psf1(glyphs)[:1000], "ends inside"),
            "too wide": (psf2(glyphs, width=9), "not 8x16"),
            "missing shape": (psf1(glyphs, no_house), "codes 127"),
        }
        for name, (data, text) in cases.items():
            with self.subTest(name):
                self.assert_fails(data, text)


class CommandLine(unittest.TestCase):
    def test_writes_one_line_per_glyph_under_the_source_line(self):
        with tempfile.TemporaryDirectory() as d:
            font = os.path.join(d, "f.psf.gz")
            out = os.path.join(d, "font.cpp")
            with open(font, "wb") as f:
                f.write(gzip.compress(psf1([[0x18] * 16 for _ in range(256)])))
            self.assertEqual(psf2font.main([font, "-o", out, "--source", "test font, GPL"]), 0)
            with open(out, encoding="ascii") as f:
                text = f.read()
        self.assertTrue(text.startswith("// test font, GPL\n"))
        self.assertIn("font_8x16[4096] = {", text)
        glyph_lines = [ln for ln in text.splitlines() if ln.startswith("    0x")]
        self.assertEqual(len(glyph_lines), 256)
        self.assertEqual(glyph_lines[65].split("//")[0].strip(),
                         "0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, "
                         "0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00,")


if __name__ == "__main__":
    unittest.main()
