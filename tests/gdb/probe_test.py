"""The board as a developer coming from a probe on the bench meets it, in gdb-multiarch.

Boards and GDB sessions as in gdb_session_test: each board its own `vboard run --gdb 0`,
stopped at the end of each test, every wait bounded.
"""
import os
import shutil
import tempfile
import unittest

from gdb_session_test import Board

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
        out = self.board.gdb("load", "monitor reset run", "monitor lcd", image=path)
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


if __name__ == "__main__":
    unittest.main()
