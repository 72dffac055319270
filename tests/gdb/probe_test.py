"""The board as a developer coming from a probe on the bench meets it, in gdb-multiarch.

Boards and GDB sessions as in gdb_session_test: each board its own `vboard run --gdb 0`,
stopped at the end of each test, every wait bounded.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from gdb_session_test import VBOARD, Board, RawClient, packet, plain_run, summary

ELF = os.environ["FIRMWARE_ELF"]
REBUILT_ELF = os.environ["REBUILT_ELF"]


class LoadTest(unittest.TestCase):
    """What the board reads from the firmware's symbols follows a load."""

    def setUp(self):
        self.board = None

    def tearDown(self):
        if self.board:
            self.board.stop()

    def test_rebuilt_image_at_the_same_path(self):
        # The developer rebuilds the ELF the board started from, then loads it: its font
        # has moved, and the board reads the new one.
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        path = os.path.join(d.name, "firmware.elf")
        shutil.copyfile(ELF, path)
        self.board = Board(image=path)
        shutil.copyfile(REBUILT_ELF, path)
        out = self.board.gdb("load", "monitor reset", "continue", "monitor lcd", image=path)
        self.assertIn("|Rebuilt image   |", out)
        self.assertIn("|boot number 0   |", out)
        self.assertNotIn("?", "".join(l for l in out.splitlines() if l.startswith("  |")))

    def test_an_image_from_elsewhere_drops_the_symbols(self):
        # Not the file on disk: the old symbols would name the wrong bytes.
        self.board = Board()
        out = self.board.gdb("load", "monitor reset run", "monitor lcd", image=REBUILT_ELF)
        self.assertIn("(no font_8x16 in the image: LCD text unknown)", out)
        self.board.gdb("detach")
        text = self.board.finish()
        self.assertIn("vboard: the loaded image is not " + ELF, text)
        self.assertIn("the LCD's text is not shown", text)


def words(out):
    """The words of each x/..xw line, in order."""
    return [int(w, 16) for line in re.findall(r"^0x[0-9a-f]+(?: <[^>]*>)?:\s+(.*)$", out, re.M)
            for w in line.split()]


