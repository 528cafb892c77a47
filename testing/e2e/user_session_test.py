"""The whole tool tried as a new user would: the real schemalift_v10 binary under Xvfb,
driven only through the keyboard (Alt+U, Enter on each box, Alt+E), against the test server
with the suite fixtures."""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_env import FIXTURES, LAKESIDE_DB, SUITE_DB, SuiteEnv, qzposv9_password  # noqa: E402
import catalogue  # noqa: E402
import transaction_scripts  # noqa: E402
from chain_env import clean_script_directory  # noqa: E402
from safe_upgrade_test import FAILING_BACKUPS, assert_given_back, dump, run_record  # noqa: E402
from tls_support import CapturingRelay  # noqa: E402
import window_driver  # noqa: E402

BUILD = None
APP = "云杉管理软件V10"
NOT_CONNECTED = "不能连接到数据库"
INCOMPLETE = "数据库升级程序不全，升级操作被中断。"
SUMMARY = "数据库 "  # the start of the list's summary line of each database
BACKUP = "备份 "  # the start of the list's line on each database's backup before the first change
UNDO = "撤销本次升级："  # the start of the list's undo command line after a run that did not end clean
# Tables whose rows the upgrade must keep exactly (compared over their original columns).
KEPT_TABLES = ["t_sys_operator", "t_rm_gift_certificate", "t_rm_vip_info", "t_rm_saleflow",
               "t_rm_saleflow_temp", "t_rm_payflow_temp", "t_bd_item_cls", "t_bd_item_info",
               "t_mp_saleflow", "t_rm_cashier", "t_pm_sheet_detail", "t_sys_menu", "t_sys_system"]
# Tables whose rows the upgrade rewrites on purpose (menu names, levels, version stamps): their
# rows must all still be there, compared by key.
KEY_ONLY = {"t_sys_menu": ["menu_id"], "t_sys_system": ["sys_var_id"]}


def snapshot(env, database):
    """Each kept table's rows over the columns it has now, as sorted tuples."""
    c = env.sa()
    try:
        c.query(f"use [{database}]")
        out = {}
        for t in KEPT_TABLES:
            cols = KEY_ONLY.get(t) or [r[0] for r in c.query(
                f"select COLUMN_NAME from INFORMATION_SCHEMA.COLUMNS where TABLE_NAME = '{t}' order by ORDINAL_POSITION")]
            rows = c.query("select " + ", ".join(f"[{x}]" for x in cols) + f" from {t}") if cols else []
            out[t] = (cols, sorted(tuple("\x00" if v is None else v for v in r) for r in rows))
        return out
    finally:
        c.close()


def rows_kept(before, after):
    """True when every row of before is in after, over before's columns."""
    for t, (cols, rows) in before.items():
        acols, arows = after[t]
        idx = [acols.index(c) for c in cols]
        projected = sorted(tuple(r[i] for i in idx) for r in arows)
        missing = [r for r in rows if r not in projected]
        if missing:
            return f"{t}: {len(missing)} rows lost, e.g. {missing[0]}"
    return None


