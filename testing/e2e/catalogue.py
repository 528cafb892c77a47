"""The shape of a suite database as the server's catalogue shows it, in the line format of the
upgrade's expected catalogue (upgrade_tool/engine/tests/expected_catalogue.txt): T, C, A, M, K
and I lines."""
import os

from suite_env import SOURCE

EXPECTED = os.path.join(SOURCE, "upgrade_tool", "engine", "tests", "expected_catalogue.txt")


def expected_lines():
    with open(EXPECTED, encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]


def _v(x):
    return "" if x is None else x


def read(conn):
    """Columns by table, column lines by (table, column), keys and indexes by table."""
    tables = {r[0] for r in conn.query(
        "select TABLE_NAME from INFORMATION_SCHEMA.TABLES where TABLE_SCHEMA = 'dbo' and TABLE_TYPE = 'BASE TABLE'")}
    identity = {(r[0], r[1]): f"identity({r[2]},{r[3]})" for r in conn.query(
        "select object_name ( object_id ) , name , convert ( varchar ( 20 ) , seed_value ) , "
        "convert ( varchar ( 20 ) , increment_value ) from sys.identity_columns")}
    columns, column = {}, {}
    for t, name, dtype, length, prec, scale, nullable, default, domain, coll in conn.query(
            "select TABLE_NAME , COLUMN_NAME , DATA_TYPE , CHARACTER_MAXIMUM_LENGTH , NUMERIC_PRECISION , "
            "NUMERIC_SCALE , IS_NULLABLE , COLUMN_DEFAULT , DOMAIN_NAME , COLLATION_NAME from "
            "INFORMATION_SCHEMA.COLUMNS where TABLE_SCHEMA = 'dbo' order by TABLE_NAME , ORDINAL_POSITION"):
        if domain is not None:
            dtype = domain
        elif dtype in ("char", "varchar", "nchar", "nvarchar"):
            dtype += "(" + ("max" if length == "-1" else _v(length)) + ")"
        elif dtype in ("numeric", "decimal"):
            dtype += f"({_v(prec)},{_v(scale)})"
        line = "|".join([name, dtype, "NULL" if nullable == "YES" else "NOT NULL", _v(default),
                         identity.get((t, name), ""), "" if domain is not None else _v(coll)])
        columns.setdefault(t, []).append(line)
        column[(t, name)] = line
    key_columns = {}
    for name, col in conn.query("select CONSTRAINT_NAME , COLUMN_NAME from INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
                                "where TABLE_SCHEMA = 'dbo' order by CONSTRAINT_NAME , ORDINAL_POSITION"):
        key_columns.setdefault(name, []).append(col)
    index_columns = {}
    for t, i, c in conn.query(
            "select object_name ( ic.object_id ) , i.name , c.name from sys.index_columns ic , sys.indexes i , "
            "sys.columns c where i.object_id = ic.object_id and i.index_id = ic.index_id and c.object_id = "
            "ic.object_id and c.column_id = ic.column_id order by object_name ( ic.object_id ) , i.name , "
            "ic.key_ordinal"):
        index_columns.setdefault((t, i), []).append(c)
    pk_kind, indexes = {}, {}
    for t, name, kind, unique, pk in conn.query(
            "select object_name ( object_id ) , name , type_desc , is_unique , is_primary_key from sys.indexes "
            "where type > 0 order by name"):
        if pk == "1":
            pk_kind[t] = kind
            continue
        indexes.setdefault(t, []).append(
            f"I {t}|{name}|{kind}{' UNIQUE' if unique == '1' else ''}|{','.join(index_columns.get((t, name), []))}")
    keys = {}
    for t, name in conn.query("select TABLE_NAME , CONSTRAINT_NAME from INFORMATION_SCHEMA.TABLE_CONSTRAINTS "
                              "where TABLE_SCHEMA = 'dbo' and CONSTRAINT_TYPE = 'PRIMARY KEY'"):
        shown = "*" if name.startswith("PK__") else name
        keys[t] = f"K {t}|{shown}|{pk_kind.get(t, '')}|{','.join(key_columns.get(name, []))}"
    return tables, columns, column, keys, indexes


def actual_lines(conn, expected):
    """The server's lines for what the expected lines name, in the same order."""
    tables, columns, column, keys, indexes = read(conn)
    out, created = [], []
    for line in expected:
        tag, fields = line[:2], line[2:].split("|")
        if tag == "T ":
            created.append(fields[0])
            out.append(line if fields[0] in tables else line + " (not in dbo)")
            out += ["C " + c for c in columns.get(fields[0], [])]
        elif tag in ("A ", "M "):
            got = column.get((fields[0], fields[1]))
            out.append(tag + fields[0] + "|" + (got if got else fields[1] + " (missing)"))
    out += [keys[t] for t in created if t in keys]
    for t in created:
        out += indexes.get(t, [])
    return out


def comparable(lines):
    """Tables, columns and added columns in their order; keys and indexes sorted after them."""
    body = [l for l in lines if l[0] not in "KI"]
    return body + sorted(l for l in lines if l[0] in "KI")
