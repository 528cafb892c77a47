"""The command line schemalift as a hostile user and a careless administrator would try it: odd
names, a TLS chain of many jobs, a server that downgrades the encryption or goes silent after the
login, FIFOs in place of files, signals during a connect, reports of stores that share a database
name. The real program against the test server over the real FreeTDS ODBC driver."""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite_env import FIXTURES, SUITE_DB, SuiteEnv  # noqa: E402
from tls_support import CapturingRelay, make_certificates  # noqa: E402
from chain_env import Chain, backup_script, clean_script_directory  # noqa: E402

BUILD = None
WORK = None

# TDS packet types (MS-TDS 2.2.3.1.1).
SQL_BATCH, RPC, TRANSACTION_MANAGER, LOGIN7, PRELOGIN = 0x01, 0x03, 0x0E, 0x10, 0x12
ENCRYPT_NOT_SUP = 0x02


def level_of(env, database):
    c = env.sa(database)
    try:
        return c.query("select sys_var_value from t_sys_system where sys_var_id = 'UPGRADE_DATE'")[0][0]
    finally:
        c.close()


def packets(stream):
    """The TDS packets of a byte stream as (type, payload), as far as the stream holds whole ones."""
    out, at = [], 0
    while at + 8 <= len(stream):
        kind, length = stream[at], struct.unpack(">H", stream[at + 2:at + 4])[0]
        if length < 8 or at + length > len(stream):
            break
        out.append((kind, bytes(stream[at + 8:at + length])))
        at += length
    return out


class Relay(CapturingRelay):
    """A loopback relay to target_port that a test can bend: downgrade rewrites the server's
    PRELOGIN answer to ENCRYPT_NOT_SUP (as a server without TLS answers); silent_after_login
    forwards nothing more once the client sends its first request after the login, so the server
    has logged the session in and then answers nothing. from_client keeps what the client sent."""

    def __init__(self, target_port, downgrade=False, silent_after_login=False):
        self.downgrade, self.silent_after_login = downgrade, silent_after_login
        self.from_client = bytearray()
        super().__init__(target_port)

    def _pump(self, client):
        server = socket.create_connection(("127.0.0.1", self.target_port))
        first_answer, silent, sent = True, False, bytearray()
        try:
            while not self.stopped:
                ready, _, _ = select.select([client, server], [], [], 0.5)
                for s in ready:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    if s is client:
                        with self.lock:
                            self.from_client += chunk
                        sent += chunk
                        if self.silent_after_login and any(k in (SQL_BATCH, RPC, TRANSACTION_MANAGER)
                                                           for k, _ in packets(sent)):
                            silent = True
                        if not silent:
                            server.sendall(chunk)
                    else:
                        if first_answer and self.downgrade:
                            chunk = self._not_supported(bytearray(chunk))
                        first_answer = False
                        if not silent:
                            client.sendall(chunk)
        except OSError:
            pass
        finally:
            client.close()
            server.close()

    @staticmethod
    def _not_supported(message):
        # PRELOGIN options: (token, offset, length) triples after the 8-byte header, up to 0xFF;
        # the ENCRYPTION option (token 1) is one byte.
        at = 8
        while message[at] != 0xFF:
            token, offset = message[at], struct.unpack(">H", message[at + 1:at + 3])[0]
            if token == 0x01:
                message[8 + offset] = ENCRYPT_NOT_SUP
            at += 5
        return bytes(message)