@unittest.skipUnless(window_driver.have_tools(), "Xvfb, xdotool and ImageMagick are needed")
class UserSession(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="e2e-", dir=os.path.join(BUILD, "e2e"))
        self.display = window_driver.Display()
        self.envs = []
        self.tools = []

    def tearDown(self):
        for t in self.tools:
            t.kill()
        self.display.close()
        for e in self.envs:
            e.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def suite(self, **kw):
        env = SuiteEnv(BUILD, os.path.join(self.work, f"suite{len(self.envs)}"), **kw)
        self.envs.append(env)
        return env

    def program(self, env):
        """The command that starts the tool, and what it adds to the environment."""
        extra = env.tool_env()
        extra["ASAN_OPTIONS"] = "detect_leaks=0"  # the toolkit's own allocations at exit are not ours
        return [os.path.join(BUILD, "bin", "schemalift_v10")], extra

    def start(self, env):
        command, extra = self.program(env)
        t = window_driver.Tool(self.display, command, env.run_dir, extra)
        self.tools.append(t)
        self.window = t.wait_window()
        self.assertIsNotNone(self.window, "the window did not appear: " + "\n".join(t.stderr_text))
        return t

    def upgrade(self, t):
        t.key(self.window, "alt+u")
        return t.answer_boxes(quiet_seconds=8)

    def close(self, t):
        t.key(self.window, "alt+e")
        rc = t.wait_exit(60)
        self.assertIsNotNone(rc, "the tool did not end after 退出(&E)")
        err = "\n".join(t.stderr_text)
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("runtime error", err)
        self.assertEqual(rc, 0, err)

    def assert_password_hidden(self, env, t):
        pw = qzposv9_password()
        for title, text in t.boxes:
            self.assertNotIn(pw, title + text)
        self.assertNotIn(pw, "\n".join(t.stderr_text))
        for pid in (t.proc.pid, env.server.pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    self.assertNotIn(pw.encode(), f.read())
            except FileNotFoundError:
                pass

    # ---- a full two-pass upgrade, and a second start ----
    def test_two_pass_upgrade_then_second_start(self):
        env = self.suite()
        before = {db: snapshot(env, db) for db in (SUITE_DB, LAKESIDE_DB)}
        t = self.start(env)
        self.display.screenshot(os.path.join(self.work, "start.png"))
        self.assertEqual(t.answer_boxes(quiet_seconds=3), [], "the connect showed a box")
        boxes = self.upgrade(t)
        self.assert_password_hidden(env, t)
        # each pass: the package applier's success, then the rebuild's closing box
        self.assertEqual(len(boxes), 4, boxes)
        for i in (0, 2):
            self.assertEqual(boxes[i], (APP, "更新成功！"))
            self.assertEqual(boxes[i + 1][0], "提示")
            self.assertTrue(boxes[i + 1][1].startswith("存储过程重建"), boxes[i + 1])
        # 03_with_bad_batch.sql holds one batch that the server refuses
        self.assertIn("1", boxes[1][1])
        # cb_1 is disabled now: Alt+U does nothing
        self.assertEqual(self.upgrade(t), [])
        self.close(t)

        levels = dict(env.levels())
        for db in (SUITE_DB, LAKESIDE_DB):
            self.assertEqual(levels[db]["UPGRADE_DATE"], "20200702", db)
            self.assertEqual(levels[db]["DataBase_Version"], "V10 20211118", db)
            self.assertEqual(levels[db]["DataBase_Version_Pos"], "V10 20221212", db)
            self.assertEqual(levels[db]["update_all_flag"], "1", db)
            lost = rows_kept(before[db], snapshot(env, db))
            self.assertIsNone(lost, db)
        c = env.sa()
        try:
            # the suite database, upgraded from 00000000, has exactly the expected shape
            c.query(f"use [{SUITE_DB}]")
            expected = catalogue.expected_lines()
            self.assertEqual(catalogue.comparable(catalogue.actual_lines(c, expected)),
                             catalogue.comparable(expected))
            for db in (SUITE_DB, LAKESIDE_DB):
                c.query(f"use [{db}]")
                # LakeSide entered at 20200405: the tables of the later steps are there too
                r = c.query("select count(*) from sysobjects where xtype = 'U' and name in "
                            "('t_bd_item_multi_unit', 't_vip_fathercard_deduct_flow', 't_bd_acc_partner', 't_msp_accinfo')")
                self.assertEqual(r[0][0], "4", db)
                # the package's programs are stored encrypted
                for name in ("up_item_MS", "tr_saleflow_MS", "fn_item_name_MS"):
                    r = c.query(f"select OBJECTPROPERTY(OBJECT_ID('{name}'), 'IsEncrypted')")
                    self.assertEqual(r[0][0], "1", f"{db}.{name}")
                # the rebuild's programs were committed, the last pass's by the disconnect at the end
                r = c.query("select count(*) from sysobjects where name in ('up_report_daily', 'up_cashier_list', 'v_item_price')")
                self.assertEqual(r[0][0], "3", db)
        finally:
            c.close()

        # A second start upgrades again from 20200702.
        t2 = self.start(env)
        boxes2 = self.upgrade(t2)
        self.assertEqual(len(boxes2), 4, boxes2)
        self.close(t2)
        self.assertEqual(dict(env.levels())[SUITE_DB]["UPGRADE_DATE"], "20200702")

    # ---- over TLS: the window, the upgrade, and what the wire shows ----
    def test_two_pass_upgrade_over_tls(self):
        env = self.suite(tls=True)
        relay = CapturingRelay(env.port)
        self.addCleanup(relay.stop)
        env.write_registry(f"127.0.0.1,{relay.port}")
        t = self.start(env)
        self.assertEqual(t.answer_boxes(quiet_seconds=3), [], "the connect showed a box")
        boxes = self.upgrade(t)
        self.assertEqual(len(boxes), 4, boxes)
        for i in (0, 2):
            self.assertEqual(boxes[i], (APP, "更新成功！"))
            self.assertTrue(boxes[i + 1][1].startswith("存储过程重建"), boxes[i + 1])
        self.assert_password_hidden(env, t)
        self.close(t)
        for db, levels in env.levels():
            self.assertEqual(levels["UPGRADE_DATE"], "20200702", db)
        # Neither the password (as LOGIN7 obfuscates it, or plain) nor any statement of the
        # session crosses the wire readable.
        wire = relay.captured()
        self.assertGreater(len(wire), 10000)
        pw16 = qzposv9_password().encode("utf-16-le")
        obfuscated = bytes((((b << 4) | (b >> 4)) & 0xFF) ^ 0xA5 for b in pw16)
        for secret in (pw16, obfuscated, qzposv9_password().encode()):
            self.assertNotIn(secret, wire)
        for statement in ("sysdatabases", "UPGRADE_DATE", "t_sys_system"):
            self.assertNotIn(statement.encode("utf-16-le"), wire)
            self.assertNotIn(statement.encode(), wire)

    # ---- the failures a user meets ----
    def connect_failure(self, env):
        t = self.start(env)
        boxes = t.answer_boxes(quiet_seconds=5)
        self.assertEqual(len(boxes), 2, boxes)
        self.assertEqual(boxes[0][0], APP)
        self.assertTrue(boxes[0][1].startswith("不能连接到数据库！(错误信息："), boxes[0])
        self.assertEqual(boxes[1], (APP, NOT_CONNECTED))
        self.assertEqual(self.upgrade(t), [], "cb_1 should be disabled")
        self.assert_password_hidden(env, t)
        self.close(t)
        return boxes

    def test_unreachable_server(self):
        env = self.suite(lakeside=False, server_name="127.0.0.1,1")
        self.connect_failure(env)

    def test_wrong_password(self):
        env = self.suite(lakeside=False, log_pass="wrongpw")
        boxes = self.connect_failure(env)
        self.assertIn("Login failed for user 'qzposv9'.", boxes[0][1])

    def test_unknown_level(self):
        env = self.suite(lakeside=False, inits=[os.path.join(FIXTURES, "suite_pre_v10.sql"),
                                                os.path.join(FIXTURES, "variants", "level_unknown.sql")])
        before = snapshot(env, SUITE_DB)
        t = self.start(env)
        boxes = self.upgrade(t)
        self.assertEqual(boxes[0], ("提示", INCOMPLETE + "20210130"))
        self.close(t)
        self.assertIsNone(rows_kept(before, snapshot(env, SUITE_DB)))
        self.assertEqual(dict(env.levels())[SUITE_DB]["UPGRADE_DATE"], "20210130")

    def test_missing_package(self):
        env = self.suite(lakeside=False, package=False)
        t = self.start(env)
        boxes = self.upgrade(t)
        # Said before anything runs: the one box, and the database as it was.
        self.assertEqual(boxes, [(APP, INCOMPLETE)])
        self.close(t)
        self.assertEqual(dict(env.levels())[SUITE_DB]["UPGRADE_DATE"], "00000000")

    def test_package_with_failing_create(self):
        env = self.suite(lakeside=False, package=False)
        src = os.path.join(self.work, "pkg")
        os.makedirs(src)
        shutil.copy(os.path.join(FIXTURES, "programs", "up_item_MS.sql"), src)
        # a trigger on a table the database does not have: its CREATE fails
        with open(os.path.join(src, "tr_missing_MS.sql"), "wb") as f:
            f.write(b"if object_id('tr_missing_MS') is not null drop trigger tr_missing_MS\r\ngo\r\n"
                    b"create trigger tr_missing_MS on t_no_such_table for insert as\r\nbegin\r\n"
                    b"  select 1\r\nend\r\n")
        subprocess.run([os.path.join(BUILD, "bin", "dbdat"), "pack", src, os.path.join(env.run_dir, "db.dat")],
                       check=True)
        t = self.start(env)
        boxes = self.upgrade(t)
        self.assertEqual(boxes[0][0], "tr_missing_MS.sql")
        self.assertEqual(boxes[1][0], APP)
        self.assertTrue(boxes[1][1].startswith("更新失败！(错误信息：" + boxes[0][1]), boxes[1])
        self.close(t)

    def test_connection_dropped_mid_upgrade(self):
        env = self.suite(lakeside=False, server_args=["--drop-on", "t_cn_history"])
        before = snapshot(env, SUITE_DB)
        t = self.start(env)
        boxes = self.upgrade(t)
        self.assertTrue(boxes, "the user is told")
        self.assert_password_hidden(env, t)
        self.close(t)
        self.assertIsNone(rows_kept(before, snapshot(env, SUITE_DB)))

    # ---- the run reports of a two-pass upgrade ----
    def test_reports_of_a_two_pass_upgrade(self):
        env = self.suite()
        t = self.start(env)
        boxes = self.upgrade(t)
        self.assertEqual(len(boxes), 4, boxes)  # the boxes are those of every upgrade
        self.close(t)
        texts, jsons = env.reports(".txt"), env.reports(".json")
        self.assertEqual(len(texts), 2, texts)
        self.assertEqual(len(jsons), 2, jsons)
        seen = {}
        for text_path, json_path in zip(texts, jsons):
            self.assertEqual(os.path.splitext(text_path)[0], os.path.splitext(json_path)[0])
            with open(json_path, encoding="utf-8") as f:
                report = json.load(f)
            with open(text_path, "rb") as f:
                raw = f.read()
            self.assertTrue(raw.startswith(b"\xef\xbb\xbf"), text_path)
            self.assertNotIn(b"\n", raw.replace(b"\r\n", b""), "CR LF line ends only")
            self.assertNotIn(qzposv9_password().encode(), raw)
            counts = report["counts"]
            outcomes = [s["outcome"] for s in report["statements"]]
            self.assertEqual(counts["done"], outcomes.count("done"))
            self.assertEqual(counts["expected_failures"], outcomes.count("expected_failure"))
            self.assertEqual(counts["unexpected_failures"], outcomes.count("unexpected_failure"))
            self.assertEqual(counts["differences"], len(report["differences"]))
            seen[report["database"]] = report
        self.assertEqual(sorted(seen), sorted([SUITE_DB, LAKESIDE_DB]))
        suite = seen[SUITE_DB]
        self.assertEqual((suite["level_before"], suite["level_after"]), ("00000000", "20200702"))
        # The one batch of the script directory that the server refuses is the only unexpected
        # failure, and the database has the shape of V10.
        failed = [s for s in suite["statements"] if s["outcome"] == "unexpected_failure"]
        self.assertEqual([s["item"] for s in failed], ["03_with_bad_batch.sql#3"], failed)
        self.assertEqual(suite["differences"], [])


    # ---- the first pass's rebuild is kept whatever happens after its closing box ----
    REBUILT = ("up_report_daily", "up_cashier_list", "v_item_price")

    def assert_first_pass_rebuilt(self, env):
        c = env.sa()
        try:
            c.query(f"use [{SUITE_DB}]")
            names = ", ".join(f"'{n}'" for n in self.REBUILT)
            r = c.query(f"select count(*) from sysobjects where name in ({names})")
            self.assertEqual(r[0][0], str(len(self.REBUILT)), "the first pass's rebuilt programs are there")
        finally:
            c.close()

    def upgrade_until_first_rebuild_box(self, t):
        """Presses Alt+U and answers every box before the first pass's closing box (title 提示),
        which is left open. Returns the boxes seen, that one last."""
        t.key(self.window, "alt+u")
        seen = []
        while True:
            line = t.lines.get(timeout=120)
            title, text = line.split("\t", 1)
            seen.append((title, text))
            t.boxes.append((title, text))
            box = t.wait_window(title, timeout=30)
            self.assertIsNotNone(box, title)
            if title == "提示":
                return seen, box
            t.key(box, "Return")

    def test_connection_dropped_on_use_lakeside(self):
        env = self.suite()
        t = self.start(env)
        # The fault is armed once the first pass runs (the box of its package), after the backup
        # step, whose reads enter LakeSide as well: the second pass's switch is what is dropped.
        armed = []

        def arm(title, text):
            if not armed:
                c = env.sa()
                c.query(f"EXEC sp_testserver_fault 'drop_on', 'use [{LAKESIDE_DB}]'")
                c.close()
                armed.append(title)

        t.key(self.window, "alt+u")
        boxes = t.answer_boxes(quiet_seconds=8, on_box=arm)
        self.assertEqual(len(boxes), 3, boxes)
        self.assertEqual(boxes[0], (APP, "更新成功！"))
        self.assertTrue(boxes[1][1].startswith("存储过程重建"), boxes[1])
        self.assertEqual(boxes[2][0], APP)
        self.assertTrue(boxes[2][1].startswith(f"不能进入数据库 {LAKESIDE_DB}，升级未在其中进行。"), boxes[2])
        self.close(t)
        self.assert_first_pass_rebuilt(env)
        c = env.sa()
        try:  # the fault drops any "use [LakeSide]", so the level is read by its full name
            r = c.query(f"select sys_var_value from [{LAKESIDE_DB}]..t_sys_system where sys_var_id = 'UPGRADE_DATE'")
            self.assertEqual(r[0][0], "20200405", "the second pass never ran")
        finally:
            c.close()

    def test_connection_dropped_in_the_second_pass(self):
        env = self.suite()
        t = self.start(env)
        seen, box = self.upgrade_until_first_rebuild_box(t)
        # Two more requests run (the switch to LakeSide and its level select); the connection
        # is dropped on the third, before the second pass's first commit.
        c = env.sa()
        c.query("EXEC sp_testserver_fault 'drop_after', 2")
        c.close()
        t.key(box, "Return")
        rest = t.answer_boxes(quiet_seconds=8)
        self.assertTrue(rest, "the user is told")
        self.close(t)
        self.assert_first_pass_rebuilt(env)

    def test_tool_ended_after_the_first_rebuild_box(self):
        env = self.suite()
        t = self.start(env)
        seen, _ = self.upgrade_until_first_rebuild_box(t)
        self.assertTrue(seen[-1][1].startswith("存储过程重建"), seen[-1])
        t.proc.terminate()
        self.assertIsNotNone(t.wait_exit(30), "SIGTERM ends the tool")
        self.assert_first_pass_rebuilt(env)

    # ---- the rebuild's transaction and the tool's session options ----
    def test_rebuild_transaction_lost_and_quoted_identifier_off(self):
        env = self.suite()
        transaction_scripts.lay_out(env.suite_path)
        t = self.start(env)
        boxes = self.upgrade(t)
        self.close(t)
        self.assertEqual(len(boxes), 4, boxes)
        for i in (0, 2):
            self.assertEqual(boxes[i], (APP, "更新成功！"))
            self.assertEqual(boxes[i + 1], ("提示", transaction_scripts.REBUILD_BOX))
        transaction_scripts.check(self, env, [SUITE_DB, LAKESIDE_DB])

    # ---- what the window's list and the reports say ----
    def window_summary(self, t):
        """The list's lines from the first summary line on: summaries, unexpected failures and
        differences, as the window shows them after the last box."""
        lines = t.list_lines(self.window, [SUMMARY, "意外失败 ", "差异 "])
        self.assertIsNotNone(lines, "no list of the window shows a summary line")
        return lines

    def reports_by_database(self, env):
        out = {}
        for text_path in env.reports(".txt"):
            with open(os.path.splitext(text_path)[0] + ".json", encoding="utf-8") as f:
                report = json.load(f)
            with open(text_path, encoding="utf-8-sig", newline="") as f:
                out[report["database"]] = (text_path, f.read().split("\r\n"), report)
        return out

    @unittest.skipUnless(window_driver.can_read_lists(), "xclip is needed to read the window's list")
    def test_clean_two_pass_upgrade(self):
        # LakeSide as an earlier tool left it at 20200405, holding what step A makes.
        env = self.suite(lakeside_after_step_a=True)
        t = self.start(env)
        boxes = self.upgrade(t)
        self.assertEqual(len(boxes), 4, boxes)
        lines = self.window_summary(t)
        self.close(t)
        reports = self.reports_by_database(env)
        self.assertEqual(sorted(reports), sorted([SUITE_DB, LAKESIDE_DB]))
        expected_lines = []
        for db in (SUITE_DB, LAKESIDE_DB):
            path, _, report = reports[db]
            self.assertEqual(report["level_after"], "20200702", db)
            self.assertEqual(report["differences"], [], db)
            # the one batch of the script directory that the server refuses, and nothing else
            failed = [s["item"] for s in report["statements"] if s["outcome"] == "unexpected_failure"]
            self.assertEqual(failed, ["03_with_bad_batch.sql#3"], db)
            c = report["counts"]
            expected_lines.append(f"{SUMMARY}{db}：完成 {c['done']}，预期失败 {c['expected_failures']}，意外失败 1，"
                                  f"与 V10 的差异 0；报告 {path}")
            expected_lines.append("意外失败 03_with_bad_batch.sql#3 batch：102 Incorrect syntax near 'format'.")
        self.assertEqual(reports[LAKESIDE_DB][2]["level_before"], "20200405")
        self.assertEqual(lines, expected_lines)

    @unittest.skipUnless(window_driver.can_read_lists(), "xclip is needed to read the window's list")
    def test_difference_in_the_window_and_the_report(self):
        env = self.suite(lakeside=False, inits=[os.path.join(FIXTURES, "suite_pre_v10.sql"),
                                                os.path.join(FIXTURES, "variants", "copy_rate_varchar.sql")])
        t = self.start(env)
        self.assertEqual(len(self.upgrade(t)), 2)  # the boxes of every upgrade
        lines = self.window_summary(t)
        self.close(t)
        difference = "t_bd_item_cls.copy_rate: V10 numeric(16,4) NULL default 0, found varchar(2) NULL"
        reports = self.reports_by_database(env)
        self.assertEqual(list(reports), [SUITE_DB])
        path, text_lines, report = reports[SUITE_DB]
        self.assertTrue(lines[0].startswith(f"{SUMMARY}{SUITE_DB}："), lines)
        self.assertTrue(lines[0].endswith(f"，与 V10 的差异 1；报告 {path}"), lines)
        self.assertIn("差异 " + difference, lines)
        # the report holds the summary's counts and the difference in full
        self.assertEqual(report["counts"]["differences"], 1)
        self.assertEqual(report["differences"], [{"object": "t_bd_item_cls.copy_rate",
                                                  "expected": "numeric(16,4) NULL default 0",
                                                  "found": "varchar(2) NULL"}])
        self.assertIn("  " + difference, text_lines)
        # the summary's four counts are those of both files
        m = re.match(rf"{SUMMARY}{SUITE_DB}：完成 (\d+)，预期失败 (\d+)，意外失败 (\d+)，与 V10 的差异 (\d+)；", lines[0])
        self.assertIsNotNone(m, lines[0])
        counts = report["counts"]
        for (label, key), shown in zip([("完成", "done"), ("预期失败", "expected_failures"),
                                        ("意外失败", "unexpected_failures"), ("与 V10 的差异", "differences")],
                                       m.groups()):
            self.assertIn(f"{label}：{shown}", text_lines)
            self.assertEqual(counts[key], int(shown), key)

    # ---- the way back: the verified backup before the first change, and the undo line ----
    def list_after_run(self, t, prefixes):
        """The list's lines from its top while each starts with one of prefixes."""
        return t.list_lines(self.window, prefixes)

    def the_cli(self, env):
        """The command line schemalift, as the undo line names it, and its environment."""
        return [os.path.join(BUILD, "bin", "schemalift")], dict(os.environ, **env.tool_env())

    def run_undo_line(self, env, line):
        """Runs the undo line the window shows, word for word, with the command line of this build."""
        command, environment = self.the_cli(env)
        words = shlex.split(line[len(UNDO):])
        self.assertEqual(words[0], "schemalift", line)
        return subprocess.run(command + words[1:], cwd=env.run_dir, env=environment, capture_output=True,
                              text=True, timeout=300)

    def backed_up_path(self, line, db):
        m = re.match(rf"^{BACKUP}{db}：(.+)，(\d+) 字节，已校验 \(verified\)$", line)
        self.assertIsNotNone(m, line)
        return m.group(1), int(m.group(2))

    @unittest.skipUnless(window_driver.can_read_lists(), "xclip is needed to read the window's list")
    def test_clean_run_records_its_verified_backup(self):
        env = self.suite(lakeside_after_step_a=True, tool_roles=("dbcreator",))
        clean_script_directory(env)
        t = self.start(env)
        boxes = self.upgrade(t)
        self.assertEqual(len(boxes), 4, boxes)  # the boxes of every upgrade, no more
        lines = self.list_after_run(t, [SUMMARY, BACKUP, UNDO])
        self.close(t)
        # A clean run's list holds each database's summary alone.
        self.assertEqual([line.split("：")[0] for line in lines], [SUMMARY + SUITE_DB, SUMMARY + LAKESIDE_DB])
        reports = {}
        for path in env.reports(".json"):
            with open(path, encoding="utf-8") as f:
                report = json.load(f)
            reports[report["database"]] = report
        sa = env.sa()
        try:
            for db in (SUITE_DB, LAKESIDE_DB):
                record = run_record(sa, db)
                self.assertEqual(record["state"], "clean", record)
                path = record["backup"]
                name = re.split(r"[\\/]", path)[-1]
                self.assertRegex(name, rf"^{db}_(00000000|20200405)_\d{{8}}T\d{{6}}Z\.bak$")
                size = os.path.getsize(os.path.join(env.data_dir, name))
                self.assertGreater(size, 0)
                row = sa.query("select s.type , convert ( varchar ( 1 ) , s.is_copy_only ) , convert ( varchar ( 1 ) , "
                               "s.has_backup_checksums ) from msdb.dbo.backupset s , msdb.dbo.backupmediafamily f "
                               f"where f.media_set_id = s.media_set_id and s.database_name = N'{db}' and "
                               f"f.physical_device_name = N'{path}'")
                self.assertEqual(row, [["D", "1", "1"]])
                report = reports[db]
                self.assertEqual(report["run_id"], record["run_id"])
                self.assertEqual((report["backup"]["path"], report["backup"]["verified"]), (path, True))
                self.assertNotEqual(report["fingerprint_before"], report["fingerprint_after"])
        finally:
            sa.close()

    def test_a_failing_backup_gives_one_box_and_changes_nothing(self):
        for name, kw, number in FAILING_BACKUPS:
            with self.subTest(name):
                env = self.suite(lakeside=False, **kw)
                sa = env.sa()
                try:
                    before = dump(sa, SUITE_DB)
                finally:
                    sa.close()
                t = self.start(env)
                boxes = self.upgrade(t)
                # cb_1 stays enabled: once the folder is right the upgrade can be started again
                # (the same box here, for a file of the new time).
                again = self.upgrade(t)
                self.close(t)
                # One box: the cause and what to do; the upgrade did not start.
                self.assertEqual(len(boxes), 1, boxes)
                title, text = boxes[0]
                self.assertEqual(title, APP)
                self.assertTrue(text.startswith(f"数据库 {SUITE_DB} 的备份失败，升级未开始（error {number}: "), text)
                self.assertIn("backup_dir", text)
                self.assertEqual(len(again), 1, again)
                timeless = [re.sub(r"\d{8}T\d{6}Z", "", b[1]) for b in (boxes[0], again[0])]
                self.assertEqual(timeless[0], timeless[1])
                sa = env.sa()
                try:
                    self.assertEqual(dump(sa, SUITE_DB), before)
                    self.assertIsNone(run_record(sa, SUITE_DB))
                finally:
                    sa.close()
                self.assertEqual(env.reports(".json"), [])

    @unittest.skipUnless(window_driver.can_read_lists(), "xclip is needed to read the window's list")
    def test_run_failing_half_way_shows_the_undo_line_that_gives_everything_back(self):
        # The script directory's batch that the server refuses: the run does not end clean.
        env = self.suite(lakeside_after_step_a=True, tool_roles=("dbcreator",))
        sa = env.sa()
        try:
            before = {db: dump(sa, db) for db in (SUITE_DB, LAKESIDE_DB)}
        finally:
            sa.close()
        t = self.start(env)
        boxes = self.upgrade(t)
        self.assertEqual(len(boxes), 4, boxes)  # the boxes are those of every upgrade
        lines = self.list_after_run(t, [SUMMARY, "意外失败 ", "差异 ", BACKUP, UNDO])
        self.close(t)
        tail = [line for line in lines if line.startswith((BACKUP, UNDO))]
        self.assertEqual(lines[-len(tail):], tail, "below the summaries")
        self.assertEqual(len(tail), 3, lines)
        for db, line in zip((SUITE_DB, LAKESIDE_DB), tail):
            self.backed_up_path(line, db)
        self.assertEqual(tail[2], f"{UNDO}schemalift --server 127.0.0.1,{env.port} --database {SUITE_DB} undo")
        self.assertEqual(dict(env.levels())[SUITE_DB]["UPGRADE_DATE"], "20200702")

        p = self.run_undo_line(env, tail[2])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        assert_given_back(self, env, before)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args, rest = ap.parse_known_args()
    BUILD = os.path.abspath(args.build)
    os.makedirs(os.path.join(BUILD, "e2e"), exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
