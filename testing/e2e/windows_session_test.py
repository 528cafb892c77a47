"""The Windows program schemalift_v10.exe tried as a user would, under Wine on Xvfb: the same
keyboard-only sessions as the Linux program's (user_session_test.py), against the test server,
with the suite's registry values and the protected password in the Wine prefix's registry."""
import argparse
import json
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
# The window's controls in creation order: name, layout units (x, y, width, height), caption.
# A layout unit is a third of a pixel at 96 dots per inch.
CONTROLS = [
    ("lb_2", (27, 1148, 2162, 272), ""),
    ("st_5", (78, 460, 2066, 52), "升级数据库之前，其他电脑不要进行业务操作，升级完后在重新进入软件"),
    ("st_4", (1207, 380, 489, 52), "数据库更新日期："),
    ("st_8", (32, 88, 2171, 164), "云杉V10连锁管理系统"),
    ("st_7", (18, 4, 2194, 312), ""),
    ("cbx_proc", (663, 768, 466, 76), "Proc&&Trigger"),
    ("lb_1", (1335, 596, 846, 476), ""),
    ("cb_put", (366, 764, 288, 92), "put"),
    ("cb_get", (64, 764, 288, 92), "get"),
    ("st_3", (1719, 380, 457, 52), "2022-12-12"),
    ("st_2", (178, 644, 905, 52), "运行本程序前，请先备份数据库！"),
    ("st_1", (187, 544, 1559, 52), "此程序把用户数据库升级到最新版本，并保留其原有数据。"),
    ("cb_2", (1627, 1476, 439, 96), "退出(&E)"),
    ("cb_1", (384, 1476, 439, 96), "数据库升级(&U)"),
    ("gb_1", (23, 320, 2194, 804), ""),
]
DEVELOPER_CONTROLS = {"cbx_proc", "lb_1", "cb_put", "cb_get"}
LB_2_ID = 1001  # the control id of the run's list lb_2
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
    def suite(self, encrypt=None, **kw):
        env = super().suite(**kw)
        server = kw.get("server_name") or f"127.0.0.1,{env.port}"
        password = kw.get("log_pass") if kw.get("log_pass") is not None else qzposv9_password()
        WINE.configure(self.display.name, kw.get("database", SUITE_DB), server, env.suite_path, password,
                       encrypt=encrypt, backup_dir=kw.get("backup_dir"))
        env.reports = WINE.reports  # the reports land in the prefix's %ProgramData%
        return env

    def program(self, env):
        return WINE.program(), WINE.env({})

    def list_after_run(self, t, prefixes):
        # lb_2 (the first control) read item by item from the top while each starts with one of prefixes.
        lines = []
        for item in WINE.window_items(self.display.name, LB_2_ID):
            if not item.startswith(tuple(prefixes)):
                break
            lines.append(item)
        return lines

    def the_cli(self, env):
        environment = WINE.env()
        environment.pop("DISPLAY", None)
        return WINE.program("schemalift.exe"), environment

    def controls(self):
        size, found = WINE.window_controls(self.display.name)
        return size, {name: c for (name, _, _), c in zip(CONTROLS, found)}

    def upgrade(self, t):
        # Whether the upgrade button was enabled when Alt+U was pressed.
        self.cb_1_enabled.append(self.controls()[1]["cb_1"][2])
        return super().upgrade(t)

    def setUp(self):
        super().setUp()
        self.cb_1_enabled = []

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

        # The fifteen controls, their captions, places and sizes (the layout's pixels, within
        # the rounding of dialog units) and the delivered build's hidden developer controls.
        size, controls = self.controls()
        self.assertEqual(size, (759, 576))
        self.assertEqual(len(controls), 15)
        for name, (x, y, w, h), caption in CONTROLS:
            ident, visible, enabled, cx, cy, cw, ch, text = controls[name]
            self.assertEqual(text, caption, name)
            self.assertEqual(visible, name not in DEVELOPER_CONTROLS, name)
            self.assertTrue(enabled, name)
            for got, units in ((cx, x), (cy, y), (cw, w), (ch, h)):
                self.assertLessEqual(abs(got - units / 3), 2, (name, (cx, cy, cw, ch)))
        self.close(t)

    def test_session_encryption_and_program_name(self):
        """The window's one Session carries the tool's transport settings and its program name:
        with encrypt=require the whole session runs in TLS, with request only the login (the
        server encrypts the login of a client that offers TLS), and the server knows the
        session as schemalift_v10 either way."""
        for encrypt, negotiated in (("require", "session"), ("request", "login")):
            with self.subTest(encrypt=encrypt):
                trace = os.path.join(self.work, f"trace_{encrypt}.jsonl")
                env = self.suite(lakeside=False, tls=True, server_encryption="off", server_args=["--trace", trace],
                                 encrypt=encrypt)
                t = self.start(env)
                self.assertEqual(t.answer_boxes(quiet_seconds=3), [], "the connect showed a box")
                self.close(t)
                with open(trace, encoding="utf-8") as f:
                    records = [json.loads(line) for line in f]
                logins = [r for r in records if r["kind"] == "login" and r["user"] == "qzposv9"]
                self.assertTrue(logins, records)
                for login in logins:
                    self.assertTrue(login["ok"], login)
                    self.assertEqual(login["app"], "schemalift_v10", login)
                    prelogin = [r for r in records if r["kind"] == "prelogin" and r["conn"] == login["conn"]]
                    self.assertEqual([r["encryption"] for r in prelogin], [negotiated], prelogin)
                WINE.stop()

    def test_two_pass_upgrade_then_second_start(self):
        super().test_two_pass_upgrade_then_second_start()
        # Enabled for the upgrade, greyed out after it, enabled again on the second start.
        self.assertEqual(self.cb_1_enabled, [True, False, True])

    def test_unreachable_server(self):
        super().test_unreachable_server()
        self.assertEqual(self.cb_1_enabled, [False], "cb_1 greyed out after the failed connect")

    def test_wrong_password(self):
        super().test_wrong_password()
        self.assertEqual(self.cb_1_enabled, [False], "cb_1 greyed out after the failed connect")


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
