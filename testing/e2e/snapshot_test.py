"""The pass's database snapshot, as an administrator meets it: the real schemalift against the
test server (with the settings of SQL Server editions and versions) over the real FreeTDS ODBC
driver. A clean run drops its snapshot; a run that fails half way keeps it and `undo` reverts to
it; a server or a database that cannot have one goes without and the report says why; another
snapshot of the database makes the undo wait until it is dropped, then restore the backup; a
chain of stores of mixed editions."""
import argparse
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_env import FIXTURES, LAKESIDE_DB, SUITE_DB, SuiteEnv  # noqa: E402
from chain_env import BAD_SCRIPT, Chain, clean_script_directory  # noqa: E402
from safe_upgrade_test import dump, run_record  # noqa: E402

BUILD = None
WORK = None

EXPRESS_2008_R2 = ("--product-version", "10.50.6000.34", "--edition", "Express Edition")
EXPRESS_2016_SP1 = ("--product-version", "13.0.4001.0", "--edition", "Express Edition")
STANDARD_2019 = ("--product-version", "15.0.2000.5", "--edition", "Standard Edition")


def snapshots(conn, database):
    """The names of database's snapshots."""
    return [r[0] for r in conn.query("select name from sys.databases where source_database_id = "
                                     f"db_id ( N'{database}' ) order by name")]


@contextlib.contextmanager
def as_sa(server):
    """A connection as sa to the server of a SuiteEnv, closed after the block."""
    sa = server.sa()
    try:
        yield sa
    finally:
        sa.close()


def read_text(path):
    with open(path, encoding="utf-8-sig") as f:
        return f.read()


