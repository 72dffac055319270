"""The virtual board's GDB server against the real gdb-multiarch, and raw packets.

Every board is a `vboard run --gdb 0` of its own, on a scratch EEPROM file, stopped at the
end of each test; every wait is bounded.
"""
import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

VBOARD = os.environ["VBOARD"]
GDB = os.environ["GDB"]
ELF = os.environ["FIRMWARE_ELF"]
IT_ELF = os.environ["IT_BLOCK_ELF"]
TIMEOUT = 60


class Board:
    """A vboard run --gdb 0 on a scratch EEPROM; its port from the connect line."""

    def __init__(self, image=ELF, extra=()):
        self.dir = tempfile.TemporaryDirectory()
        self.eeprom = os.path.join(self.dir.name, "eeprom.bin")
        self.proc = subprocess.Popen(
            [VBOARD, "run", image, "--eeprom", self.eeprom, "--gdb", "0", "--no-lcd", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        deadline = time.time() + 10
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            m = re.search(r'target extended-remote :(\d+)"', line)
            if m:
                self.port = int(m.group(1))
                return
        self.stop()
        raise AssertionError("no connect line from vboard: " + "".join(self.lines))

    def gdb(self, *commands, image=ELF):
        args = [GDB, "-nx", "-batch", image, "-ex", f"target extended-remote :{self.port}"]
        for c in commands:
            args += ["-ex", c]
        r = subprocess.run(args, capture_output=True, text=True, timeout=TIMEOUT)
        return r.stdout + r.stderr

    def finish(self):
        """The rest of vboard's output once the session has ended (after GDB detached)."""
        out, err = self.proc.communicate(timeout=TIMEOUT)
        return "".join(self.lines) + out + self.err + err

    err = ""  # vboard's error output read so far by wait_for

    def wait_for(self, text, seconds=15):
        """Whether `text` shows in vboard's error output within `seconds`."""
        fd = self.proc.stderr.fileno()
        deadline = time.time() + seconds
        while text not in self.err:
            left = deadline - time.time()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return False
            chunk = os.read(fd, 4096)
            if not chunk:
                return False
            self.err += chunk.decode()
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.communicate()
        self.dir.cleanup()


def summary(text):
    m = re.search(r"^summary: (.*)$", text, re.M)
    return m.group(1) if m else None


def plain_run(extra=()):
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run([VBOARD, "run", ELF, "--eeprom", os.path.join(d, "e.bin"), "--no-lcd",
                            *extra], capture_output=True, text=True, timeout=TIMEOUT)
        return r.stdout


class GdbSessionTest(unittest.TestCase):
    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.stop()

    def test_main_putchar_and_eeprom_read(self):
        out = self.board.gdb(
            "break main", "continue", "print putchar_func",
            "break eeprom_read", "continue", "finish",
            "break lcd_putc", "continue", "print c")
        self.assertIn("Breakpoint 1, main ()", out)
        self.assertRegex(out, r"\$1 = .*<null_putc")
        # A fresh EEPROM holds 0xFF in byte 0.
        self.assertRegex(out, r"Value returned is \$\d+ = 255")
        self.assertRegex(out, r"lcd_putc \(c=82 'R'\)")

    def test_watch_on_a_register_stops_at_the_store(self):
        # I2C0DAT: the first byte on the bus is the EEPROM's address for writing.
        out = self.board.gdb("watch *(unsigned *)0x40000008", "continue", "print $pc",
                             "x/2i $pc - 4")
        self.assertIn("Hardware watchpoint 1", out)
        self.assertIn("New value = 160", out)
        self.assertIn("i2c_write", out)

    def test_watch_on_sram_stops_in_the_handler(self):
        # After main's start: start-up code clears .bss byte by byte.
        out = self.board.gdb("break main", "continue", "delete", "watch count", "continue",
                             "bt")
        self.assertIn("New value = 1", out)
        self.assertIn("systick_interrupt", out)
        self.assertIn("<signal handler called>", out)

    def test_breakpoint_on_the_idle_loop(self):
        # Set while the core idles there, then kept over a reset: each continue stops on
        # the branch to itself at once, as on the chip, and the board never reports idle.
        out = self.board.gdb("continue", "print/x $pc", "break *$pc", "continue",
                             "print/x $pc", "continue", "print/x $pc",
                             "monitor reset", "continue", "print/x $pc")
        self.assertEqual(out.count("the core idles in its final loop"), 1, out)
        self.assertEqual(out.count("Breakpoint 1, "), 3, out)
        pcs = re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", out, re.M)
        self.assertEqual(len(pcs), 4, out)
        self.assertEqual(len(set(pcs)), 1, out)

    def test_idle_lcd_reset_and_count(self):
        out = self.board.gdb("continue", "monitor lcd", "monitor reset", "continue",
                             "monitor lcd", "monitor eeprom", "monitor time", "monitor help",
                             "monitor bogus")
        self.assertIn("the core idles in its final loop", out)
        self.assertIn("|Reboot Count: 0 |", out)
        self.assertIn("|Reboot Count: 1 |", out)
        self.assertRegex(out, r"00: 01 ff ff")
        self.assertRegex(out, r"ms simulated, \d+ instructions, \d+ SysTicks")
        self.assertIn("monitor fault NAME on|off", out)
        self.assertIn("unknown monitor command: bogus", out)

    def test_fault_switch_changes_the_next_boot(self):
        out = self.board.gdb("monitor fault no-eeprom on", "monitor fault",
                             "monitor fault nope on", "continue", "monitor led")
        self.assertIn("fault no-eeprom on", out)
        self.assertIn("no-eeprom on", out)
        self.assertIn("unknown fault nope", out)
        self.assertIn("the LED has blinked its code", out)
        self.assertIn("blink code:", out)

    def test_load_after_reset_boots_as_before(self):
        out = self.board.gdb("monitor reset", "load", "monitor reset", "break main", "continue",
                             "delete", "continue", "monitor lcd")
        self.assertRegex(out, r"Loading section \.text")
        self.assertNotRegex(out, r"(?i)error|failed")
        self.assertIn("Breakpoint 1, main ()", out)
        self.assertIn("|Reboot Count: 0 |", out)

    def test_plain_writes_to_flash_are_refused(self):
        out = self.board.gdb("set {int}0x100 = 0", "print *(int *)0x10001000 = 5",
                             "print *(int *)0x10001000")
        self.assertRegex(out, r"Cannot access memory at address 0x100|Writing to flash memory forbidden")
        self.assertIn("$2 = 5", out)

    def test_detach_runs_to_the_end_and_prints_the_summary(self):
        self.board.gdb("break main", "continue", "detach")
        text = self.board.finish()
        self.assertIn("GDB detached", text)
        self.assertRegex(summary(text), r"^idle at ")
        self.assertEqual(self.board.proc.returncode, 0)


class ContinueOnlyTest(unittest.TestCase):
    def test_summary_of_a_plain_run(self):
        # The ends at idle, at a blink code after a held bus, and at a power cut.
        for extra in ((), ("--sda-low",), ("--power-cut", "30000")):
            with self.subTest(extra):
                board = Board(extra=extra)
                try:
                    board.gdb("continue")
                    text = board.finish()
                finally:
                    board.stop()
                self.assertEqual(summary(text), summary(plain_run(extra)))

    def test_same_session_twice_same_registers(self):
        script = ["break eeprom_read", "break lcd_putc", "continue", "info registers",
                  "continue", "info registers", "stepi 5", "info registers",
                  "continue", "info registers", "delete", "continue", "info registers"]
        runs = []
        for _ in range(2):
            board = Board()
            try:
                runs.append(re.findall(r"^(?:r\d+|sp|lr|pc|xpsr|msp|psp)\s+(0x[0-9a-f]+)",
                                       board.gdb(*script), re.M))
            finally:
                board.stop()
        self.assertGreater(len(runs[0]), 50)
        self.assertEqual(runs[0], runs[1])


class StepTest(unittest.TestCase):
    def test_it_block_and_pending_systick(self):
        # A SysTick every 30 core cycles; "movne" must not run after "ite eq" with Z set,
        # and stepping goes into the handler with the frame the core stacks (as OpenOCD's
        # maskisr off has it).
        script = """
monitor cortex_m maskisr off
break *0x3fc
continue
delete
stepi
info registers pc
stepi
info registers pc r7
stepi
info registers pc r7
stepi 3
info registers r5
while $pc < 0x40a
  stepi
end
info registers pc xpsr lr
x/8xw $sp
"""
        board = Board(IT_ELF, ("--ms", "1"))
        try:
            with tempfile.NamedTemporaryFile("w", suffix=".gdb") as f:
                f.write(script)
                f.flush()
                out = board.gdb(f"source {f.name}", image=IT_ELF)
        finally:
            board.stop()
        # One instruction a step, inside the block too, and "movne" skipped with Z set.
        self.assertRegex(out, r"pc\s+0x3fe\s[\s\S]*?pc\s+0x400\s[^\n]*\nr7\s+0x1\s[\s\S]*?"
                              r"pc\s+0x402\s[^\n]*\nr7\s+0x1\s")
        self.assertRegex(out, r"r5\s+0x0\s")
        self.assertRegex(out, r"pc\s+0x40a\s+0x40a <systick>")
        self.assertRegex(out, r"xpsr\s+0x[0-9a-f]*0f\s")  # IPSR 15
        self.assertRegex(out, r"lr\s+0xfffffff9")
        # r0-r3, r12, lr, then the PC the step left off at and xPSR with the Thumb bit.
        m = re.search(r"0x[0-9a-f]+:\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\n"
                      r"0x[0-9a-f]+:\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", out)
        self.assertIsNotNone(m, out)
        frame = [int(x, 16) for x in m.groups()]
        self.assertTrue(0x3f0 <= frame[6] < 0x40a, hex(frame[6]))
        self.assertTrue(frame[7] & (1 << 24))

    def test_backtrace_from_the_handler(self):
        board = Board()
        try:
            out = board.gdb("break systick_interrupt", "continue", "bt", "info registers xpsr lr")
        finally:
            board.stop()
        self.assertIn("<signal handler called>", out)
        self.assertRegex(out, r"lr\s+0xfffffff9")


def packet(body):
    return b"$" + body + b"#" + b"%02x" % (sum(body) % 256)


class RawClient:
    """A raw socket to the board's server, and its replies read with a deadline."""

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.board.port), timeout=10)
        self.pending = b""  # bytes received but not yet taken as a reply

    def read_reply(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            self.pending = self.pending.lstrip(b"+")
            if self.pending.startswith(b"-"):
                self.pending = self.pending[1:]
                return b"-"
            m = re.search(rb"\$([^#]*)#[0-9a-f]{2}", self.pending)
            if m:
                self.pending = self.pending[m.end() :]
                return m.group(1)
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.pending += chunk
        raise AssertionError("no reply; got %r" % self.pending)

    def monitor(self, command):
        """Sends a monitor command; returns its console text and its final reply."""
        self.sock.sendall(packet(b"qRcmd," + command.hex().encode()))
        text = b""
        while True:
            reply = self.read_reply()
            if not reply.startswith(b"O") or reply == b"OK":
                return text, reply
            text += bytes.fromhex(reply[1:].decode())

    def run_long(self):
        """Continues with a breakpoint that is never reached (so nothing is skipped)."""
        self.sock.sendall(packet(b"QStartNoAckMode"))
        self.assertEqual(self.read_reply(), b"OK")
        self.sock.sendall(packet(b"Z1,%x,2" % 0x7000))
        self.assertEqual(self.read_reply(), b"OK")
        self.sock.sendall(packet(b"c"))
        time.sleep(0.3)


class RawPacketTest(RawClient, unittest.TestCase):
    """Bad input over a raw socket: each gets its reply and the next good packet works."""

    def setUp(self):
        # A long run (blinking), so that a continue still runs when the test acts.
        self.board = Board(extra=("--ms", "100000", "--no-eeprom"))
        self.connect()

    def tearDown(self):
        self.sock.close()
        self.board.stop()

    def test_table(self):
        cases = [
            ("bad checksum", b"$g#00", b"-"),
            ("empty", packet(b""), b""),
            ("unknown", packet(b"qFrobnicate"), b""),
            ("m without length", packet(b"m100"), b"E01"),
            ("m bad hex", packet(b"mzz,4"), b"E01"),
            ("m address too long", packet(b"m123456789,4"), b"E01"),
            ("m unmapped", packet(b"m30000000,4"), b"E02"),
            ("M odd hex", packet(b"M10000000,2:abc"), b"E01"),
            ("M length mismatch", packet(b"M10000000,4:00"), b"E01"),
            ("M to flash", packet(b"M100,2:0000"), b"E03"),
            ("X trailing escape", packet(b"X10000000,1:}"), b"E01"),
            ("p out of range", packet(b"p99"), b"E01"),
            ("P no value", packet(b"P1"), b"E01"),
            ("G short", packet(b"G00"), b"E01"),
            ("Z bad type", packet(b"Z9,100,2"), b""),
            ("Z2 past 4 GB", packet(b"Z2,10001ff0,ffffffff"), b"E03"),
            ("xPSR at reset has the Thumb bit", packet(b"p10"), b"00000001"),
            ("Z no kind", packet(b"Z0,100"), b"E01"),
            ("Z0 odd kind", packet(b"Z0,100,7"), b""),
            ("qRcmd bad hex", packet(b"qRcmd,6"), b"E01"),
            ("vFlashErase unaligned", packet(b"vFlashErase:10,1000"), b"E03"),
            ("vFlashWrite outside", packet(b"vFlashWrite:9000:ab"), b"E03"),
            ("qXfer unknown annex", packet(b"qXfer:features:read:foo.xml:0,10"), b"E00"),
            ("oversized", packet(b"m" + b"0" * 0x5000), b"E01"),
        ]
        for name, raw, want in cases:
            with self.subTest(name):
                self.sock.sendall(raw)
                self.assertEqual(self.read_reply(), want)
                self.sock.sendall(packet(b"m10000000,4"))
                self.assertRegex(self.read_reply(), rb"^[0-9a-f]{8}$")

    def test_truncated_packet_then_a_whole_one(self):
        self.sock.sendall(b"$m100,4")  # no end: the next '$' starts afresh
        self.sock.sendall(packet(b"qC"))
        self.assertEqual(self.read_reply(), b"QC1")

    def test_second_client_is_refused(self):
        other = socket.create_connection(("127.0.0.1", self.board.port), timeout=10)
        try:
            other.sendall(packet(b"qSupported"))
            data = b""
            deadline = time.time() + 10
            while time.time() < deadline:
                chunk = other.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertIn(b"another GDB is already connected", data)
        finally:
            other.close()
        self.sock.sendall(packet(b"qC"))
        self.assertEqual(self.read_reply(), b"QC1")

    def test_ctrl_c_stops_with_sigint(self):
        self.run_long()
        self.sock.sendall(b"\x03")
        self.assertRegex(self.read_reply(), rb"^T02")
        self.sock.sendall(packet(b"?"))
        self.assertRegex(self.read_reply(), rb"^T02")

    def test_goto_takes_a_count_only_and_ctrl_c_ends_a_long_one(self):
        self.sock.sendall(packet(b"QStartNoAckMode"))
        self.assertEqual(self.read_reply(), b"OK")
        for bad in (b"goto #-5", b"goto #+5", b"goto #99999999999999999999999"):
            with self.subTest(bad):
                self.assertEqual(self.monitor(bad), (b"usage: monitor goto #INSTRUCTIONS\n", b"OK"))
        self.sock.sendall(packet(b"qRcmd," + b"goto #99999999999999".hex().encode()))
        time.sleep(0.3)
        self.sock.sendall(b"\x03")
        text = b""
        while True:
            reply = self.read_reply()
            if reply == b"OK":
                break
            text += bytes.fromhex(reply[1:].decode())
        self.assertIn(b"interrupted; at", text)

    def test_signal_after_kill_is_an_interrupt(self):
        self.sock.sendall(packet(b"vKill;1"))
        self.assertEqual(self.read_reply(), b"OK")
        self.board.proc.send_signal(signal.SIGINT)
        out = self.board.finish()
        self.assertEqual(self.board.proc.returncode, 130, out)
        self.assertIn("summary: interrupted", out)

    def test_disconnect_while_running_leaves_it_halted(self):
        self.run_long()
        self.sock.close()
        time.sleep(0.3)
        self.connect()
        self.sock.sendall(packet(b"?"))
        self.assertRegex(self.read_reply(), rb"^T0[25]")
        first = self.monitor(b"time")
        self.assertRegex(first[0], rb"ms simulated")
        self.assertEqual(first[1], b"OK")
        time.sleep(0.3)
        self.assertEqual(self.monitor(b"time"), first)  # time stands still while halted


class UnrulyClientTest(RawClient, unittest.TestCase):
    """Clients that stop reading, say nothing or come and go at once: the served client and
    Ctrl-C are answered regardless, and the board waits halted for the next client."""

    def setUp(self):
        self.board = Board(extra=("--ms", "100000", "--no-eeprom"))
        self.others = []
        self.connect()

    def tearDown(self):
        self.sock.close()
        for s in self.others:
            s.close()
        self.board.stop()

    def flood(self):
        """Sends m packets and never reads until the socket takes no more for a second."""
        self.sock.sendall(packet(b"QStartNoAckMode"))
        self.assertEqual(self.read_reply(), b"OK")
        self.sock.setblocking(False)
        one = packet(b"m10000000,2000")  # a 16 KB reply each
        idle_since = time.time()
        sent = 0
        while time.time() - idle_since < 1 and sent < 64 << 20:
            try:
                sent += self.sock.send(one)
                idle_since = time.time()
            except BlockingIOError:
                time.sleep(0.01)
        self.assertLess(sent, 64 << 20, "the server read every packet and queued every reply")

    def silent(self, n):
        for _ in range(n):
            self.others.append(socket.create_connection(("127.0.0.1", self.board.port), timeout=5))

    def refused(self, sock):
        """Whatever the server sent on `sock` until it closed it (bounded)."""
        sock.settimeout(10)
        data = b""
        deadline = time.time() + 10
        while time.time() < deadline:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def untouched(self, sock):
        """Nothing was sent on `sock` and it is still open."""
        sock.setblocking(False)
        try:
            return sock.recv(1) is None
        except BlockingIOError:
            return True
        finally:
            sock.setblocking(True)

    def test_a_client_that_stops_reading_is_dropped_and_the_board_waits_halted(self):
        self.sock.sendall(packet(b"p0f"))
        pc = self.read_reply()
        self.flood()
        # Meanwhile a second client is still refused: the server is not stuck in a send.
        self.silent(1)
        self.others[0].sendall(packet(b"qSupported"))
        self.assertIn(b"another GDB is already connected", self.refused(self.others[0]))
        self.assertTrue(self.board.wait_for("GDB stopped reading its replies"), self.board.err)
        self.assertTrue(self.board.wait_for("the board waits, halted, for the next"))
        self.sock.close()
        self.connect()
        self.sock.sendall(packet(b"?"))
        self.assertEqual(self.read_reply(), b"T05thread:1;")
        self.sock.sendall(packet(b"p0f"))
        self.assertEqual(self.read_reply(), pc)

    def test_ctrl_c_ends_vboard_while_a_client_reads_nothing(self):
        self.flood()
        self.silent(3)
        self.board.proc.send_signal(signal.SIGINT)
        out = self.board.finish()
        self.assertEqual(self.board.proc.returncode, 130, out)
        self.assertIn("summary: interrupted", out)

    def test_silent_connections_do_not_hold_the_served_client(self):
        self.sock.sendall(packet(b"qC"))
        self.assertEqual(self.read_reply(), b"QC1")
        self.silent(10)
        # Each reply comes while the silent ones are still waiting to be refused (2 s after
        # they came): none of them held the server.
        for _ in range(3):
            self.sock.sendall(packet(b"m10000000,4"))
            self.assertRegex(self.read_reply(), rb"^[0-9a-f]{8}$")
        self.run_long()
        self.sock.sendall(b"\x03")
        self.assertRegex(self.read_reply(), rb"^T02")
        self.assertTrue(all(self.untouched(s) for s in self.others))
        for s in self.others:
            self.assertIn(b"another GDB is already connected", self.refused(s))
        self.sock.sendall(packet(b"qC"))
        self.assertEqual(self.read_reply(), b"QC1")

    def test_a_connection_right_after_a_hang_up_is_served(self):
        self.sock.sendall(packet(b"qC"))
        self.assertEqual(self.read_reply(), b"QC1")
        # Both reach the server in one poll: it is stopped while they happen.
        self.board.proc.send_signal(signal.SIGSTOP)
        try:
            self.sock.close()
            self.connect()
            self.sock.sendall(packet(b"qC"))
        finally:
            self.board.proc.send_signal(signal.SIGCONT)
        self.assertEqual(self.read_reply(), b"QC1")


def status_mb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(field + r":\s+(\d+) kB", f.read()).group(1)) / 1024