class SystemControlTest(unittest.TestCase):
    """The core's own registers read as the chip's do."""

    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.stop()

    def test_cpuid_and_the_reset_values(self):
        # CPUID, ICSR, VTOR, AIRCR; then CCR's STKALIGN, DHCSR of a halted core, DEMCR.
        out = self.board.gdb("x/4xw 0xe000ed00", "x/xw 0xe000ed14", "x/xw 0xe000edf0",
                             "x/xw 0xe000edfc")
        self.assertEqual(words(out), [0x412FC230, 0, 0, 0xFA050000, 0x200, 0x00030003, 0],
                         out)

    def test_icsr_and_shcsr_in_the_systick_handler(self):
        out = self.board.gdb("break systick_interrupt", "continue", "x/xw 0xe000ed04",
                             "x/xw 0xe000ed24", "x/xw 0xe000ed04")
        icsr, shcsr, again = words(out)
        self.assertEqual(icsr & 0x1FF, 15, out)   # VECTACTIVE: SysTick
        self.assertTrue(icsr & (1 << 11), out)    # RETTOBASE: nothing else active
        self.assertTrue(shcsr & (1 << 11), out)   # SYSTICKACT
        self.assertEqual(again, icsr)

    def test_a_bus_fault_sets_cfsr_hfsr_and_bfar(self):
        # An ldr r0, [r1] from SRAM with r1 at no memory: a precise bus fault escalated
        # to a HardFault, the address in BFAR, as GDB's fault decoding reads them.
        out = self.board.gdb("break main", "continue", "set {short}0x10001000 = 0x6808",
                             "set $r1 = 0x30000000", "set $pc = 0x10001000", "stepi",
                             "x/xw 0xe000ed28", "x/xw 0xe000ed2c", "x/xw 0xe000ed38")
        cfsr, hfsr, bfar = words(out)[-3:]
        self.assertEqual(cfsr, (1 << 9) | (1 << 15), out)  # PRECISERR, BFARVALID
        self.assertEqual(hfsr, 1 << 30, out)               # FORCED
        self.assertEqual(bfar, 0x30000000, out)

    def test_fault_status_clears_where_ones_are_written(self):
        out = self.board.gdb("break main", "continue", "set {short}0x10001000 = 0xde00",
                             "set $pc = 0x10001000", "stepi", "x/xw 0xe000ed28",
                             "set {int}0xe000ed28 = 0x10000", "x/xw 0xe000ed28")
        self.assertEqual(words(out)[-2:], [1 << 16, 0], out)  # UNDEFINSTR, then clear

    def test_cyccnt_counts_the_core_cycles_with_trcena(self):
        out = self.board.gdb("break main", "continue", "x/xw 0xe0001004",
                             "set {int}0xe000edfc = 0x01000000", "set {int}0xe0001000 = 1",
                             "x/xw 0xe0001004", "stepi 20", "x/xw 0xe0001004",
                             "set {int}0xe000edfc = 0", "stepi 20", "x/xw 0xe0001004",
                             "x/xw 0xe0001004")
        off, start, stepped, stopped, still = words(out)
        self.assertEqual(off, 0, out)  # counts nothing before it is switched on
        self.assertGreaterEqual(stepped - start, 20, out)  # a cycle an instruction at least
        self.assertLess(stepped - start, 200, out)
        self.assertEqual(stopped, still, out)  # TRCENA off: it holds its value

    def test_the_debug_units_answer(self):
        # DWT_CTRL's NUMCOMP, FP_CTRL's comparators, the ROM table's SCS entry, and the
        # component class of each unit.
        out = self.board.gdb("x/xw 0xe0001000", "x/xw 0xe0002000", "x/xw 0xe00ff000",
                             "x/xw 0xe0000ff4", "x/xw 0xe0001ff4", "x/xw 0xe0002ff4",
                             "x/xw 0xe000eff4", "x/xw 0xe00ffff4")
        self.assertEqual(words(out), [0x40000000, 0x260, 0xFFF0F003, 0xE0, 0xE0, 0xE0, 0xE0,
                                      0x10], out)

    def test_sysresetreq_with_the_key_resets_the_chip(self):
        out = self.board.gdb("break main", "continue", "set {int}0xe000ed0c = 0x00000004",
                             "monitor time", "set {int}0xe000ed0c = 0x05fa0004",
                             "monitor time", "info registers pc")
        times = re.findall(r"(\d+) instructions", out)
        self.assertEqual(len(times), 2, out)
        self.assertGreater(int(times[0]), 0, out)  # no key: ignored
        self.assertEqual(int(times[1]), 0, out)    # halted at the reset handler


class NarrowAccessTest(unittest.TestCase):
    """Byte and halfword accesses to the peripherals, as a probe makes them."""

    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.stop()

    def test_halfwords_are_the_words_lanes(self):
        out = self.board.gdb("x/xw 0x40048080", "x/2xh 0x40048080", "x/4xb 0x40048080")
        word, lo, hi, *b = words(out)
        self.assertEqual((lo, hi), (word & 0xFFFF, word >> 16), out)
        self.assertEqual(b, [(word >> s) & 0xFF for s in (0, 8, 16, 24)], out)

    def test_gpio_data_takes_bytes_on_its_lanes(self):
        # Port 3's pins 8 to 11 and 0 as outputs; a byte of DATA changes the pins of its
        # lane only, and a byte at a masked address only the masked pins.
        out = self.board.gdb("break main", "continue", "set {int}0x50038000 = 0xf01",
                             "set {int}0x50033ffc = 0x001",
                             "set {unsigned char}0x50033ffd = 0x0a", "x/xw 0x50033ffc",
                             "set {unsigned char}0x50030004 = 0", "x/xw 0x50033ffc",
                             "x/2xh 0x50033ffc", "x/xb 0x50038000")
        lanes, masked, lo, hi, dirb = words(out)
        self.assertEqual(lanes & 0xF01, 0xA01, out)   # pins 9 and 11 high, pin 0 kept
        self.assertEqual(masked & 0xF01, 0xA00, out)  # pin 0 alone went low
        self.assertEqual((lo, hi), (masked & 0xFFFF, masked >> 16), out)
        self.assertEqual(dirb, 0x01, out)

    def test_a_word_only_block_takes_the_byte_in_every_lane(self):
        # SSP0's CPSR: the APB has no byte strobes, so a byte written to lane 1 is the
        # word 0x02020202, and the register keeps its 8 bits.
        out = self.board.gdb("break lcd_putc", "continue", "set {unsigned char}0x40040011 = 2",
                             "x/xw 0x40040010")
        self.assertEqual(words(out), [0x02], out)

    def test_a_dump_across_reserved_offsets_reads_zero(self):
        out = self.board.gdb("break lcd_putc", "continue", "x/16xw 0x40040000",
                             "monitor accesses")
        self.assertNotIn("Cannot access memory", out)
        self.assertEqual(len(words(out)), 16, out)
        self.assertEqual(words(out)[7:], [0] * 9, out)  # past SSP0ICR at 0x20: reserved
        self.assertIn("read of 32 bits at 0x40040028: ssp: reserved offset, reads as zero", out)


