#!/usr/bin/env python3
"""Turns an 8x16 PC console font (PSF v1 or v2, gzipped or not) into text/font-8x16.cpp.

The LCD controller takes display memory a column of eight pixels at a time, bit 0 on
top, so each glyph is written as two halves of eight column bytes: bytes 0 to 7 hold
pixel rows 0 to 7, bytes 8 to 15 rows 8 to 15. Glyphs are laid out in code page 437
order. A font with a Unicode table is mapped through it, so a font whose slots are
in another order still lands right; a font without one is taken as already in CP437
order. Codes 0, 10, 32 and 255 are always written blank.

    psf2font.py FONT.psf[.gz] -o text/font-8x16.cpp --source "NAME, from PKG, LICENCE"
"""

import argparse
import gzip
import struct
import sys

PSF1_MAGIC = b"\x36\x04"
PSF1_MODE512 = 0x01
PSF1_MODEHASTAB = 0x02
PSF1_MODEHASSEQ = 0x04
PSF1_SEPARATOR = 0xFFFF
PSF1_STARTSEQ = 0xFFFE

PSF2_MAGIC = b"\x72\xb5\x4a\x86"
PSF2_HAS_UNICODE_TABLE = 0x01
PSF2_SEPARATOR = 0xFF
PSF2_STARTSEQ = 0xFE

WIDTH = 8
HEIGHT = 16
GLYPHS = 256
BLANK_CODES = (0, 10, 32, 255)

# The pictures of CP437's control-code slots (1 to 31 and 127), which no codec gives.
_CP437_LOW = (
    None, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
)

# Other code points that console fonts commonly give the same CP437 shape; tried in
# order after the usual one.
_ALTERNATES = {
    0x07: (0x25CF, 0x2219),
    0x0F: (0x2600,),
    0x10: (0x25B6,),
    0x11: (0x25C0,),
    0x16: (0x2582,),
    0x1C: (0x2319,),
    0x7F: (0x2206, 0x0394),
    0xE1: (0x03B2,),
    0xE4: (0x2211,),
    0xE6: (0x03BC,),
    0xEA: (0x2126,),
    0xEB: (0x00F0, 0x2202),
    0xED: (0x03D5, 0x2205, 0x2300, 0x00F8),
    0xEE: (0x2208, 0x20AC),
    0xF9: (0x2022, 0x00B7),
    0xFA: (0x2027, 0x2219),
    0xFB: (0x221A,),
}


class FontError(Exception):
    pass


def cp437_codepoint(code):
    """The Unicode code point of CP437's shape for code, or None for code 0."""
    if code < 32:
        return _CP437_LOW[code]
    if code == 0x7F:
        return 0x2302
    return ord(bytes([code]).decode("cp437"))


def cp437_candidates(code):
    first = cp437_codepoint(code)
    rest = _ALTERNATES.get(code, ())
    return ([first] if first is not None else []) + list(rest)


class Psf:
    """Glyph rows (one int per pixel row, bit 7 the leftmost pixel) and the Unicode
    table as a map from code point to glyph index (None when the font has none)."""

    def __init__(self, glyphs, width, height, unicode_map):
        self.glyphs = glyphs
        self.width = width
        self.height = height
        self.unicode_map = unicode_map


def _read_rows(data, offset, count, height, row_bytes):
    size = height * row_bytes
    if offset + count * size > len(data):
        raise FontError("file ends inside the glyph bitmaps")
    glyphs = []
    for g in range(count):
        base = offset + g * size
        glyphs.append([int.from_bytes(data[base + r * row_bytes:base + (r + 1) * row_bytes], "big")
                       for r in range(height)])
    return glyphs, offset + count * size


def _add(unicode_map, cp, glyph):
    # The first glyph that claims a code point keeps it, as the console does.
    unicode_map.setdefault(cp, glyph)


def parse_psf1(data):
    mode, charsize = data[2], data[3]
    count = 512 if mode & PSF1_MODE512 else 256
    glyphs, pos = _read_rows(data, 4, count, charsize, 1)
    unicode_map = None
    if mode & (PSF1_MODEHASTAB | PSF1_MODEHASSEQ):
        unicode_map = {}
        for g in range(count):
            in_seq = False
            while True:
                if pos + 2 > len(data):
                    raise FontError("file ends inside the Unicode table")
                (u,) = struct.unpack_from("<H", data, pos)
                pos += 2
                if u == PSF1_SEPARATOR:
                    break
                if u == PSF1_STARTSEQ:
                    in_seq = True  # what follows are combining sequences: not single shapes
                elif not in_seq:
                    _add(unicode_map, u, g)
    return Psf(glyphs, 8, charsize, unicode_map)