class Snapshots(unittest.TestCase):
    def env(self, name, server_args, lakeside=True, bad_batch=False):
        work = os.path.join(WORK, name)
        shutil.rmtree(work, ignore_errors=True)
        inits = [os.path.join(FIXTURES, "suite_pre_v10.sql")]
        if lakeside:
            inits += [os.path.join(BUILD, "testing", "fixtures", "lakeside_20200405.sql"),
                      os.path.join(BUILD, "testing", "fixtures", "lakeside_after_step_a.sql")]
        env = SuiteEnv(BUILD, work, inits=inits, server_args=server_args)
        self.addCleanup(env.stop)
        if not bad_batch:
            clean_script_directory(env)
        return env

    def cli(self, env, *args, tool_env=None, cwd=None):
        e = dict(os.environ, **(tool_env or env.tool_env()))
        return subprocess.run([os.path.join(BUILD, "bin", "schemalift")] + list(args), cwd=cwd or env.run_dir,
                              env=e, capture_output=True, text=True, timeout=180)

    def level(self, env):
        return dict(env.levels())[SUITE_DB]["UPGRADE_DATE"]

    def test_clean_run_on_standard_2019_drops_its_snapshot(self):
        env = self.env("clean_2019", STANDARD_2019)
        p = self.cli(env, "--json", "upgrade", "--yes")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        backups = {b["database"]: b for b in json.loads(p.stdout)["store"]["backups"]}
        self.assertEqual(set(backups), {SUITE_DB, LAKESIDE_DB})
        with as_sa(env) as sa:
            for db, b in backups.items():
                self.assertRegex(b["snapshot"], rf"^{db}_pre_v10_\d{{8}}T\d{{6}}Z$")
                self.assertTrue(b["snapshot_dropped"], b)
                self.assertIn("已删除", b["snapshot_note"])
                self.assertEqual(snapshots(sa, db), [])
                self.assertEqual(run_record(sa, db)["snapshot"], "")
                self.assertEqual(run_record(sa, db)["state"], "clean")
        # The report names the snapshot and says it was dropped.
        report = json.loads(read_text(env.reports(".json")[0]))
        self.assertRegex(report["snapshot"], r"_pre_v10_")
        self.assertTrue(report["snapshot_dropped"])
        text = read_text(env.reports(".txt")[0])
        self.assertRegex(text, r"快照：\S+_pre_v10_\d{8}T\d{6}Z（已删除：升级正常结束）")

    def test_run_failing_half_way_keeps_its_snapshot_and_undo_reverts_to_it(self):
        env = self.env("failed_2019", STANDARD_2019, bad_batch=True)
        with as_sa(env) as sa:
            before = {db: dump(sa, db) for db in (SUITE_DB, LAKESIDE_DB)}
        p = self.cli(env, "--json", "upgrade", "--yes")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        backups = {b["database"]: b for b in json.loads(p.stdout)["store"]["backups"]}
        suite = backups[SUITE_DB]
        self.assertFalse(suite["snapshot_dropped"])
        self.assertIn("schemalift undo", suite["snapshot_note"])
        with as_sa(env) as sa:
            self.assertEqual(snapshots(sa, SUITE_DB), [suite["snapshot"]])
            self.assertEqual(run_record(sa, SUITE_DB)["snapshot"], suite["snapshot"])
            self.assertEqual(run_record(sa, SUITE_DB)["state"], "failed")
            # Its sparse files lie beside the database's data files.
            data = sa.query(f"select physical_name from sys.master_files where database_id = db_id ( N'{SUITE_DB}' ) "
                            "and type = 0")
            sparse = sa.query("select physical_name from sys.master_files where database_id = "
                              f"db_id ( N'{suite['snapshot']}' )")
            self.assertEqual(len(sparse), len(data))
            for (path,) in sparse:
                self.assertEqual(os.path.dirname(path), os.path.dirname(data[0][0]))
                self.assertTrue(path.endswith(".ss"), path)
        text = self.cli(env, "status").stdout
        self.assertIn(f"snapshot {suite['snapshot']}", text)

        p = self.cli(env, "--json", "undo")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        doc = json.loads(p.stdout)["store"]
        self.assertEqual(doc["result"], "undone")
        undone = {d["database"]: d for d in doc["databases"]}
        for db, b in backups.items():
            kept = b["snapshot"] is not None and not b["snapshot_dropped"]
            self.assertEqual(undone[db]["from_snapshot"], kept, undone[db])
            self.assertEqual(undone[db]["restored_from"], b["snapshot"] if kept else b["path"])
            self.assertTrue(undone[db]["fingerprint_matches"], undone[db])
            self.assertIsNotNone(undone[db]["undo_backup"])
        self.assertTrue(undone[SUITE_DB]["from_snapshot"])
        with as_sa(env) as sa:
            for db in (SUITE_DB, LAKESIDE_DB):
                self.assertEqual(dump(sa, db), before[db], db)
                self.assertEqual(snapshots(sa, db), [])
                record = run_record(sa, db)
                self.assertEqual(record["state"], "undone")
                self.assertEqual(record["snapshot"], "")
        self.assertEqual(self.level(env), "00000000")
        # The undo's report says what it was restored from.
        report = read_text([r for r in doc["reports"] if os.path.basename(r).startswith(SUITE_DB + "_")][0])
        self.assertIn(f"还原自：快照 {suite['snapshot']}", report)

    def test_a_database_that_cannot_have_one_goes_without_and_the_report_says_why(self):
        cases = [
            ("express_2008_r2", EXPRESS_2008_R2, None, "Express Edition 10.50.6000.34"),
            ("filestream", STANDARD_2019,
             f"alter database {SUITE_DB} add filegroup qzpos_docs contains filestream", "FILESTREAM"),
        ]
        for name, server_args, setup, why in cases:
            with self.subTest(name):
                env = self.env("without_" + name, server_args, lakeside=False)
                if setup:
                    with as_sa(env) as sa:
                        sa.query(setup)
                p = self.cli(env, "--json", "upgrade", "--yes")
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                b = json.loads(p.stdout)["store"]["backups"][0]
                self.assertTrue(b["verified"])
                self.assertIsNone(b["snapshot"])
                self.assertIn(why, b["snapshot_note"])
                report = read_text(env.reports(".txt")[0])
                self.assertIn("快照：无（未做：", report)
                self.assertIn(why, report)
                with as_sa(env) as sa:
                    self.assertEqual(snapshots(sa, SUITE_DB), [])
                    self.assertEqual(run_record(sa, SUITE_DB)["snapshot"], "")

    def test_another_snapshot_goes_without_and_undo_restores_the_backup(self):
        env = self.env("another", STANDARD_2019, lakeside=False, bad_batch=True)
        with as_sa(env) as sa:
            sa.query(f"create database qzpos_reports on ( name = {SUITE_DB} , filename = "
                     f"N'{os.path.join(env.data_dir, 'qzpos_reports.ss')}' ) as snapshot of {SUITE_DB}")
            before = dump(sa, SUITE_DB)
        p = self.cli(env, "--json", "upgrade", "--yes")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        b = json.loads(p.stdout)["store"]["backups"][0]
        self.assertIsNone(b["snapshot"])
        self.assertIn("qzpos_reports", b["snapshot_note"])
        # While that snapshot exists SQL Server restores nothing over the database: refused,
        # nothing changed, and it says which snapshot to drop.
        p = self.cli(env, "undo")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("qzpos_reports", p.stderr)
        self.assertIn("DROP DATABASE", p.stderr)
        self.assertEqual(self.level(env), "20200702")
        with as_sa(env) as sa:
            sa.query("drop database qzpos_reports")
        p = self.cli(env, "--json", "undo")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        d = json.loads(p.stdout)["store"]["databases"][0]
        self.assertFalse(d["from_snapshot"])
        self.assertEqual(d["restored_from"], b["path"])
        with as_sa(env) as sa:
            self.assertEqual(dump(sa, SUITE_DB), before)
        self.assertEqual(self.level(env), "00000000")

    def test_chain_of_mixed_editions(self):
        # Express 2008 R2 has no snapshots; Express from 2016 SP1 and Standard 2019 have them.
        chain = Chain(BUILD, os.path.join(WORK, "chain"), [1, 1, 1],
                      server_args_of={0: EXPRESS_2008_R2, 1: EXPRESS_2016_SP1, 2: STANDARD_2019})
        self.addCleanup(chain.stop)
        # Every store fails half way (the script directory of the installation holds the bad
        # batch), so each keeps what it took.
        shutil.copy(os.path.join(FIXTURES, "suite_path", "32k", BAD_SCRIPT),
                    os.path.join(chain.servers[0].suite_path, "32k"))
        tool = chain.tool_env()
        p = self.cli(None, "upgrade", "--stores", chain.file, "--yes", "--jobs", "3", "--wide", tool_env=tool,
                     cwd=chain.run_dir())
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        rows = {line.split()[0]: line for line in p.stdout.splitlines() if line.startswith("store")}
        self.assertTrue(any(re.match(r"store\s.*\sbackup\s+snapshot\s+result$", line)
                            for line in p.stdout.splitlines()), p.stdout)
        for (name, server, db) in chain.stores:
            self.assertRegex(rows[name], rf"{db}_00000000_\d{{8}}T\d{{6}}Z\.bak")
            self.assertIn("failed", rows[name])
        self.assertIn("none (", rows["store00"])
        self.assertRegex(rows["store10"], r"store10_pre_v10_\d{8}T\d{6}Z, kept")
        self.assertRegex(rows["store20"], r"store20_pre_v10_\d{8}T\d{6}Z, kept")
        records = {}
        for (name, server, db) in chain.stores:
            with as_sa(chain.servers[server]) as sa:
                records[name] = run_record(sa, db)
        self.assertEqual(records["store00"]["snapshot"], "")
        self.assertTrue(records["store10"]["snapshot"].startswith("store10_pre_v10_"))

        p = self.cli(None, "--json", "undo", "--stores", chain.file, "--jobs", "3", tool_env=tool,
                     cwd=chain.run_dir())
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        undone = {s["store"]: s for s in json.loads(p.stdout)["stores"]}
        self.assertEqual([undone[n]["result"] for n in ("store00", "store10", "store20")], ["undone"] * 3)
        self.assertEqual(undone["store00"]["databases"][0]["restored_from"], records["store00"]["backup"])
        self.assertFalse(undone["store00"]["databases"][0]["from_snapshot"])
        for name in ("store10", "store20"):
            d = undone[name]["databases"][0]
            self.assertTrue(d["from_snapshot"], d)
            self.assertEqual(d["restored_from"], records[name]["snapshot"])
        for (name, server, db) in chain.stores:
            with as_sa(chain.servers[server]) as sa:
                self.assertEqual(snapshots(sa, db), [])
                sa.query(f"use [{db}]")
                self.assertEqual(sa.query("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'"),
                                 [["00000000"]])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    WORK = os.path.abspath(args.work)
    unittest.main(argv=[sys.argv[0]] + rest)