class NoTraceTest(unittest.TestCase):
    """Debugger reads leave the run as it was."""

    REGISTERS = ["x/64xw 0x40000000", "x/64xw 0x40040000", "x/64xw 0x40044000",
                 "x/256xw 0x40048000", "x/1024xw 0xe000e000", "x/16xw 0xe0001000",
                 "x/16xw 0xe0002000"] + [
        f"x/{n}xw {0x50000000 + 0x10000 * port + off:#x}" for port in range(4)
        for n, off in ((1, 0x3FFC), (8, 0x8000))]

    def test_reading_every_register_keeps_the_plain_runs_summary(self):
        # At main (SSP0 and I2C unclocked), amid the LCD's bytes and the EEPROM's write.
        board = Board()
        try:
            script = []
            for where in ("main", "lcd_putc", "eeprom_write"):
                script += [f"break {where}", "continue", *self.REGISTERS, "delete"]
            out = board.gdb(*script, "monitor accesses", "detach")
            text = board.finish()
        finally:
            board.stop()
        self.assertEqual(out.count("Cannot access memory"), 0)
        # The flag a firmware read there would raise is the debugger's note alone.
        self.assertIn("read of 32 bits at 0x5000801C: gpio-write-only-read", out)
        self.assertEqual(summary(text), summary(plain_run()))

    def test_unclocked_blocks_read_as_zero(self):
        board = Board()
        try:
            out = board.gdb("break main", "continue", "x/2xw 0x40000000", "monitor accesses")
        finally:
            board.stop()
        self.assertEqual(words(out), [0, 0], out)
        self.assertIn("read of 32 bits at 0x40000000: i2c is not clocked: reads as zero", out)

    def test_a_read_that_changes_the_board_says_so(self):
        # SSP0's data register once the LCD's answer byte is in the receive FIFO: the
        # read takes it, as on the chip, and the run from there is another one.
        script = """
break spi_tx_rx
continue
delete
while (*(unsigned *)0x4004000c & 4) == 0
  stepi
end
x/xw 0x40040008
x/xw 0x4004000c
monitor accesses
detach
"""
        board = Board()
        try:
            with tempfile.NamedTemporaryFile("w", suffix=".gdb") as f:
                f.write(script)
                f.flush()
                out = board.gdb(f"source {f.name}")
            text = board.finish()
        finally:
            board.stop()
        self.assertFalse(words(out)[-1] & 4, out)  # RNE: the FIFO is empty now
        self.assertIn("read of 32 bits at 0x40040008: changed the board's state", out)
        self.assertNotEqual(summary(text), summary(plain_run()))

