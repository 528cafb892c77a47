"""The rehearsal, as an administrator uses it: the real schemalift against the test server over
the real FreeTDS ODBC driver. `rehearse` restores a fresh verified backup of each database as a
copy, runs the upgrade on the copies and drops them: it finds the same unexpected failures and
differences as the real upgrade then does, and the databases themselves stay as they were; its
refusals before anything is restored (too little free space among them); `upgrade
--require-rehearsal`; a chain of stores with --wide, --failed and --shard."""
import argparse
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_env import LAKESIDE_DB, SUITE_DB  # noqa: E402
from chain_env import Chain  # noqa: E402
import safe_upgrade_test  # noqa: E402
from safe_upgrade_test import dump  # noqa: E402

BUILD = None
WORK = None


def copies(conn):
    return sorted(r[0] for r in conn.query("select name from master.sys.databases where name like '%[_]rehearsal[_]%'"))


class Rehearse(unittest.TestCase):
    # The store and the command line of the tests of the way back (their BUILD and WORK are
    # this run's: see the end of the file).
    env = safe_upgrade_test.SafeUpgrade.env
    cli = safe_upgrade_test.SafeUpgrade.cli

    def dumps(self, env, databases):
        sa = env.sa()
        try:
            return {db: dump(sa, db) for db in databases}, copies(sa)
        finally:
            sa.close()

    def test_finds_what_the_upgrade_then_finds_and_changes_nothing(self):
        # A script directory whose batch fails: the rehearsal fails as the upgrade then does.
        env = self.env("same", bad_batch=True)
        before, _ = self.dumps(env, (SUITE_DB, LAKESIDE_DB))
        p = self.cli(env, "--json", "rehearse")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        rehearsal = json.loads(p.stdout)["store"]
        self.assertEqual(rehearsal["result"], "failed")
        after, left = self.dumps(env, (SUITE_DB, LAKESIDE_DB))
        self.assertEqual(after, before)
        self.assertEqual(left, [])
        for d in rehearsal["databases"]:
            self.assertTrue(d["unchanged"], d)
            self.assertTrue(d["restored"] and d["dropped"], d)
            self.assertRegex(d["copy"], rf"^{d['database']}_rehearsal_\d{{8}}T\d{{6}}Z$")
            self.assertEqual(d["log_growth_bytes"], 0)  # the test server models fixed file sizes
        self.assertGreater(rehearsal["statements_sent"], 0)
        self.assertGreaterEqual(rehearsal["restore_seconds"], 0)
        # The rehearsal's report first, then the run's report of each copy.
        self.assertEqual(len(rehearsal["reports"]), 3)
        text = open(rehearsal["reports"][0], encoding="utf-8-sig").read()
        self.assertIn("预演结果 (verdict): failed", text)
        self.assertIn("日志增长 (log growth): 0 bytes", text)
        self.assertIn("还原用时 (restore): ", text)

        p = self.cli(env, "--json", "upgrade", "--yes")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        upgrade = json.loads(p.stdout)["store"]
        self.assertEqual(rehearsal["reason"], upgrade["reason"])
        self.assertEqual(sum(d["unexpected_failures"] for d in rehearsal["databases"]), upgrade["unexpected_failures"])
        self.assertEqual(sum(d["differences"] for d in rehearsal["databases"]), upgrade["differences"])
        self.assertGreater(upgrade["unexpected_failures"], 0)
        self.assertEqual(rehearsal["statements_sent"], upgrade["statements_sent"])

        # The text names the verdict, the times and the log's growth.
        env2 = self.env("text", lakeside=False)
        p = self.cli(env2, "-q", "rehearse")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("rehearsal: clean", p.stdout)
        self.assertIn("restore ", p.stdout)
        self.assertIn("log growth of the copy: 0 bytes", p.stdout)
        self.assertIn("the database itself: unchanged", p.stdout)

    def test_require_rehearsal(self):
        env = self.env("require")
        p = self.cli(env, "upgrade", "--yes", "--require-rehearsal")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("no rehearsal of this store is recorded", p.stderr)
        p = self.cli(env, "-q", "rehearse")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # A change after the rehearsal's backup refuses; a new rehearsal clears it.
        sa = env.sa()
        try:
            sa.query(f"use {SUITE_DB} insert t_sys_system ( sys_var_id , sys_var_name , sys_var_value ) "
                     "values ( 'after_rehearsal' , 'after_rehearsal' , 'x' ) use master")
        finally:
            sa.close()
        p = self.cli(env, "upgrade", "--yes", "--require-rehearsal")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("changed since the rehearsal's backup", p.stderr)
        self.assertEqual(self.cli(env, "-q", "rehearse").returncode, 0)
        # Another script directory is another plan.
        with open(os.path.join(env.suite_path, "32k", "05_extra.sql"), "w", encoding="utf-8") as f:
            f.write("create procedure up_extra as select 1\nGO\n")
        p = self.cli(env, "upgrade", "--yes", "--require-rehearsal")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("the script directory or the level changed", p.stderr)
        os.remove(os.path.join(env.suite_path, "32k", "05_extra.sql"))
        p = self.cli(env, "--json", "upgrade", "--yes", "--require-rehearsal")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # A rehearsal that failed does not count.
        env = self.env("require_failed", bad_batch=True)
        self.assertEqual(self.cli(env, "-q", "rehearse").returncode, 1)
        p = self.cli(env, "upgrade", "--yes", "--require-rehearsal")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("did not end clean", p.stderr)

    def test_refusals_before_anything_is_restored(self):
        env = self.env("refusals", lakeside=False)
        before, _ = self.dumps(env, (SUITE_DB,))
        # A script that names the database itself in three parts would change it.
        with open(os.path.join(env.suite_path, "32k", "06_three_parts.sql"), "w", encoding="utf-8") as f:
            f.write(f"create procedure up_three as\n  update {SUITE_DB}.dbo.t_sys_system set sys_var_value = 'x'\nGO\n")
        p = self.cli(env, "rehearse")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("three-part name", p.stderr)
        self.assertIn("create procedure up_three as", p.stderr)
        os.remove(os.path.join(env.suite_path, "32k", "06_three_parts.sql"))
        # A copy's name in use: the names of the next seconds are taken.
        sa = env.sa()
        try:
            now = time.time()
            for s in range(0, 8):
                stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now + s))
                sa.query(f"create database [{SUITE_DB}_rehearsal_{stamp}]")
            taken = copies(sa)
        finally:
            sa.close()
        p = self.cli(env, "rehearse")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("is in use by a database of the server", p.stderr)
        after, left = self.dumps(env, (SUITE_DB,))
        self.assertEqual(after, before)
        self.assertEqual(left, taken)
        self.assertEqual([f for f in os.listdir(env.data_dir) if f.endswith(".bak")], [])
        # --keep keeps the copy, at the final level.
        time.sleep(max(0.0, now + 8 - time.time()))
        p = self.cli(env, "--json", "rehearse", "--keep")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        copy = json.loads(p.stdout)["store"]["databases"][0]["copy"]
        sa = env.sa()
        try:
            self.assertIn(copy, copies(sa))
            sa.query(f"use [{copy}]")
            self.assertEqual(sa.query("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'"),
                             [["20200702"]])
        finally:
            sa.close()
        self.assertEqual(self.dumps(env, (SUITE_DB,))[0], before)

    def test_free_space(self):
        # The server tells its data volume's free space: too little refuses before anything is
        # restored and names both figures; a server before 2008 R2 SP1 cannot tell: not refused,
        # and the rehearsal says the space was not checked.
        cases = [("too_little", ("--volume-free-space", "1000000"), 2),
                 ("not_told", ("--volume-free-space", "1000000", "--product-version", "10.50.1600.1"), 0)]
        for name, server_args, status in cases:
            with self.subTest(name):
                env = self.env("space_" + name, lakeside=False, server_args=server_args)
                before, _ = self.dumps(env, (SUITE_DB,))
                p = self.cli(env, "--json", "rehearse")
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                doc = json.loads(p.stdout)["store"]
                if status == 2:
                    self.assertEqual(doc["result"], "refused")
                    self.assertIn("too little free space", doc["reason"])
                    self.assertIn(f"1000000 bytes free on the data volume, {doc['needed_bytes']} needed", doc["reason"])
                    self.assertGreater(doc["needed_bytes"], 1000000)
                    self.assertEqual(doc["free_bytes"], 1000000)
                    self.assertEqual([f for f in os.listdir(env.data_dir) if f.endswith(".bak")], [])
                else:
                    self.assertEqual(doc["result"], "clean")
                    self.assertIsNone(doc["free_bytes"])
                    self.assertIn("not checked", doc["free_space"])
                    self.assertIn("sys.dm_os_volume_stats", doc["free_space"])
                    with open(doc["reports"][0], encoding="utf-8-sig") as f:
                        self.assertIn("可用空间 (free space): not checked", f.read())
                after, left = self.dumps(env, (SUITE_DB,))
                self.assertEqual(after, before)
                self.assertEqual(left, [])
        # Enough space: the figures are in the text.
        env = self.env("space_enough", lakeside=False)
        p = self.cli(env, "-q", "rehearse")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"free space: \d+ bytes free on the data volume, the copies need \d+")

    def test_chain(self):
        chain = Chain(BUILD, os.path.join(WORK, "chain"), [2, 1], unreachable=1, tool_roles=("dbcreator",))
        self.addCleanup(chain.stop)
        p = subprocess.run([os.path.join(BUILD, "bin", "schemalift"), "--json", "rehearse", "--stores", chain.file,
                            "--jobs", "3"], cwd=chain.run_dir(), env=dict(os.environ, **chain.tool_env()),
                           capture_output=True, text=True, timeout=240)
        # some stores refused, every other one clean: the chain's status 3
        self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
        stores = {s["store"]: s for s in json.loads(p.stdout)["stores"]}
        self.assertEqual({n: s["result"] for n, s in stores.items()},
                         {"store00": "clean", "store01": "clean", "store10": "clean", "gone0": "refused"})
        for (name, server, db) in chain.stores:
            if server is None:
                continue
            self.assertTrue(stores[name]["databases"][0]["unchanged"])
            sa = chain.servers[server].sa()
            try:
                sa.query(f"use [{db}]")
                self.assertEqual(sa.query("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'"),
                                 [["00000000"]])
                self.assertEqual(copies(sa), [])
            finally:
                sa.close()
        # The chain's options as upgrade --stores has them: --wide, --failed and --shard.
        failed = os.path.join(chain.run_dir(), "failed.csv")
        p = subprocess.run([os.path.join(BUILD, "bin", "schemalift"), "rehearse", "--stores", chain.file, "--wide",
                            "--failed", failed], cwd=chain.run_dir(), env=dict(os.environ, **chain.tool_env()),
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
        header = p.stdout.splitlines()[0].split()
        self.assertEqual(header, ["store", "server", "copies", "restore", "upgrade", "report", "result"])
        self.assertIn("store00  127.0.0.1,", p.stdout)
        self.assertIn("gone0  ", p.stdout)
        self.assertIn("_rehearsal_", p.stdout)
        rows = open(failed, encoding="utf-8").read().splitlines()
        self.assertEqual([r.split(",")[0] for r in rows], ["store", "gone0"])
        # undo over two shards of the chain: each store in exactly one, every one refused (no run
        # to undo), --failed lists that shard's stores.
        seen = []
        for k in (1, 2):
            p = subprocess.run([os.path.join(BUILD, "bin", "schemalift"), "--json", "undo", "--stores", chain.file,
                                "--shard", f"{k}/2", "--failed", failed], cwd=chain.run_dir(),
                               env=dict(os.environ, **chain.tool_env()), capture_output=True, text=True, timeout=240)
            doc = json.loads(p.stdout)
            self.assertEqual(doc["shard"], f"{k}/2")
            names = [s["store"] for s in doc["stores"]]
            self.assertEqual({s["result"] for s in doc["stores"]}, {"refused"} if names else set())
            self.assertEqual([r.split(",")[0] for r in open(failed, encoding="utf-8").read().splitlines()][1:], names)
            seen += names
        self.assertEqual(sorted(seen), sorted(stores))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    WORK = os.path.abspath(args.work)
    safe_upgrade_test.BUILD, safe_upgrade_test.WORK = BUILD, WORK
    unittest.main(argv=[sys.argv[0]] + rest)
