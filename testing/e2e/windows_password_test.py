"""The Windows storing step schemalift_v10_set_password.exe under Wine: a password that cannot log
in (nothing on standard input, blanks only, more than 128 characters) is refused with exit 1 and
the stored one stays, as the command line's config set-password refuses it."""
import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_env import TOOL_KEY, Wine  # noqa: E402

WINE = None


class WindowsPassword(unittest.TestCase):
    def stored(self):
        e = WINE.env()
        e.pop("DISPLAY", None)
        p = subprocess.run(["wine", "reg", "query", TOOL_KEY, "/v", "log_pass", "/reg:32"], env=e,
                           capture_output=True, text=True)
        return p.stdout

    def store(self, stdin):
        e = WINE.env()
        e.pop("DISPLAY", None)
        return subprocess.run(["wine", os.path.join(WINE.build, "bin", "schemalift_v10_set_password.exe")], env=e,
                              input=stdin, capture_output=True, text=True, timeout=120)

    def test_passwords_that_cannot_log_in_are_refused_and_the_stored_one_stays(self):
        WINE.reg_delete(TOOL_KEY)
        self.addCleanup(WINE.stop)
        self.assertEqual(self.store("good1\n").returncode, 0)
        before = self.stored()
        self.assertIn("REG_BINARY", before)
        for stdin in ("", "\n", "   \n", "\t\r\n", "a" * 129 + "\n", " good1\n"):
            with self.subTest(stdin=stdin[:10], length=len(stdin)):
                p = self.store(stdin)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertEqual(self.stored(), before)
        # 128 characters are stored.
        self.assertEqual(self.store("b" * 128 + "\n").returncode, 0)
        self.assertNotEqual(self.stored(), before)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--prefix")
    args, rest = ap.parse_known_args()
    WINE = Wine(args.build, args.prefix)
    WINE.ensure_prefix()
    unittest.main(argv=[sys.argv[0]] + rest)