class OpenOcdHabitTest(unittest.TestCase):
    """The monitor commands a developer types at OpenOCD."""

    def test_each_command(self):
        cases = [
            ("reset init", r"board reset: halted at the reset handler"),
            ("halt", r"target halted, pc 0x00000200"),
            ("mdw 0 2", r"0x00000000: 10002000 00000201\n"),
            ("mdh 0x4 2", r"0x00000004: 0201 0000\n"),
            # SRAM as the second power-up (the reset's) filled it: seed 2's first bytes.
            ("mdb 0x10000000 3", r"0x10000000: ce 56 97\n"),
            ("mdw 0x40048080", r"0x40048080: 0000485f\n"),
            ("mdw 2", r"address 0x00000002 is not aligned"),
            ("mdw zz", r"usage: monitor mdw ADDR \[COUNT\]"),
            ("reg pc", r"pc \(/32\): 0x00000200\n"),
            ("reg", r"\(15\) pc \(/32\): 0x00000200\n"),
            ("reg r9 0x55", r"r9 \(/32\): 0x00000055\n.*maintenance flush register-cache"),
            ("reg nope", r"no register nope"),
            ("version", r"vboard: .*not OpenOCD"),
            ("flash banks", r"#0 : lpc1343 at 0x00000000, size 0x00008000"),
            ("flash info 0", r"# 7: 0x00007000 \(0x1000 4kB\) not protected"),
            ("flash info 1", r"usage: monitor flash banks \| monitor flash info 0"),
        ]
        board = Board()
        try:
            out = board.gdb(*(f"monitor {command}" for command, _ in cases))
        finally:
            board.stop()
        at = 0  # each answer after the one before
        for command, want in cases:
            with self.subTest(command):
                m = re.compile(want, re.S).search(out, at)
                self.assertIsNotNone(m, out[at:])
                at = m.end()

    def test_writes_and_resume(self):
        board = Board()
        try:
            out = board.gdb("monitor mww 0x10001000 0x12345678", "monitor mwb 0x10001001 0xab",
                            "monitor mwh 0x10001002 0x1ff", "monitor mdw 0x10001000",
                            "monitor mwb 0x10001000 0x100", "monitor mww 0x100 0",
                            "set breakpoint always-inserted on", "break main",
                            "monitor resume", "monitor resume 0x200",
                            "monitor reg pc")
        finally:
            board.stop()
        self.assertIn("0x10001000: 01ffab78", out)
        self.assertIn("value 0x00000100 is too wide", out)
        self.assertIn("cannot write 0x00000100: flash takes no plain writes", out)
        self.assertEqual(out.count("running: stopped at a breakpoint at 0x0000026C"), 2, out)
        self.assertIn("pc (/32): 0x0000026c", out)


class PointLimitTest(unittest.TestCase):
    """--fpb and --dwt: the points a probe's comparators take, no more."""

    # Seven functions in flash: seven hardware breakpoints, one beyond the FPB's six.
    FUNCTIONS = ["main", "board_init", "gpio_init", "timer_init", "event_init", "error_init",
                 "eeprom_init"]

    def session(self, extra, *commands):
        board = Board(extra=extra)
        try:
            return board.gdb(*commands)
        finally:
            board.stop()

    def test_the_seventh_breakpoint_is_refused(self):
        breaks = [f"break {f}" for f in self.FUNCTIONS]
        out = self.session(("--fpb", "6"), *breaks, "continue", "delete 7", "continue")
        # GDB inserts them in address order: the seventh it sends is refused, and the
        # continue with it; with one deleted, six fit and the session goes on.
        self.assertEqual(len(re.findall(r"Cannot insert hardware breakpoint \d", out)), 1, out)
        self.assertIn("Could not insert hardware breakpoints", out)
        self.assertRegex(out, r"Breakpoint 1, main \(\)")

    def test_without_a_limit_any_number_is_taken(self):
        out = self.session((), *(f"break {f}" for f in self.FUNCTIONS), "continue")
        self.assertNotIn("Cannot insert", out)
        self.assertRegex(out, r"Breakpoint 1, main \(\)")

    def test_breakpoints_in_sram_take_no_comparator(self):
        out = self.session(("--fpb", "0"), "break *0x10001000", "break main", "continue")
        self.assertIn("Cannot insert hardware breakpoint 2", out)
        self.assertNotIn("breakpoint 1.", out)

    def test_the_fifth_watchpoint_is_refused(self):
        watches = [f"watch *(int *)0x{0x10000100 + 4 * i:x}" for i in range(5)]
        out = self.session(("--dwt", "4"), "break main", "continue", *watches, "continue")
        self.assertRegex(out, r"Could not insert hardware watchpoint 6")
        self.assertNotRegex(out, r"Could not insert hardware watchpoint [2-5]\b")

    def test_a_range_no_comparator_covers_is_refused(self):
        # A DWT comparator masks an aligned power of two: 12 bytes take none.
        out = self.session(("--dwt", "4"), "break main", "continue",
                           "watch *(char (*)[12])0x10000100", "continue")
        self.assertIn("Could not insert hardware watchpoint 2", out)


