"""The Windows program schemalift_v10.exe tried as a user would, under Wine on Xvfb: the same
keyboard-only sessions as the Linux program's (user_session_test.py), against the test server,
with the suite's registry values and the protected password in the Wine prefix's registry."""
import argparse
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import user_session_test as base  # noqa: E402
from suite_env import SUITE_DB, qzposv9_password  # noqa: E402
from wine_env import Wine  # noqa: E402

WINE = None
# The window's colours as the front end paints them.
LIGHT_BLUE = (166, 202, 240)
WINDOW_GREY = (206, 207, 206)
BLUE = (0, 0, 255)
RED = (255, 0, 0)


def colour_counts(png):
    """How many pixels of the screenshot have each of the window's colours."""
    out = subprocess.run(["convert", png, "-depth", "8", "-format", "%c", "histogram:info:-"],
                         capture_output=True, text=True, check=True).stdout
    counts = {c: 0 for c in (LIGHT_BLUE, WINDOW_GREY, BLUE, RED)}
    for line in out.splitlines():
        # "   94726: (166,202,240) #A6CAF0 srgb(166,202,240)"
        m = re.match(r"\s*(\d+):\s*\((\d+),(\d+),(\d+)", line)
        if m:
            c = tuple(int(x) for x in m.group(2, 3, 4))
            if c in counts:
                counts[c] += int(m.group(1))
    return counts


class WindowsUserSession(base.UserSession):
    def suite(self, **kw):
        env = super().suite(**kw)
        server = kw.get("server_name") or f"127.0.0.1,{env.port}"
        password = kw.get("log_pass") if kw.get("log_pass") is not None else qzposv9_password()
        WINE.configure(self.display.name, kw.get("database", SUITE_DB), server, env.suite_path, password)
        env.reports = WINE.reports  # the reports land in the prefix's %ProgramData%
        return env

    def program(self, env):
        return WINE.program(), WINE.env({})

    def tearDown(self):
        for t in self.tools:
            t.kill()
        WINE.stop()
        super().tearDown()
        # No registry file of the prefix holds the password in the clear.
        pw = qzposv9_password().encode()
        hex_form = ",".join(f"{b:02x}" for b in pw).encode()  # as a REG_BINARY would show it
        for f in WINE.registry_files():
            with open(f, "rb") as reg:
                data = reg.read()
            self.assertNotIn(pw, data, f)
            self.assertNotIn(hex_form, data, f)

    def test_window_on_screen(self):
        env = self.suite(lakeside=False)
        t = self.start(env)
        self.assertEqual(t.answer_boxes(quiet_seconds=3), [], "the connect showed a box")
        shot = os.path.join(base.BUILD, "windows-wine", "schemalift_v10.png")
        self.display.screenshot(shot)
        counts = colour_counts(shot)
        # The banner's panel, the window's grey, the blue banner text and the red warnings.
        self.assertGreater(counts[LIGHT_BLUE], 50_000, counts)
        self.assertGreater(counts[WINDOW_GREY], 100_000, counts)
        self.assertGreater(counts[BLUE], 2_000, counts)
        self.assertGreater(counts[RED], 1_000, counts)
        self.close(t)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--prefix")
    args, rest = ap.parse_known_args()
    base.BUILD = os.path.abspath(args.build)
    os.makedirs(os.path.join(base.BUILD, "e2e"), exist_ok=True)
    os.makedirs(os.path.join(base.BUILD, "windows-wine"), exist_ok=True)
    WINE = Wine(base.BUILD, args.prefix)
    WINE.ensure_prefix()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
