"""The command line schemalift.exe under Wine against the test server, as an administrator runs
it on a store's PC or at head office: on a console (a terminal, which Wine makes the program's
console) and redirected into files. On the console the Chinese texts must read right whatever
its code page; redirected, the output is UTF-8 without a byte-order mark. An undo as another
login, its password typed on the console."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_env import FIXTURES, SUITE_DB, SuiteEnv, qzposv9_password  # noqa: E402
from chain_env import Chain, clean_script_directory  # noqa: E402
from wine_env import test_command_line, windows_path  # noqa: E402

BUILD = None
WINE = None
BOM = b"\xef\xbb\xbf"
# What the package applier and the rebuild say once they are done, as the command shows them.
PACKAGE_DONE = "云杉管理软件V10: 更新成功！"
REBUILD_DONE = "提示: 存储过程重建"
EXIT_MARK = "schemalift.exe ended: "


class WindowsCli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        WINE.ensure_prefix()

    def setUp(self):
        self.work = os.path.join(BUILD, "windows-wine", "cli", self.id().rsplit(".", 1)[1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.envs = []

    def tearDown(self):
        WINE.stop()
        for e in self.envs:
            e.stop()
        # No registry file of the prefix holds the password in the clear.
        pw = qzposv9_password().encode()
        for f in WINE.registry_files():
            with open(f, "rb") as reg:
                self.assertNotIn(pw, reg.read(), f)

    def suite(self, **kw):
        env = SuiteEnv(BUILD, os.path.join(self.work, f"suite{len(self.envs)}"), **kw)
        self.envs.append(env)
        clean_script_directory(env)
        return env

    def configure(self, env, server_name=None, password=None):
        WINE.configure("", SUITE_DB, server_name or f"127.0.0.1,{env.port}", env.suite_path,
                       password or qzposv9_password())

    def command(self, *args):
        return ["wine", os.path.join(BUILD, "bin", "schemalift.exe"), *args]

    def redirected(self, cwd, *args, stdin=None):
        """The program with its output into pipes: (exit status, stdout bytes, stderr bytes)."""
        env = WINE.env()
        env.pop("DISPLAY", None)
        p = subprocess.run(self.command(*args), cwd=cwd, env=env, input=stdin, capture_output=True, timeout=180)
        return p.returncode, p.stdout, p.stderr

    def on_console(self, cwd, *args, answer=None, prompt="Password"):
        """The program in a terminal (tmux), which Wine makes its console; answer is typed once
        the prompt shows. Returns the exit status and the lines the terminal shows at the end,
        as a user reads them (the console's drawing done, its lines unbroken)."""
        socket = f"schemalift-{os.getpid()}-{time.monotonic_ns()}"
        tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
        env = WINE.env()
        env.pop("DISPLAY", None)
        env.pop("TMUX", None)
        script = f"cd {shlex.quote(cwd)} && {shlex.join(self.command(*args))}; echo; echo {EXIT_MARK}$?; sleep 600"
        subprocess.run(tmux + ["new-session", "-d", "-x", "240", "-y", "50", "-s", "cli", script], env=env, check=True)
        try:
            typed, screen = False, ""
            deadline = time.time() + 180
            while time.time() < deadline:
                screen = subprocess.run(tmux + ["capture-pane", "-p", "-J", "-S", "-", "-t", "cli"], env=env,
                                        capture_output=True, check=True).stdout.decode("utf-8")
                m = re.search(rf"^{EXIT_MARK}(\d+)$", screen, re.M)
                if m:
                    return int(m.group(1)), screen[:m.start()].rstrip("\n")
                if answer is not None and not typed and prompt in screen:
                    subprocess.run(tmux + ["send-keys", "-t", "cli", "-l", answer], env=env, check=True)
                    subprocess.run(tmux + ["send-keys", "-t", "cli", "Enter"], env=env, check=True)
                    typed = True
                time.sleep(0.2)
            self.fail("the program did not end on the console:\n" + screen)
        finally:
            subprocess.run(tmux + ["kill-server"], env=env, capture_output=True)

    def levels(self, env):
        return {db: v["UPGRADE_DATE"] for db, v in env.levels()}

    def assert_utf8_without_bom(self, data):
        self.assertFalse(data.startswith(BOM), data[:20])
        return data.decode("utf-8").replace("\r\n", "\n")

    def test_status_and_upgrade_of_one_store(self):
        env = self.suite(lakeside=False)
        self.configure(env)
        rc, out, err = self.redirected(env.run_dir, "status")
        self.assertEqual(rc, 0, out + err)
        text = self.assert_utf8_without_bom(out)
        self.assertIn("database qzpos: level 00000000", text)
        self.assertIn("upgrade would run: A B C package scripts", text)
        # Without a backup the upgrade needs --force; on the console the boxes' Chinese texts
        # read right.
        rc, shown = self.on_console(env.run_dir, "upgrade", "--yes", "--force")
        self.assertEqual(rc, 0, shown)
        lines = shown.splitlines()
        # Each on a line of its own: the progress bar drawn in place before it is erased.
        self.assertIn(PACKAGE_DONE, lines)
        self.assertIn(REBUILD_DONE + "成功", lines)
        self.assertEqual(lines[-1], "result: upgraded")
        self.assertEqual(self.levels(env)[SUITE_DB], "20200702")
        rc, shown = self.on_console(env.run_dir, "status")
        self.assertEqual(rc, 0, shown)
        self.assertIn("database qzpos: level 20200702", shown)

    def test_upgrade_under_a_latin1_default_collation(self):
        # A suite database whose default collation is Latin1, its columns Chinese: through the
        # Windows program too the upgrade keeps the suite's collation on the columns it creates
        # and alters, its Chinese seed rows arrive intact and the check finds no difference.
        env = self.suite(lakeside=False, inits=[os.path.join(FIXTURES, "suite_pre_v10.sql"),
                                                os.path.join(FIXTURES, "variants", "latin1_default_collation.sql")])
        self.configure(env)
        rc, out, err = self.redirected(env.run_dir, "upgrade", "--yes", "--force")
        self.assertEqual(rc, 0, out + err)
        rc, out, err = self.redirected(env.run_dir, "verify")
        self.assertEqual(rc, 0, out + err)
        c = env.sa(SUITE_DB)
        try:
            self.assertEqual(c.query("select gift_type_name from t_rm_gift_type where gift_type_id = '000'"),
                             [["现金券"]])
            collations = c.query(
                "select object_name ( object_id ) + '.' + name , collation_name from sys.columns where "
                "collation_name is not null and ( object_id in ( object_id ( 't_rm_gift_type' ) , "
                "object_id ( 't_vip_mk_plan_cond' ) ) or ( object_id = object_id ( 't_rm_cashier' ) and "
                "name = 'cashier_grant' ) )")
        finally:
            c.close()
        self.assertIn(["t_rm_cashier.cashier_grant", "Chinese_PRC_CI_AS"], collations)
        self.assertEqual([r for r in collations if r[1] != "Chinese_PRC_CI_AS"], [])

    def test_chain_of_three_stores(self):
        chain = Chain(BUILD, os.path.join(self.work, "chain"), [2, 1])
        self.addCleanup(chain.stop)
        names = {"store00": "南山店", "store01": "福田店", "store10": "罗湖店"}
        # The chain file's path has Chinese characters: taken as the wide arguments give it,
        # whatever the system's code page.
        stores = os.path.join(self.work, "连锁门店", "三家店.csv")
        os.makedirs(os.path.dirname(stores))
        with open(chain.file, encoding="utf-8") as f, open(stores, "w", encoding="utf-8") as out:
            text = f.read()
            for old, new in names.items():
                text = text.replace(old + ",", new + ",", 1)
            out.write(text)
        first = chain.servers[0]
        self.configure(first)
        rc, out, err = self.redirected(first.run_dir, "upgrade", "--stores", windows_path(stores), "--yes")
        self.assertEqual(rc, 0, out + err)
        table = self.assert_utf8_without_bom(out)
        self.assert_utf8_without_bom(err)
        for name in names.values():
            self.assertRegex(table, rf"(?m)^{name} .* upgraded$")
        for name, s, db in chain.stores:
            self.assertEqual(self.level_of(chain.servers[s], db), "20200702", name)
        # Again on the console: every store is at V10 and skipped, the table's names read right.
        rc, shown = self.on_console(first.run_dir, "upgrade", "--stores", windows_path(stores), "--yes")
        self.assertEqual(rc, 0, shown)
        for name in names.values():
            self.assertRegex(shown, rf"(?m)^{name} .* skipped$")

    def level_of(self, server, db):
        c = server.sa(db)
        try:
            return c.query("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'")[0][0]
        finally:
            c.close()

    def test_undo_as_another_login_on_the_console(self):
        # The suite's login, db_owner with CREATE DATABASE in master (it may verify its backup),
        # may not restore over its database (3110): undo says so and names --login; --login sa
        # asks sa's password on the console, without echo.
        env = self.suite(lakeside=False, tool_roles=())
        env.grant_create_database()
        self.configure(env)
        rc, out, err = self.redirected(env.run_dir, "upgrade", "--yes")
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(self.levels(env)[SUITE_DB], "20200702")
        rc, out, err = self.redirected(env.run_dir, "undo")
        self.assertEqual(rc, 2, out + err)
        text = self.assert_utf8_without_bom(err)
        self.assertIn("3110", text)
        self.assertIn("--login", text)
        rc, shown = self.on_console(env.run_dir, "undo", "--login", "sa", answer=env.sa_password,
                                    prompt="Password of the login sa:")
        self.assertEqual(rc, 0, shown)
        self.assertNotIn(env.sa_password, shown)
        self.assertEqual(shown.splitlines()[-1], "result: undone")
        self.assertEqual(self.levels(env)[SUITE_DB], "00000000")

    def test_set_password_from_standard_input_and_on_the_console(self):
        env = self.suite(lakeside=False)
        self.configure(env, password="not-the-password")
        rc, out, err = self.redirected(env.run_dir, "status")
        self.assertEqual(rc, 2, out + err)
        # From standard input: one line, stored protected; the connection works with it.
        password = qzposv9_password()
        rc, out, err = self.redirected(env.run_dir, "config", "set-password", stdin=(password + "\n").encode())
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn(password.encode(), out + err)
        # Said where it went: the protected registry value, not a file.
        self.assertIn("the password is stored in the registry value log_pass of HKEY_LOCAL_MACHINE\\SOFTWARE\\"
                      "schemalift_v10", self.assert_utf8_without_bom(out))
        rc, out, err = self.redirected(env.run_dir, "status")
        self.assertEqual(rc, 0, out + err)
        # On the console: asked without echo; what was typed is not shown.
        rc, shown = self.on_console(env.run_dir, "config", "set-password", answer="typed-on-console1")
        self.assertEqual(rc, 0, shown)
        self.assertIn("Password of the login qzposv9:", shown)
        self.assertNotIn("typed-on-console1", shown)
        rc, out, err = self.redirected(env.run_dir, "status")
        self.assertEqual(rc, 2, out + err)  # the typed password is the one stored now
        rc, _, _ = self.redirected(env.run_dir, "config", "set-password", stdin=(password + "\n").encode())
        self.assertEqual(rc, 0)
        self.assertEqual(self.redirected(env.run_dir, "status")[0], 0)


if __name__ == "__main__":
    BUILD, WINE, argv = test_command_line()
    unittest.main(argv=argv)
