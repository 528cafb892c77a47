"""A suite installation for the real schemalift_v10 program: the test server with the suite
fixtures, the registry file and the tool's settings in a configuration directory of its own,
db.dat in the run directory and the suite's script directory under PATH."""
import os
import secrets
import shutil
import subprocess
import time

from odbc_query import Connection
from tls_support import make_certificates

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES = os.path.join(SOURCE, "testing", "fixtures")
SUITE_DB = "qzpos"
LAKESIDE_DB = "LakeSide"
REGISTRY_SECTION = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]"


def qzposv9_password():
    with open(os.path.join(FIXTURES, "qzposv9.password"), encoding="utf-8") as f:
        return f.read().strip()


def _write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o600)


class SuiteEnv:
    def __init__(self, build, work, inits=None, lakeside=True, server_args=(), package=True,
                 database=SUITE_DB, log_pass=None, server_name=None, tls=False, lakeside_after_step_a=False,
                 server_encryption="required", backup_dir=".", tool_roles=None):
        self.build = os.path.abspath(build)
        self.work = os.path.abspath(work)
        shutil.rmtree(self.work, ignore_errors=True)
        for d in ("xdg/qzposv9", "xdg/schemalift_v10", "run", "suite/32k", "data"):
            os.makedirs(os.path.join(self.work, d), exist_ok=True)
        self.sa_password = secrets.token_urlsafe(12)
        sa_file = os.path.join(self.work, "sa.password")
        _write_private(sa_file, self.sa_password)

        if inits is None:
            inits = [os.path.join(FIXTURES, "suite_pre_v10.sql")]
            if lakeside:
                inits.append(os.path.join(self.build, "testing", "fixtures", "lakeside_20200405.sql"))
            if lakeside and lakeside_after_step_a:
                # as an earlier upgrade tool left it at 20200405: with everything step A makes
                inits.append(os.path.join(self.build, "testing", "fixtures", "lakeside_after_step_a.sql"))
        # The server's data and backup folder; the upgrade's own backups go there.
        self.data_dir = os.path.join(self.work, "data")
        args = [os.path.join(self.build, "bin", "tds_testserver"), "--port", "0",
                "--sa-password-file", sa_file, "--data-dir", self.data_dir]
        for f in inits:
            args += ["--init", f]
        args += list(server_args)
        # tls: the server has a certificate of an authority made for this run and encrypts as
        # server_encryption says (by default it requires encryption), and the tool is set to
        # require it and verify the certificate.
        self.certificates = make_certificates(os.path.join(self.work, "tls")) if tls else None
        if tls:
            args += ["--encryption", server_encryption, "--certificate", self.certificates["certificate"],
                     "--private-key", self.certificates["private_key"]]
        self.server = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL)
        line = self.server.stdout.readline().decode()
        if "listening on 127.0.0.1:" not in line:
            err = self.server.stderr.read().decode(errors="replace")
            raise RuntimeError("test server did not start: " + line + err)
        self.port = int(line.rsplit(":", 1)[1])
        # tool_roles: fixed server roles the suite's login qzposv9 is given (dbcreator lets it
        # verify its backups, restore and create databases as an administrator sets it up for
        # the upgrade: SQL Server reads a backup's sets only for a login with CREATE DATABASE
        # permission). By default dbcreator, unless a fixture makes the login db_owner alone.
        if tool_roles is None:
            alone = any(os.path.basename(f) == "qzposv9_db_owner_only.sql" for f in inits)
            tool_roles = () if alone else ("dbcreator",)
        if tool_roles:
            c = self.sa()
            try:
                for role in tool_roles:
                    c.query(f"exec sp_addsrvrolemember 'qzposv9' , '{role}'")
            finally:
                c.close()

        # The suite's registry values and the tool's settings.
        self.run_dir = os.path.join(self.work, "run")
        self.suite_path = os.path.join(self.work, "suite")
        self.database = database
        self.write_registry(server_name or f"127.0.0.1,{self.port}")
        settings = os.path.join(self.work, "xdg", "schemalift_v10", "schemalift_v10.ini")
        tls_settings = f"encrypt=require\nca_file={self.certificates['ca_file']}\n" if tls else ""
        # backup_dir "." : the upgrade's backups go to the server's own folder (a relative path is
        # taken in it), whichever server of a chain a row names; None leaves the setting out, so
        # the instance's default backup folder is asked.
        backup_setting = f"backup_dir={backup_dir}\n" if backup_dir is not None else ""
        _write_private(settings, f"[General]\nlog_pass={log_pass if log_pass is not None else qzposv9_password()}\n"
                                 f"odbc_driver=FreeTDS\n" + tls_settings + backup_setting)
        for name in sorted(os.listdir(os.path.join(FIXTURES, "suite_path", "32k"))):
            shutil.copy(os.path.join(FIXTURES, "suite_path", "32k", name), os.path.join(self.suite_path, "32k"))
        if package:
            subprocess.run([os.path.join(self.build, "bin", "dbdat"), "pack",
                            os.path.join(FIXTURES, "programs"), os.path.join(self.run_dir, "db.dat")],
                           check=True)

    def write_registry(self, server_name):
        """The suite's registry values, with ServerName as given."""
        reg = os.path.join(self.work, "xdg", "qzposv9", "registry.ini")
        with open(reg, "w", encoding="utf-8") as f:
            f.write(f"{REGISTRY_SECTION}\nDATABASE={self.database}\n"
                    f"ServerName={server_name}\nPATH={self.suite_path}\n")

    def tool_env(self):
        # The run reports go below the environment's own state directory.
        return {"XDG_CONFIG_DIRS": os.path.join(self.work, "xdg"), "XDG_STATE_HOME": self.state_dir()}

    def state_dir(self):
        return os.path.join(self.work, "state")

    def reports(self, extension):
        """The run reports written so far with that extension (".txt", ".json"), sorted."""
        d = os.path.join(self.state_dir(), "schemalift_v10", "reports")
        return sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith(extension)) if os.path.isdir(d) else []

    def sa(self, database=""):
        return Connection(self.port, "sa", self.sa_password, database)

    def grant_create_database(self):
        """CREATE DATABASE granted in master to qzposv9, without a server role: enough to read
        backups (the upgrade's verify), not to restore over an existing database (3110)."""
        c = self.sa()
        try:
            c.query("use master")
            c.query("create user qzposv9 for login qzposv9")
            c.query("grant create database to qzposv9")
        finally:
            c.close()

    def levels(self):
        """(database, UPGRADE_DATE, DataBase_Version, DataBase_Version_Pos, update_all_flag) rows."""
        out = []
        c = self.sa()
        try:
            for db in (SUITE_DB, LAKESIDE_DB):
                if not c.query(f"select name from sysdatabases where name = '{db}'"):
                    continue
                c.query(f"use [{db}]")
                vals = {}
                for var in ("UPGRADE_DATE", "DataBase_Version", "DataBase_Version_Pos", "update_all_flag"):
                    r = c.query(f"select sys_var_value from t_sys_system where sys_var_id = '{var}'")
                    vals[var] = r[0][0] if r else None
                out.append((db, vals))
        finally:
            c.close()
        return out

    def stop(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        for f in (self.server.stdout, self.server.stderr):
            if f:
                f.close()