def parse_psf2(data):
    if len(data) < 32:
        raise FontError("PSF2 header is cut short")
    (_magic, version, headersize, flags, count, charsize, height,
     width) = struct.unpack_from("<4sIIIIIII", data, 0)
    if version != 0:
        raise FontError(f"unknown PSF2 version {version}")
    row_bytes = (width + 7) // 8
    if charsize != height * row_bytes:
        raise FontError("PSF2 glyph size does not match its width and height")
    glyphs, pos = _read_rows(data, headersize, count, height, row_bytes)
    # Keep only the leftmost 8 pixels' worth of bits aligned as for a one-byte row.
    if row_bytes != 1:
        shift = 8 * (row_bytes - 1)
        glyphs = [[r >> shift for r in g] for g in glyphs]
    unicode_map = None
    if flags & PSF2_HAS_UNICODE_TABLE:
        unicode_map = {}
        for g in range(count):
            end = data.find(bytes([PSF2_SEPARATOR]), pos)
            if end < 0:
                raise FontError("file ends inside the Unicode table")
            entry = data[pos:end]
            pos = end + 1
            singles = entry.split(bytes([PSF2_STARTSEQ]))[0]
            try:
                text = singles.decode("utf-8")
            except UnicodeDecodeError as e:
                raise FontError(f"bad UTF-8 in the Unicode table of glyph {g}") from e
            for ch in text:
                _add(unicode_map, ord(ch), g)
    return Psf(glyphs, width, height, unicode_map)


def parse(data):
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] == PSF1_MAGIC:
        return parse_psf1(data)
    if data[:4] == PSF2_MAGIC:
        return parse_psf2(data)
    raise FontError("not a PSF font (neither PSF1 nor PSF2 magic)")


def cp437_glyph_rows(font):
    """256 glyphs of 16 pixel rows, in CP437 order."""
    if font.width != WIDTH or font.height != HEIGHT:
        raise FontError(f"font is {font.width}x{font.height}, not {WIDTH}x{HEIGHT}")
    blank = [0] * HEIGHT
    out = []
    missing = []
    for code in range(GLYPHS):
        if code in BLANK_CODES:
            out.append(blank)
            continue
        if font.unicode_map is None:
            if code >= len(font.glyphs):
                raise FontError(f"font has no glyph {code}")
            out.append(font.glyphs[code])
            continue
        for cp in cp437_candidates(code):
            g = font.unicode_map.get(cp)
            if g is not None:
                out.append(font.glyphs[g])
                break
        else:
            missing.append(code)
    if missing:
        raise FontError("font has no shape for CP437 codes " + ", ".join(map(str, missing)))
    return out


def to_columns(rows):
    """One glyph's 16 pixel rows as the controller's 16 column bytes."""
    out = []
    for half in (0, 8):
        for x in range(WIDTH):
            mask = 0x80 >> x
            b = 0
            for n in range(8):
                if rows[half + n] & mask:
                    b |= 1 << n
            out.append(b)
    return out


def convert(font):
    table = bytearray()
    for rows in cp437_glyph_rows(font):
        table += bytes(to_columns(rows))
    return bytes(table)


def _label(code):
    cp = cp437_codepoint(code)
    if code in BLANK_CODES or cp is None:
        return "blank"
    if 0x21 <= code <= 0x7E:
        return repr(chr(code)) if chr(code) not in "\\'" else f"'\\{chr(code)}'"
    return f"U+{cp:04X}"


def render_cpp(table, source, font_path):
    lines = [
        f"// {source}",
        f"// Generated by tools/psf2font.py from {font_path}; do not edit by hand.",
        "// Each glyph: bytes 0-7 the upper half's columns, bytes 8-15 the lower half's,",
        "// bit 0 the top pixel of each, as the LCD controller's display memory takes them.",
        '#include "text/font-8x16.hpp"',
        "",
        "#include <cstdint>",
        "",
        "FW_BEGIN",
        "",
        "constinit const std::uint8_t font_8x16[4096] = {",
    ]
    for code in range(GLYPHS):
        glyph = table[16 * code:16 * code + 16]
        hexes = ", ".join(f"0x{b:02X}" for b in glyph)
        lines.append(f"    {hexes},  // {code:3d} {_label(code)}")
    lines += ["};", "", "FW_END", ""]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("font", help="8x16 PSF font, PSF1 or PSF2, optionally gzipped")
    ap.add_argument("-o", "--output", required=True, help="the C++ source to write")
    ap.add_argument("--source", required=True,
                    help="the header line naming the font, its package and its licence")
    args = ap.parse_args(argv)
    try:
        with open(args.font, "rb") as f:
            font = parse(f.read())
        table = convert(font)
    except (OSError, FontError) as e:
        print(f"psf2font: {args.font}: {e}", file=sys.stderr)
        return 1
    with open(args.output, "w", encoding="ascii") as f:
        f.write(render_cpp(table, args.source, args.font))
    return 0


if __name__ == "__main__":
    sys.exit(main())