class SilentServer:
    """Accepts connections and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.clients = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.clients.append(self.listener.accept()[0])
            except OSError:
                return

    def stop(self):
        self.listener.close()
        for c in self.clients:
            c.close()


class Attack(unittest.TestCase):
    def env(self, name, **kw):
        work = os.path.join(WORK, name)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work + ".init", exist_ok=True)
        inits = [os.path.join(FIXTURES, "suite_pre_v10.sql"),
                 backup_script(os.path.join(work + ".init", "backup.sql"), SUITE_DB, 1)]
        env = SuiteEnv(BUILD, work, inits=inits, **kw)
        self.addCleanup(env.stop)
        clean_script_directory(env)
        return env

    def tool(self, env, *args, stdin=None, extra_env=None, timeout=120):
        e = dict(os.environ, **env.tool_env())
        e.update(extra_env or {})
        return subprocess.run([os.path.join(BUILD, "bin", "schemalift")] + list(args), cwd=env.run_dir, env=e,
                              input=stdin, capture_output=True, text=True, timeout=timeout)

    def settings_file(self, env):
        return os.path.join(env.work, "xdg", "schemalift_v10", "schemalift_v10.ini")

    def write_settings(self, env, text):
        path = self.settings_file(env)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)

    def chain_file(self, env, rows):
        path = os.path.join(env.work, "stores.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("store,server,database\n" + "".join(rows))
        return path

    # ---- wrong target

    def test_tls_chain_of_sixteen_jobs_upgrades_each_store_on_its_own_server(self):
        # Four servers, each with a certificate of an authority of its own, required; every row
        # names its server's settings (that authority's ca_file). Sixteen stores at a time.
        work = os.path.join(WORK, "tls_chain")
        shutil.rmtree(work, ignore_errors=True)
        chain = Chain(BUILD, work, [4, 4, 4, 4], interleave=True, tls=True)
        self.addCleanup(chain.stop)
        env = chain.servers[0]
        p = self.tool(env, "--json", "upgrade", "--stores", chain.file, "--jobs", "16", "--yes", timeout=280)
        doc = json.loads(p.stdout)
        got = {s["store"]: (s["result"], s["reason"]) for s in doc["stores"]}
        self.assertEqual(got, {name: ("upgraded", None) for name, _, _ in chain.stores}, p.stderr)
        self.assertEqual(p.returncode, 0)
        for name, s, db in chain.stores:
            self.assertEqual(level_of(chain.servers[s], db), "20200702", name)

    def test_names_with_control_characters_or_without_gbk_spelling_are_refused(self):
        env = self.env("names")
        injected = "x]\nGO\nDROP DATABASE qzpos\nGO\n--"
        for args, code in [
            (["--database", injected, "plan"], 64),
            (["--database", injected, "plan", "--level", "20200702"], 64),
            (["--database", "qzpos\x1b[8m", "status"], 64),
            (["--server", f"127.0.0.1,{env.port}\n", "status"], 64),
            (["--database", "qzpos\U0001F600", "upgrade", "--yes"], 64),
            (["--database", "qzpos\U0001F600", "plan", "--level", "20200702"], 64),
        ]:
            with self.subTest(args=args):
                p = self.tool(env, *args)
                self.assertEqual(p.returncode, code, p.stdout + p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertNotIn("DROP DATABASE", p.stdout)
        # The registry's DATABASE with a control character, or without a GBK spelling.
        for database in ("qzpos\x1bx", "qzpos\U0001F600"):
            with self.subTest(database=database):
                env.database = database
                env.write_registry(f"127.0.0.1,{env.port}")
                for args in (["plan", "--level", "20200702"], ["plan"], ["--json", "upgrade", "--yes"]):
                    p = self.tool(env, *args)
                    self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                    self.assertNotIn("GO\n", p.stdout)
        env.database = SUITE_DB
        env.write_registry(f"127.0.0.1,{env.port}")
        # Chain rows: a store name with a line break, a database without a GBK spelling.
        server = f'"127.0.0.1,{env.port}"'
        for row in (f'"store\n1 upgraded",{server},qzpos\n', f"store1,{server},qzpos\U0001F600\n",
                    f"store1,{server},\"qz\x1bpos\"\n"):
            with self.subTest(row=row):
                p = self.tool(env, "--json", "upgrade", "--stores", self.chain_file(env, [row]), "--yes")
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertEqual(json.loads(p.stdout)["result"], "refused")
        self.assertEqual(level_of(env, SUITE_DB), "00000000")
        c = env.sa()
        self.assertTrue(c.query("select name from sysdatabases where name = 'qzpos'"))
        c.close()

    # ---- exposure

    def test_ca_file_without_encrypt_never_sends_the_login_in_the_clear(self):
        # A server that answers ENCRYPT_NOT_SUP: with a ca_file the login is never sent in plain.
        env = self.env("downgrade", tls=True)
        relay = Relay(env.port, downgrade=True)
        self.addCleanup(relay.stop)
        self.write_settings(env, f"log_pass=x{os.urandom(4).hex()}\nodbc_driver=FreeTDS\n"
                                 f"ca_file={env.certificates['ca_file']}\n")
        env.write_registry(f"127.0.0.1,{relay.port}")
        p = self.tool(env, "status")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        with relay.lock:
            sent = bytes(relay.from_client)
        kinds = [k for k, _ in packets(sent)]
        self.assertIn(PRELOGIN, kinds)
        self.assertNotIn(LOGIN7, kinds)

    def test_no_freetds_configuration_is_left_after_a_signal_during_the_connect(self):
        env = self.env("signals")
        silent = SilentServer()
        self.addCleanup(silent.stop)
        ca = make_certificates(os.path.join(env.work, "authority"))["ca_file"]
        self.write_settings(env, f"log_pass=x1\nodbc_driver=FreeTDS\nca_file={ca}\n")
        env.write_registry(f"127.0.0.1,{silent.port}")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                tmp = os.path.join(env.work, f"tmp{int(sig)}")
                os.makedirs(tmp)
                e = dict(os.environ, **env.tool_env(), TMPDIR=tmp)
                proc = subprocess.Popen([os.path.join(BUILD, "bin", "schemalift"), "status"], cwd=env.run_dir,
                                        env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 20
                while not silent.clients and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(silent.clients, "the tool did not connect")
                time.sleep(0.5)
                proc.send_signal(sig)
                proc.communicate(timeout=60)
                self.assertEqual(os.listdir(tmp), [])

    # ---- hangs

    def test_fifos_in_place_of_the_chain_file_and_the_settings_file_are_refused_at_once(self):
        env = self.env("fifos")
        fifo = os.path.join(env.work, "fifo")
        os.mkfifo(fifo)
        p = self.tool(env, "--json", "upgrade", "--stores", fifo, "--yes", timeout=30)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertIn("chain file", json.loads(p.stdout)["reason"])
        p = self.tool(env, "--settings", fifo, "config", "set-password", stdin="good1\n", timeout=30)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_store_timeout_ends_a_store_whose_server_goes_silent_after_the_login(self):
        # Two stores on one server, one at a time; the first one's connection goes through a relay
        # that forwards nothing once the session has logged in.
        work = os.path.join(WORK, "silent_store")
        shutil.rmtree(work, ignore_errors=True)
        chain = Chain(BUILD, work, [2])
        self.addCleanup(chain.stop)
        env = chain.servers[0]
        relay = Relay(env.port, silent_after_login=True)
        self.addCleanup(relay.stop)
        path = os.path.join(work, "silent.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write(f'store,server,database\nsilent,"127.0.0.1,{relay.port}",store00\n'
                    f'next,"127.0.0.1,{env.port}",store01\n')
        p = self.tool(env, "--json", "upgrade", "--stores", path, "--jobs", "1", "--store-timeout", "5", "--yes",
                      timeout=240)
        doc = json.loads(p.stdout)
        by = {s["store"]: s for s in doc["stores"]}
        self.assertNotEqual(by["silent"]["result"], "upgraded")
        self.assertIn("--store-timeout", by["silent"]["reason"])
        self.assertEqual(by["next"]["result"], "upgraded", by["next"]["reason"])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(level_of(env, "store01"), "20200702")

    # ---- lost results

    def test_a_chain_rerun_is_skipped_only_after_a_clean_run_with_every_program_there(self):
        work = os.path.join(WORK, "rerun")
        shutil.rmtree(work, ignore_errors=True)
        chain = Chain(BUILD, work, [1])
        self.addCleanup(chain.stop)
        env = chain.servers[0]

        def run():
            p = self.tool(env, "--json", "upgrade", "--stores", chain.file, "--yes", timeout=240,
                          extra_env={"XDG_STATE_HOME": os.path.join(work, "state")})
            return json.loads(p.stdout)["stores"][0]

        sa = env.sa()
        self.addCleanup(sa.close)
        # The rebuild is cut off at the script directory's first program: its work is rolled back,
        # the level stays final.
        sa.query("EXEC sp_testserver_fault 'drop_on', N'create procedure up_report_daily'")
        first = run()
        sa.query("EXEC sp_testserver_fault 'clear'")
        self.assertNotEqual(first["result"], "upgraded")
        self.assertEqual(level_of(env, "store00"), "20200702")
        # Not skipped after that run: run again, and it ends clean.
        second = run()
        self.assertEqual(second["result"], "upgraded", second["reason"])
        self.assertGreater(second["statements_sent"], 0)
        self.assertEqual(run()["result"], "skipped")
        # A program of the script directory gone: not skipped either.
        sa.query("use store00")
        sa.query("drop procedure up_report_daily")
        sa.query("use master")  # no other session in the store's database
        fourth = run()
        # (It runs again; the fixture's up_never_run, created without a drop, then fails.)
        self.assertNotEqual(fourth["result"], "skipped")
        self.assertGreater(fourth["statements_sent"], 0)
        sa.query("use store00")
        self.assertTrue(sa.query("select name from sysobjects where name = 'up_report_daily'"))

    def test_a_report_that_cannot_be_written_is_said_and_counts_in_the_exit_status(self):
        env = self.env("no_report")
        blocked = os.path.join(env.work, "state_is_a_file")
        with open(blocked, "w") as f:
            f.write("not a directory")
        p = self.tool(env, "--json", "upgrade", "--yes", extra_env={"XDG_STATE_HOME": blocked})
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        doc = json.loads(p.stdout)["store"]
        self.assertEqual(doc["exit"], 1)
        self.assertIsNone(doc["report"])
        self.assertIn("qzpos", doc["report_error"])
        self.assertIn("the report was not written", doc["reason"])
        self.assertEqual(level_of(env, SUITE_DB), "20200702")
        # The chain's table says it too; the text of a single store has a line of its own.
        server = f'"127.0.0.1,{env.port}"'
        chain = self.chain_file(env, [f"store1,{server},qzpos\n"])
        c = self.tool(env, "upgrade", "--stores", chain, "--yes", "--force", extra_env={"XDG_STATE_HOME": blocked})
        self.assertEqual(c.returncode, 1, c.stdout + c.stderr)
        self.assertIn("the report was not written", c.stdout)

    def test_settings_given_with_stores_serve_the_rows_without_a_settings_column(self):
        env = self.env("settings_with_stores")
        # A strict settings file: the server must be verified against an authority that did not
        # issue its certificate, so no row it serves connects.
        other = make_certificates(os.path.join(env.work, "other"))
        strict = os.path.join(env.work, "strict.ini")
        fd = os.open(strict, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, f"log_pass=x1\nencrypt=require\nca_file={other['ca_file']}\n".encode())
        os.close(fd)
        chain = self.chain_file(env, [f'store1,"127.0.0.1,{env.port}",qzpos\n'])
        p = self.tool(env, "--settings", strict, "--json", "upgrade", "--stores", chain, "--yes")
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertEqual(json.loads(p.stdout)["stores"][0]["result"], "refused")
        self.assertEqual(level_of(env, SUITE_DB), "00000000")

    def test_text_from_outside_is_escaped_in_every_line_printed(self):
        env = self.env("escaped")
        forged = os.path.join(env.work, "x\x1b[8m\nstore9 upgraded.ini")
        chain = self.chain_file(env, [f'store1,"127.0.0.1,{env.port}",qzpos\n'])
        with open(chain, "w", encoding="utf-8") as f:
            f.write(f'store,server,database,settings\nstore1,"127.0.0.1,{env.port}",qzpos,"{forged}"\n')
        for args in (["--settings", forged, "status"], ["--settings", forged, "upgrade", "--yes"],
                     ["upgrade", "--stores", chain, "--yes"]):
            with self.subTest(args=args[-2:]):
                p = self.tool(env, *args)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                out = p.stdout + p.stderr
                self.assertNotIn("\x1b", out)
                self.assertIn("\\x1B[8m\\x0Astore9", out)

    def test_stores_that_share_a_database_name_each_get_their_own_report(self):
        # Eight stores whose database is qzpos, on eight servers, all at once.
        work = os.path.join(WORK, "reports")
        shutil.rmtree(work, ignore_errors=True)
        chain = Chain(BUILD, work, [1] * 8, database="qzpos")
        self.addCleanup(chain.stop)
        env = chain.servers[0]
        p = self.tool(env, "--json", "upgrade", "--stores", chain.file, "--jobs", "8", "--yes", timeout=280)
        doc = json.loads(p.stdout)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        reports = [s["report"] for s in doc["stores"]]
        self.assertEqual(len(set(reports)), 8, reports)
        for store in doc["stores"]:
            with open(store["report"].replace(".txt", ".json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["server"], store["server"], store["store"])
        self.assertEqual(len(env.reports(".json")), 8)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work")
    args, rest = ap.parse_known_args()
    BUILD = os.path.abspath(args.build)
    WORK = os.path.abspath(args.work or os.path.join(BUILD, "testing", "e2e", "attack_work"))
    unittest.main(argv=[sys.argv[0]] + rest)
