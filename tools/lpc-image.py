#!/usr/bin/env python3
"""Turns firmware.elf into the flashable firmware.bin and firmware.hex.

The LPC13xx boot ROM runs an image only when words 0 to 7 sum to zero, so word 7
(a reserved vector) gets the two's complement of the sum of words 0 to 6. The ELF keeps
word 7 at 0 as the developer's image. The build fails on an image that would lock the
chip (a code-read-protection value at 0x2FC), that does not fit in flash, or whose static
data leaves less than the stack reserve of SRAM; otherwise it reports flash and RAM use.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

FLASH_SIZE = 0x8000
SRAM_BASE = 0x10000000
SRAM_SIZE = 0x2000
# Used when the ELF does not carry the linker script's STACK_RESERVE symbol.
STACK_RESERVE = 0x400
CHECKSUM_WORD = 7
CRP_ADDR = 0x2FC
# Any of these at 0x2FC makes the boot ROM restrict or refuse debug and ISP access.
CRP_VALUES = {
    0x12345678: "CRP1",
    0x87654321: "CRP2",
    0x43218765: "CRP3",
    0x4E697370: "NO_ISP",
}


class ImageError(Exception):
    pass


def vector_checksum(image: bytes) -> int:
    words = struct.unpack_from("<7I", image, 0)
    return (-sum(words)) & 0xFFFFFFFF


def patch_checksum(image: bytes) -> bytes:
    if len(image) < 32:
        raise ImageError("image is shorter than the vector table's first eight words")
    out = bytearray(image)
    struct.pack_into("<I", out, 4 * CHECKSUM_WORD, vector_checksum(image))
    return bytes(out)


def check_image(image: bytes) -> None:
    if len(image) > FLASH_SIZE:
        raise ImageError(
            f"image is {len(image)} bytes, {len(image) - FLASH_SIZE} more than the "
            f"{FLASH_SIZE} bytes of flash")
    if len(image) < 32:
        raise ImageError("image is shorter than the vector table's first eight words")
    sp, reset = struct.unpack_from("<2I", image, 0)
    if not SRAM_BASE < sp <= SRAM_BASE + SRAM_SIZE or not reset & 1:
        raise ImageError(
            f"image does not start with a vector table (word 0 = 0x{sp:08X}, "
            f"word 1 = 0x{reset:08X}): is __irq placed at address 0?")
    (word7,) = struct.unpack_from("<I", image, 4 * CHECKSUM_WORD)
    if word7 != 0:
        raise ImageError(
            f"vector word {CHECKSUM_WORD} is 0x{word7:08X}: the boot ROM's checksum "
            "goes there, so no module may claim it")
    if len(image) >= CRP_ADDR + 4:
        (word,) = struct.unpack_from("<I", image, CRP_ADDR)
        if word in CRP_VALUES:
            raise ImageError(
                f"word at 0x{CRP_ADDR:03X} is 0x{word:08X}, the {CRP_VALUES[word]} "
                "code-read-protection value: flashing it would lock the chip")


def check_ram(syms: dict) -> None:
    reserve = syms.get("STACK_RESERVE", STACK_RESERVE)
    free = SRAM_BASE + SRAM_SIZE - syms["_ebss"]
    if free < reserve:
        raise ImageError(
            f"static data ends at 0x{syms['_ebss']:08X}, leaving {free} bytes of SRAM "
            f"for the stack, less than the reserve of {reserve}")


def make_image(raw: bytes, syms: dict) -> bytes:
    """All checks on the linked image, then the flashable bytes with word 7 patched."""
    check_image(raw)
    check_ram(syms)
    return patch_checksum(raw)


def to_ihex(image: bytes, base: int = 0) -> str:
    lines = []

    def record(kind: int, addr: int, data: bytes) -> None:
        body = bytes([len(data), (addr >> 8) & 0xFF, addr & 0xFF, kind]) + data
        lines.append(":" + body.hex().upper() + f"{(-sum(body)) & 0xFF:02X}")

    upper = -1
    for off in range(0, len(image), 16):
        addr = base + off
        if addr >> 16 != upper:
            upper = addr >> 16
            record(0x04, 0, struct.pack(">H", upper))
        record(0x00, addr & 0xFFFF, image[off:off + 16])
    record(0x01, 0, b"")
    return "\n".join(lines) + "\n"


def symbols(nm: str, elf: str) -> dict:
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    for name in ("_data", "_edata", "_ebss"):
        if name not in table:
            raise ImageError(f"{elf} defines no {name}: not linked with startup/lpc1343.ld?")
    return table


def usage_report(syms: dict, flash_used: int) -> str:
    ram = syms["_ebss"] - SRAM_BASE
    data = syms["_edata"] - syms["_data"]
    return (f"flash: {flash_used} of {FLASH_SIZE} bytes ({100 * flash_used / FLASH_SIZE:.1f}%)\n"
            f"ram:   {ram} of {SRAM_SIZE} bytes ({100 * ram / SRAM_SIZE:.1f}%: "
            f"{data} data, {ram - data} bss), {SRAM_SIZE - ram} left for the stack")


def elf_image(objcopy: str, elf: str) -> bytes:
    """The ELF's loadable bytes from address 0, as the flash will hold them."""
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "image.bin")
        subprocess.run([objcopy, "-O", "binary", elf, raw], check=True)
        with open(raw, "rb") as f:
            return f.read()


def remove(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--hex", required=True)
    ap.add_argument("--objcopy", default="arm-none-eabi-objcopy")
    ap.add_argument("--nm", help="default: the nm beside --objcopy")
    args = ap.parse_args(argv)
    nm = args.nm or args.objcopy.replace("objcopy", "nm")

    # A failed build must not leave the previous image behind to be flashed.
    remove(args.bin)
    remove(args.hex)
    try:
        syms = symbols(nm, args.elf)
        image = make_image(elf_image(args.objcopy, args.elf), syms)
    except ImageError as e:
        print(f"lpc-image: error: {e}", file=sys.stderr)
        return 1
    with open(args.bin, "wb") as f:
        f.write(image)
    with open(args.hex, "w") as f:
        f.write(to_ihex(image))
    print(usage_report(syms, len(image)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