class VectorTableTest(unittest.TestCase):
    """Exception entry reads its vector from the table VTOR names."""

    def test_systick_taken_from_a_table_in_sram(self):
        # The flash table copied to SRAM, its SysTick word pointing at a branch to itself.
        board = Board()
        try:
            out = board.gdb("break main", "continue",
                            "set $i = 0", "while $i < 48\n set {int}(0x10001000 + 4 * $i) = "
                            "{int}(4 * $i)\n set $i = $i + 1\n end",
                            "set {short}0x10001200 = 0xe7fe", "set {int}0x1000103c = 0x10001201",
                            "set {int}0xe000ed08 = 0x10001000", "break *0x10001200", "continue",
                            "print/x $pc", "print $xpsr & 0x1ff")
        finally:
            board.stop()
        self.assertIn("$1 = 0x10001200", out)
        self.assertIn("$2 = 15", out)


SEMIHOST_ELF = os.environ["SEMIHOST_ELF"]
SEMIHOST_BAD_ELF = os.environ["SEMIHOST_BAD_ELF"]


def run(image, *extra):
    with tempfile.TemporaryDirectory() as d:
        return subprocess.run([VBOARD, "run", image, "--eeprom", os.path.join(d, "e.bin"),
                               "--no-lcd", *extra], capture_output=True, text=True, timeout=60)


class SemihostingTest(unittest.TestCase):
    """bkpt 0xab: a test image's text on the terminal and its exit status as the run's."""

    def test_the_terminal_calls_and_the_exit_status(self):
        r = run(SEMIHOST_ELF, "--semihosting", "--power-up", "zero")
        self.assertTrue(r.stdout.startswith("hello, semihost\n"), r.stdout)
        self.assertIn("summary: exit 3 at", r.stdout)
        self.assertEqual(r.returncode, 3, r.stdout)

    def test_off_by_default_bkpt_faults(self):
        r = run(SEMIHOST_ELF)
        self.assertNotIn("hello", r.stdout)
        self.assertIn("core fault: breakpoint near 0x00000204", r.stdout)
        self.assertEqual(r.returncode, 3)

    def test_a_bad_pointer_is_one_line_and_a_fault(self):
        r = run(SEMIHOST_BAD_ELF, "--semihosting")
        self.assertIn("core fault: semihosting SYS_WRITE0: its string at 0x30000000 (1 bytes) "
                      "is not in flash or SRAM\n", r.stdout)
        self.assertEqual(r.returncode, 3)

    def test_switched_on_from_gdb_the_exit_ends_the_session(self):
        # SYS_EXIT with a normal exit's reason: GDB sees the process exit with 0, and once
        # it has gone vboard ends with the image's status.
        board = Board(image=SEMIHOST_ELF)
        try:
            out = board.gdb("monitor arm semihosting", "monitor arm semihosting enable",
                            "set {int}0x10000000 = 0x20026", "continue", image=SEMIHOST_ELF)
            self.assertIn("semihosting is disabled", out)
            self.assertIn("semihosting is enabled", out)
            self.assertIn("exited normally", out)
            text = board.finish()
        finally:
            board.stop()
        self.assertIn("hello, semihost\n", text)
        self.assertIn("summary: exit 0 at", text)
        self.assertEqual(board.proc.returncode, 0)

    def test_an_exit_with_another_reason_is_status_one(self):
        board = Board(image=SEMIHOST_ELF, extra=("--semihosting",))
        try:
            out = board.gdb("set {int}0x10000000 = 0x20023", "continue", image=SEMIHOST_ELF)
            self.assertIn("exited with code 01", out)
            text = board.finish()
        finally:
            board.stop()
        self.assertIn("summary: exit 1 at", text)
        self.assertEqual(board.proc.returncode, 1)


