#!/usr/bin/env python3
"""Builds copies of the real firmware, each with a one-line fault, for the fault tests.

Each fault replaces one line of one source (the old text must occur exactly once, so a
fault that no longer applies fails the build instead of building the good image). Every
image is built with the flags of cmake/firmware.cmake into OUT_DIR/NAME.elf.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

DATA_UNCOPIED = ("startup/lpc1xxx_startup.cpp", "        *dst++ = *src++;\n",
                 "        ++dst;\n        ++src;\n")

# name: (source under firmware/, old text, new text), or a list of them
FAULTS = {
    # SCL left at its GPIO function: no clock reaches the EEPROM.
    "scl-gpio": ("chip/ioconfig.cpp",
                 "set_func(iocon::PIO0_4, 1);  // SCL",
                 "set_func(iocon::PIO0_4, 0);  // SCL"),
    "sda-gpio": ("chip/ioconfig.cpp",
                 "set_func(iocon::PIO0_5, 1);  // SDA",
                 "set_func(iocon::PIO0_5, 0);  // SDA"),
    # SCK0 never routed: the pin stays GPIO, the LCD gets no clock.
    "sck-gpio": ("chip/ioconfig.cpp",
                 "set_func(iocon::SWCLK_PIO0_10, 2);  // SCK0",
                 "set_func(iocon::SWCLK_PIO0_10, 1);  // SCK0"),
    # SCK0 routed to PIO2_11, where nothing hangs.
    "sck-loc": ("chip/ioconfig.cpp",
                "mmio_write(iocon::SCK_LOC, 0);",
                "mmio_write(iocon::SCK_LOC, 1);"),
    "mosi-gpio": ("chip/ioconfig.cpp",
                  "set_func(iocon::PIO0_9, 1);         // MOSI0",
                  "set_func(iocon::PIO0_9, 0);         // MOSI0"),
    # M = 8: 96 MHz, the CCO at 384 MHz; the part is not promised to run, so it runs on
    # and is flagged.
    "pll-m8": ("chip/cpu.cpp",
               "constexpr std::uint32_t kPllSetting = 0x25;",
               "constexpr std::uint32_t kPllSetting = 0x27;"),
    # The main clock switched to the PLL without waiting for its lock.
    "no-lock-wait": ("chip/cpu.cpp",
                     "pll_locked = poll_bit0(syscon::SYSPLLSTAT);",
                     "pll_locked = true;"),
    # The main clock selection written without the update enable's 0 to 1 edge: it never
    # takes effect and the board runs on at 12 MHz.
    "no-main-uen": ("chip/cpu.cpp",
                    "    mmio_write(syscon::MAINCLKUEN, 1);\n    mmio_write(syscon::MAINCLKUEN, 0);\n"
                    "    mmio_write(syscon::MAINCLKUEN, 1);\n",
                    "    mmio_write(syscon::MAINCLKUEN, 0);\n"),
    # SYSAHBCLKDIV 0 stops the system clock, and the core with it.
    "ahb-div-0": ("chip/cpu.cpp",
                  "mmio_write(syscon::SYSAHBCLKDIV, 1);",
                  "mmio_write(syscon::SYSAHBCLKDIV, 0);"),
    # The I2C block left in reset, and unclocked.
    "i2c-in-reset": ("bus/i2c-hw.cpp",
                     "    sysconfig_peripheral_reset(kI2cResetBit);\n", ""),
    "i2c-unclocked": ("bus/i2c-hw.cpp",
                      "    sysconfig_clk_en(kI2cClockBit);\n", ""),
    # A frame of 7900 bytes in main: its callees take the stack on into .bss, where the
    # SysTick's exception entry stacks its frame.
    "stack-into-bss": ("app/main.cpp",
                       "    board_init();\n",
                       "    volatile std::uint8_t deep[7900];\n    deep[0] = 0;\n    board_init();\n"),
    # 7990 bytes: a callee's push lands in .bss.
    "stack-push-into-bss": ("app/main.cpp",
                            "    board_init();\n",
                            "    volatile std::uint8_t deep[7990];\n    deep[0] = 0;\n    board_init();\n"),
    # 8200 bytes, more than SRAM holds: the frame's own store lands below it.
    "stack-below-sram": ("app/main.cpp",
                         "    board_init();\n",
                         "    volatile std::uint8_t deep[8200];\n    deep[0] = 0;\n    board_init();\n"),
    # A line feed that sends itself where a carriage return was meant: the console recurses
    # through .bss and below SRAM at the first newline.
    "lcd-recursion": ("text/lcd-gfx.cpp",
                      "        case '\\n':  // a line feed returns the carriage too\n"
                      "            cursor_col = 0;\n",
                      "        case '\\n':  // a line feed returns the carriage too\n"
                      "            _lcd_putc('\\n');\n"),
    # .bss left as it powered up: the statics start from whatever SRAM held.
    "bss-unzeroed": ("startup/lpc1xxx_startup.cpp",
                     "        *dst++ = 0;\n",
                     "        ++dst;\n"),
    # .data left uncopied: its one static, the output hook, is written before it is read,
    # so neither the chip nor the check of loads can tell.
    "data-uncopied": [DATA_UNCOPIED],
    # ... and a banner printed before the hook is set: printf calls through a hook that
    # nothing wrote.
    "static-before-write": [DATA_UNCOPIED,
                            ("app/main.cpp",
                             "    board_init();\n",
                             "    board_init();\n    printf(\"booting\\n\");\n")],
    # Control: MISO0 has no device on this board, so the chip cannot tell.
    "miso-gpio": ("chip/ioconfig.cpp",
                  "set_func(iocon::PIO0_8, 1);         // MISO0",
                  "set_func(iocon::PIO0_8, 0);         // MISO0"),
}

FLAGS = ["-mcpu=cortex-m3", "-mthumb", "-Os", "-g", "-ffreestanding", "-fno-exceptions",
         "-fno-rtti", "-fno-threadsafe-statics", "-fno-use-cxa-atexit", "-ffunction-sections",
         "-fdata-sections", "-fno-common", "-std=c++20", "-DFW_HOST=0"]
DIRS = ["app", "bus", "chip", "dev", "error", "text", "time"]


def build(cxx, src, out_dir, name, fault):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "firmware")
        shutil.copytree(src, root)
        for rel, old, new in fault if isinstance(fault, list) else [fault]:
            path = os.path.join(root, rel)
            with open(path) as f:
                text = f.read()
            if text.count(old) != 1:
                sys.exit(f"fault {name}: '{old}' is not in {rel} exactly once")
            with open(path, "w") as f:
                f.write(text.replace(old, new))
        objs = []
        sources = [os.path.join(root, "startup", "lpc1xxx_startup.cpp")]
        for d in DIRS:
            sources += sorted(os.path.join(root, d, n) for n in os.listdir(os.path.join(root, d))
                              if n.endswith(".cpp"))
        for i, s in enumerate(sources):
            obj = os.path.join(tmp, f"{i}.o")
            extra = ["-fno-tree-loop-distribute-patterns"] if i == 0 else []
            subprocess.run([cxx, *FLAGS, *extra, "-I", root, "-c", s, "-o", obj], check=True)
            objs.append(obj)
        subprocess.run([cxx, "-mcpu=cortex-m3", "-mthumb", "-nostartfiles", "--specs=nano.specs",
                        "-T", os.path.join(root, "startup", "lpc1343.ld"), "-Wl,--gc-sections",
                        "-Wl,--no-warn-rwx-segments", *objs, "-lc", "-o",
                        os.path.join(out_dir, name + ".elf")], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--src", required=True, help="the firmware/ folder")
    ap.add_argument("--out", required=True, help="folder for NAME.elf")
    ap.add_argument("--stamp", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    for name, fault in FAULTS.items():
        build(a.cxx, a.src, a.out, name, fault)
    with open(a.stamp, "w") as f:
        f.write("\n".join(FAULTS) + "\n")


if __name__ == "__main__":
    main()
