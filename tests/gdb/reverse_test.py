"""Going backwards through the GDB server with the real gdb-multiarch: reverse-continue to
a breakpoint and a watchpoint, reverse-finish, reverse-stepi, and the states it reaches
against forward runs to the same instruction count."""
import os
import re
import subprocess
import unittest

from gdb_session_test import ELF, GDB, TIMEOUT, Board, plain_run, summary

# r0 to pc and xpsr, as `info registers` shows them.
REGS = ["r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
        "sp", "lr", "pc", "xpsr"]
DRIVER = os.path.join(os.path.dirname(__file__), "..", "..", "firmware", "dev", "eeprom-i2c.cpp")


def register_sets(text):
    """Every `info registers` in text, in order: the values by name."""
    sets = []
    for m in re.finditer(r"^(\w+)\s+(0x[0-9a-f]+)\s", text, re.M):
        if m.group(1) == "r0":
            sets.append({})
        if m.group(1) in REGS and sets:
            sets[-1][m.group(1)] = m.group(2)
    return sets


def counts(text):
    """The instruction counts of every `monitor time` in text."""
    return [int(n) for n in re.findall(r"ms simulated, (\d+) instructions", text)]


def lines_of(path, needle):
    with open(path) as f:
        found = [i for i, line in enumerate(f, 1) if needle in line]
    if not found:
        raise AssertionError(needle + " not in " + path)
    return found


def line_of(path, needle):
    return lines_of(path, needle)[0]


class ReverseTest(unittest.TestCase):
    def setUp(self):
        self.board = Board(extra=["--nack-data"])

    def tearDown(self):
        self.board.stop()

    def test_reverse_continue_to_error_set_then_finish_into_the_driver(self):
        out = self.board.gdb("continue", "break error_set", "reverse-continue", "print code",
                             "info registers", "monitor time", "reverse-finish", "bt", "kill")
        self.assertIn("the LED has blinked its code", out)
        self.assertRegex(out, r"Breakpoint 1, error_set \(code=2")
        self.assertIn("$1 = 2", out)
        # Back in the driver, at its failing phase: a byte after the address was refused
        # (the compiler shares one call of fail for the word address and the data byte).
        lines = "|".join(str(n) for n in lines_of(DRIVER, "fail(kNoByte)"))
        self.assertRegex(out, rf"eeprom_write \(.*\) at .*eeprom-i2c\.cpp:({lines})\n")
        [n] = counts(out)
        # A new board run forward to the same count has the same registers.
        other = Board(extra=["--nack-data"])
        try:
            fwd = other.gdb(f"monitor goto #{n}", "flushregs", "info registers", "kill")
        finally:
            other.stop()
        self.assertIn(f"#{n}", fwd)
        [back], [ahead] = register_sets(out), register_sets(fwd)
        self.assertEqual(len(ahead), len(REGS), fwd)
        self.assertEqual(back, ahead)

    def back_two_and_forth_again(self, *to_there):
        """From where to_there leaves the board: two reverse-stepi, two stepi, and the
        count and registers are as they were."""
        out = self.board.gdb(*to_there, "info registers", "monitor time", "reverse-stepi",
                             "reverse-stepi", "monitor time", "stepi", "stepi", "info registers",
                             "monitor time", "kill")
        n = counts(out)
        self.assertEqual(len(n), 3, out)
        self.assertEqual(n[1], n[0] - 2)
        self.assertEqual(n[2], n[0])
        first, last = register_sets(out)
        self.assertEqual(len(first), len(REGS), out)
        self.assertEqual(first, last)

    def test_reverse_stepi_then_stepi_returns_to_the_same_state(self):
        self.back_two_and_forth_again("continue", "break error_set", "reverse-continue")

    def test_watch_on_the_i2c_data_register_stops_at_the_last_store(self):
        # A first boot stores count 0; the second, refused its data byte, tries 1.
        out = self.board.gdb("monitor fault nack-data off", "continue", "monitor fault nack-data on",
                             "monitor reset", "continue", "watch *(unsigned int *)0x40000008",
                             "reverse-continue", "x/i $pc", "print $r0", "bt", "kill")
        self.assertRegex(out, r"[Hh]ardware watchpoint 1: \*\(unsigned int \*\)0x40000008")
        # The PC at the store itself, of the count, in the byte write the data went through.
        self.assertRegex(out, r"=> 0x[0-9a-f]+ <_Z9i2c_writeh\+\d+>:\s+str")
        self.assertRegex(out, r"\$1 = 1\n")
        line = line_of(DRIVER, "i2c_write(data)")
        self.assertRegex(out, rf"eeprom_write \(.*\) at .*eeprom-i2c\.cpp:{line}")

    def test_reverse_at_power_up_stops_at_the_start_of_history(self):
        out = self.board.gdb("reverse-stepi", "reverse-continue", "monitor time", "kill")
        self.assertIn("No more reverse-execution history", out)
        self.assertEqual(counts(out), [0])

    def test_history_starts_again_at_a_load(self):
        # What ran before the load was other code: going back stops at the load.
        out = self.board.gdb("break main", "continue", "delete", "stepi", "stepi",
                             "monitor time", "load", "reverse-stepi", "monitor time", "kill")
        self.assertRegex(out, r"Loading section \.text")
        self.assertIn("No more reverse-execution history", out)
        n = counts(out)
        self.assertEqual(len(n), 2, out)
        self.assertEqual(n[0], n[1])

    def test_reverse_and_forward_steps_inside_an_it_block(self):
        dis = subprocess.run([GDB, "-nx", "-batch", ELF, "-ex", "disassemble spi_init"],
                             capture_output=True, text=True, timeout=TIMEOUT).stdout
        m = re.search(r"(0x[0-9a-f]+) <\+\d+>:\s+it[te]*\s", dis)
        self.assertIsNotNone(m, dis)
        # Stopped on the IT instruction in the middle of its block: two steps into the
        # block, back out of it and in again.
        self.back_two_and_forth_again(f"break *{m.group(1)}", "continue", "stepi", "stepi")

    def test_going_back_before_a_write_undoes_it(self):
        # The same run forward and back again: no value of the written run comes back.
        out = self.board.gdb("break systick_interrupt", "continue", "set var count = 1000",
                             "print count", "reverse-stepi", "print count", "stepi", "stepi",
                             "continue", "continue", "print count", "reverse-stepi",
                             "print count", "kill")
        values = [int(v) for v in re.findall(r"^\$\d+ = (\d+)$", out, re.M)]
        self.assertEqual(len(values), 4, out)
        self.assertEqual(values[0], 1000)
        self.assertLess(values[1], 1000)
        self.assertEqual(values[2], values[3])


