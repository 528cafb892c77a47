"""A script directory that tries the rebuild's transaction and session options, and the checks
of what a run did with it: 01_a.sql holds a batch that rolls the transaction back between its
two programs, 00_quoted_off.sql and 03_z_quoted_off.sql set QUOTED_IDENTIFIER and ANSI_NULLS
off (the first for the files after it, the last for the second pass); 00_quoted_off.sql
commits its program itself, so that the rollback in 01_a.sql undoes up_a1 alone."""
import json
import os

SCRIPTS = {
    "00_quoted_off.sql": "SET QUOTED_IDENTIFIER OFF\nGO\nSET ANSI_NULLS OFF\nGO\n"
                         "create procedure up_q0 as select \"a string under QUOTED_IDENTIFIER OFF\"\nGO\n"
                         "COMMIT\nGO\n",
    "01_a.sql": "create procedure up_a1 as select 1\nGO\nselect convert(int, 'x')\nGO\n"
                "create procedure up_a3 as select 3\nGO\n",
    "02_b.sql": "create procedure up_b1 as select 1\nGO\n",
    "03_z_quoted_off.sql": "SET QUOTED_IDENTIFIER OFF\nGO\nSET ANSI_NULLS OFF\nGO\n",
}
# The program each creating batch makes, by its ledger item.
PROGRAMS = {"00_quoted_off.sql#3": "up_q0", "01_a.sql#1": "up_a1", "01_a.sql#3": "up_a3", "02_b.sql#1": "up_b1"}
# The closing box of each pass's rebuild: the failing batch and the program its rollback undid.
REBUILD_BOX = "存储过程重建完成，其中 2 个批处理失败，详见列表。"


def lay_out(suite_path):
    """Replaces the script directory's files with SCRIPTS."""
    d = os.path.join(suite_path, "32k")
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    for name, text in SCRIPTS.items():
        with open(os.path.join(d, name), "w", encoding="ascii", newline="\n") as f:
            f.write(text)


def reports(env):
    """The JSON run reports the runs on env wrote, by database."""
    out = {}
    for path in env.reports(".json"):
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        out[doc["database"]] = doc
    return out


def check(test, env, databases):
    """In each database: every program its report says was created exists, every one it says
    was undone does not (up_a1, and it alone), and every program but up_q0 (created after its
    file's SET) was created under QUOTED_IDENTIFIER and ANSI_NULLS on, the second pass's package
    included."""
    by_db = reports(env)
    test.assertEqual(sorted(by_db), sorted(databases))
    c = env.sa()
    try:
        for db in databases:
            statements = by_db[db]["statements"]
            undone = {s["object"][len("undone "):] for s in statements
                      if s["object"].startswith("undone ") and s["outcome"] == "unexpected_failure"}
            test.assertEqual(undone, {"up_a1"}, db)
            undone_entry = [s for s in statements if s["object"] == "undone up_a1"][0]
            test.assertEqual(undone_entry["item"], "01_a.sql#1", db)
            test.assertIn("01_a.sql 第 2 个批处理后结束", undone_entry["message"], db)
            created = {PROGRAMS[s["item"]] for s in statements
                       if s["object"] == "batch" and s["outcome"] == "done" and s["item"] in PROGRAMS} - undone
            test.assertEqual(created, {"up_q0", "up_a3", "up_b1"}, db)
            c.query(f"use [{db}]")
            for name in created | undone:
                n = c.query(f"select count(*) from sysobjects where name = '{name}'")[0][0]
                test.assertEqual(n, "1" if name in created else "0", f"{db}: {name}")
            off = c.query("select object_name(object_id) from sys.sql_modules "
                          "where uses_quoted_identifier = 0 or uses_ansi_nulls = 0")
            test.assertEqual(off, [["up_q0"]], db)
    finally:
        c.close()