class HistoryBoundTest(RawClient, unittest.TestCase):
    """--history-mb bounds what the snapshots hold resident, and going forward past what is
    recorded, the history full, records as a run does."""

    MB = 64
    MARGIN_MB = 4  # the README's figure

    def setUp(self):
        self.board = None

    def tearDown(self):
        self.sock.close()
        self.board.stop()

    def start(self, *extra, mb=MB):
        self.board = Board(extra=("--history-mb", str(mb), *extra))
        self.connect()
        self.sock.sendall(packet(b"QStartNoAckMode"))
        self.assertEqual(self.read_reply(), b"OK")

    def snapshots(self):
        """The snapshot points `monitor history` lists: (instruction count, ms)."""
        text, reply = self.monitor(b"history")
        self.assertEqual(reply, b"OK")
        return [(int(n), float(ms)) for n, ms in re.findall(rb"#(\d+)\s+([\d.]+) ms", text)]

    def test_resident_memory_grows_by_the_budget_and_a_fixed_margin(self):
        # Idle after a boot, and blinking, whose LED timeline every snapshot holds; the
        # margin stays the same with four times the snapshots.
        cases = ((self.MB, ()), (self.MB, ("--no-eeprom",)), (4 * self.MB, ("--no-eeprom",)))
        for mb, extra in cases:
            with self.subTest(mb=mb, extra=extra):
                if self.board:
                    self.sock.close()
                    self.board.stop()
                self.start(*extra, mb=mb)
                pid = self.board.proc.pid
                with open(f"/proc/{pid}/maps") as f:
                    if "libasan" in f.read():
                        self.skipTest("the sanitizers' own memory is no measure of the bound")
                self.monitor(b"time")
                before = status_mb(pid, "VmRSS")
                # 150 s: the budget is full after about 10 (40 at 256 MB).
                self.assertEqual(self.monitor(b"goto 150000ms")[1], b"OK")
                grown = status_mb(pid, "VmHWM") - before
                self.assertLessEqual(grown, mb + self.MARGIN_MB)
                self.assertGreater(grown, mb / 2, "the history did not fill its budget")

    def test_a_goto_forward_with_the_history_full_records_as_a_run_does(self):
        self.start()
        self.assertEqual(self.monitor(b"goto 20000ms")[1], b"OK")
        full = self.snapshots()
        self.assertGreater(full[-1][1], 19990)
        # By instruction count too, far past what is recorded.
        self.assertEqual(self.monitor(b"goto #%d" % (full[-1][0] * 4))[1], b"OK")
        after = self.snapshots()
        # As many as the budget holds, up to where it went, each taken where one fell due: a whole number of 2 ms intervals after the one before.
        self.assertLess(abs(len(after) - len(full)), len(full) // 20)
        self.assertGreater(after[-1][0], full[-1][0] * 4 - 2_000_000)
        gaps = [b[1] - a[1] for a, b in zip(after[1:], after[2:])]
        self.assertTrue(all(abs(g / 2 - round(g / 2)) < 0.01 for g in gaps),
                        [g for g in gaps if abs(g / 2 - round(g / 2)) >= 0.01][:10])
        self.assertEqual(after[0], (0, 0.0))


if __name__ == "__main__":
    unittest.main()
