"""A chain of stores for the command line's --stores: suite databases (the fixture under other
names, each with a recent full backup) spread over several test servers, and the chain file
naming them."""
import os
import re
import socket

from suite_env import FIXTURES, SuiteEnv

BAD_SCRIPT = "03_with_bad_batch.sql"


def clean_script_directory(env):
    """The suite's script directory without the script whose batch fails on purpose."""
    os.remove(os.path.join(env.suite_path, "32k", BAD_SCRIPT))


def backup_script(path, database, hours_ago):
    """An init file recording a full backup of database finished hours_ago hours ago."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("insert msdb.dbo.backupset ( database_name , type , backup_start_date , backup_finish_date ) "
                f"values ( N'{database}' , 'D' , dateadd ( hour , -{hours_ago} , getdate ( ) ) , "
                f"dateadd ( hour , -{hours_ago} , getdate ( ) ) )\nGO\n")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Chain:
    """counts[i] databases on server i, named store<i><k>; level_of maps a store to an
    UPGRADE_DATE it starts at instead of 00000000; unreachable adds stores on ports where no
    server listens; interleave lists the stores server by server in turn (store00, store10, ...),
    so that N stores run at a time reach N servers where there are that many; tls gives every
    server a certificate of an authority of its own, required, and every row its server's
    settings file (encrypt=require and that authority's ca_file); database names every store's
    database so in place of store<i><k>; lakeside_on lists the servers that also hold the
    LakeSide fixture, which their stores share; server_args go to every server, and
    server_args_of[i] to server i besides (its --product-version and --edition, say). stop() ends
    the servers."""

    def __init__(self, build, work, counts, level_of=None, unreachable=0, interleave=False, tls=False,
                 database=None, lakeside_on=(), server_args=(), tool_roles=None, server_args_of=None):
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(FIXTURES, "suite_pre_v10.sql"), encoding="utf-8") as f:
            suite = f.read()
        without_login = re.sub(r"-- login:begin\n.*-- login:end\n", "", suite, flags=re.S)
        self.servers, self.stores = [], []  # stores: (name, server index or None, database)
        level_of = level_of or {}
        try:
            for s, count in enumerate(counts):
                inits = []
                for k in range(count):
                    name = f"store{s}{k}"
                    db = database or name
                    script = (suite if k == 0 else without_login).replace("CREATE DATABASE qzpos",
                                                                           f"CREATE DATABASE {db}")
                    script = script.replace("USE qzpos", f"USE {db}")
                    if name in level_of:
                        script += (f"\nUPDATE t_sys_system SET sys_var_value = '{level_of[name]}' "
                                   "WHERE sys_var_id = 'UPGRADE_DATE'\nGO\n")
                    path = os.path.join(work, f"{name}.sql")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(script)
                    inits += [path, backup_script(os.path.join(work, f"{name}_backup.sql"), db, 1)]
                    self.stores.append((name, s, db))
                if s in lakeside_on:
                    inits.append(os.path.join(build, "testing", "fixtures", "lakeside_20200405.sql"))
                    # as an earlier upgrade tool left it: with everything step A makes
                    inits.append(os.path.join(build, "testing", "fixtures", "lakeside_after_step_a.sql"))
                    inits.append(backup_script(os.path.join(work, f"lakeside{s}_backup.sql"), "LakeSide", 1))
                env = SuiteEnv(build, os.path.join(work, f"server{s}"), inits=inits, tls=tls,
                               server_args=list(server_args) + list((server_args_of or {}).get(s, ())),
                               tool_roles=tool_roles)
                self.servers.append(env)
                clean_script_directory(env)
        except Exception:
            self.stop()
            raise
        if interleave:
            self.stores.sort(key=lambda st: (int(st[0][len("store") + 1:]), st[1]))
        self.file = os.path.join(work, "stores.csv")
        with open(self.file, "w", encoding="utf-8") as f:
            f.write("store,server,database,settings\n")
            for name, s, db in self.stores:
                # tls: each server's own settings (its authority's ca_file) on its stores' rows.
                settings = os.path.join(self.servers[s].work, "xdg", "schemalift_v10", "schemalift_v10.ini") \
                    if tls else ""
                f.write(f'{name},"127.0.0.1,{self.servers[s].port}",{db},{settings}\n')
            for i in range(unreachable):
                f.write(f'gone{i},"127.0.0.1,{free_port()}",qzpos,\n')
                self.stores.append((f"gone{i}", None, "qzpos"))

    def tool_env(self):
        """The registry values and settings of the first server's installation (PATH, password)."""
        return self.servers[0].tool_env()

    def run_dir(self):
        return self.servers[0].run_dir

    def stop(self):
        for s in self.servers:
            s.stop()