class MaskIsrTest(unittest.TestCase):
    """Stepping over the SysTick as OpenOCD's cortex_m maskisr does."""

    @classmethod
    def setUpClass(cls):
        # Three instructions before the third SysTick's entry: in SPI's poll loop, a line
        # stepped instruction by instruction.
        board = Board()
        try:
            out = board.gdb("break systick_interrupt", "continue", "continue", "continue",
                            "monitor time")
        finally:
            board.stop()
        m = re.search(r"(\d+) instructions, 3 SysTicks", out)
        assert m, out
        cls.before_tick = int(m.group(1)) - 3

    def next_there(self, *commands):
        board = Board()
        try:
            return board.gdb(f"monitor goto #{self.before_tick}",
                             "maintenance flush register-cache", *commands, "frame",
                             "monitor time")
        finally:
            board.stop()

    def test_next_over_the_tick_by_mode(self):
        cases = [  # mode, where next ends, SysTicks taken
            ("auto", "spi_tx_rx", 3),
            ("steponly", "spi_tx_rx", 2),  # held pending until the core runs
            ("on", "spi_tx_rx", 2),
            ("off", "systick_interrupt", 3),
        ]
        for mode, where, ticks in cases:
            with self.subTest(mode):
                out = self.next_there(f"monitor cortex_m maskisr {mode}", "next")
                self.assertIn(f"cortex_m interrupt mask {mode}", out)
                self.assertRegex(out, rf"#0  {where} \(", out)
                self.assertIn(f" {ticks} SysTicks", out)

    def test_auto_is_the_default(self):
        out = self.next_there("monitor cortex_m maskisr", "next")
        self.assertIn("cortex_m interrupt mask auto", out)
        self.assertRegex(out, r"#0  spi_tx_rx \(")

    def test_a_breakpoint_in_the_handler_still_stops_there(self):
        out = self.next_there("break systick_interrupt", "next")
        self.assertIn("Breakpoint 1, systick_interrupt ()", out)


def instructions(text):
    m = re.search(rb"(\d+) instructions", text)
    assert m, text
    return int(m.group(1))


class ResetRunTest(RawClient, unittest.TestCase):
    """monitor reset run answers at once and the board runs behind GDB's prompt."""

    def setUp(self):
        # A long run (blinking), so that the board still runs when the test acts.
        self.board = Board(extra=("--ms", "1000000000", "--no-eeprom"))
        self.connect()
        self.sock.sendall(packet(b"QStartNoAckMode"))
        self.assertEqual(self.read_reply(), b"OK")

    def tearDown(self):
        self.sock.close()
        self.board.stop()

    def time_now(self):
        return instructions(self.monitor(b"time")[0])

    def reset_run(self):
        text, reply = self.monitor(b"reset run")
        self.assertIn(b"board reset and running", text)
        self.assertEqual(reply, b"OK")
        first = self.time_now()
        time.sleep(0.3)
        self.assertGreater(self.time_now(), first)  # memory and monitor read it running

    def assert_halted(self):
        first = self.time_now()
        time.sleep(0.3)
        self.assertEqual(self.time_now(), first)

    def test_ctrl_c_halts_it_and_gdb_is_sent_no_stop(self):
        self.reset_run()
        self.sock.sendall(b"\x03")
        self.assert_halted()  # the next reply is the monitor's: no stop came first

    def test_monitor_halt_and_a_register_read_halt_it(self):
        for halt in ("monitor", "register"):
            with self.subTest(halt):
                self.reset_run()
                if halt == "monitor":
                    self.assertIn(b"target halted, pc 0x", self.monitor(b"halt")[0])
                else:
                    self.sock.sendall(packet(b"g"))
                    self.assertRegex(self.read_reply(), rb"^[0-9a-f]{184}$")
                self.assert_halted()

    def test_continue_then_ctrl_c_stops_with_sigint(self):
        self.reset_run()
        self.sock.sendall(packet(b"c"))
        time.sleep(0.3)
        self.sock.sendall(b"\x03")
        self.assertRegex(self.read_reply(), rb"^T02")
        self.assert_halted()

    def test_a_hang_up_leaves_it_halted_for_the_next_client(self):
        self.reset_run()
        self.sock.close()
        self.assertTrue(self.board.wait_for("GDB disconnected"))
        self.connect()
        self.assert_halted()


if __name__ == "__main__":
    unittest.main()