class EndAgainTest(unittest.TestCase):
    """Gone back before the run's end, the board reaches it again, as a run would."""

    def test_detach_after_going_back_runs_on_to_the_end(self):
        board = Board()
        try:
            board.gdb("continue", "break main", "reverse-continue", "delete", "detach")
            out = board.finish()
        finally:
            board.stop()
        self.assertEqual(summary(out), summary(plain_run()), out)
        self.assertIn("EEPROM byte 0: 0 ", out)

    def test_power_cut_comes_again_after_going_back(self):
        board = Board(extra=("--power-cut", "30000"))
        try:
            out = board.gdb("continue", "break eeprom_read", "reverse-continue", "delete",
                            "continue", "monitor time", "kill")
        finally:
            board.stop()
        self.assertIn("Breakpoint 1, eeprom_read", out)
        self.assertEqual(out.count("power cut at 30.000 ms"), 2, out)
        self.assertIn("30.000028 ms simulated", out)

    def test_goto_stops_at_the_power_cut(self):
        board = Board(extra=("--power-cut", "30000"))
        try:
            out = board.gdb("monitor goto 31ms", "monitor goto 5ms", "monitor goto #99999999",
                            "continue", "kill")
        finally:
            board.stop()
        self.assertEqual(out.count("the power was cut; at: 30.000028 ms"), 2, out)
        self.assertIn("now at: 5.0", out)
        self.assertIn("the power was cut: monitor reset powers", out)


class IdleGotoTest(unittest.TestCase):
    def test_goto_in_the_idle_loop_agrees_with_a_plain_run(self):
        # While the core idles, instructions are counted by the pass: a goto there by time
        # or by count lands where a run of that length ends, and later counts come later.
        n = int(re.search(r"\| (\d+) instructions", plain_run(("--ms", "80"))).group(1))
        board = Board()
        try:
            out = board.gdb("monitor goto 80ms", f"monitor goto #{n}",
                            f"monitor goto #{n - 1000}", f"monitor goto #{n - 999}", "kill")
        finally:
            board.stop()
        at = re.findall(r"now at: ([\d.]+) ms, #(\d+)", out)
        self.assertEqual(len(at), 4, out)
        self.assertEqual(at[0], ("80.000000", str(n)))
        self.assertEqual(at[1], ("80.000000", str(n)))
        self.assertLess(float(at[2][0]), float(at[3][0]))
        self.assertLess(float(at[3][0]), 80.0)

    def test_reverse_continue_finds_every_tick_while_idle(self):
        board = Board()
        try:
            out = board.gdb("monitor goto 100ms", "break systick_interrupt", "reverse-continue",
                            "monitor time", "reverse-continue", "monitor time", "kill")
        finally:
            board.stop()
        self.assertEqual(out.count("Breakpoint 1, systick_interrupt"), 2, out)
        self.assertEqual(re.findall(r"(\d+) SysTicks", out), ["99", "98"])

if __name__ == "__main__":
    unittest.main()
