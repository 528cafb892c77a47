"""A small ODBC client (unixODBC through ctypes) for scripts and end-to-end tests: runs a
query and returns its rows as text, so that no password has to travel on a command line."""
import ctypes
import ctypes.util

_odbc = ctypes.CDLL(ctypes.util.find_library("odbc") or "libodbc.so.2")

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3 = 200, 3
SQL_DRIVER_NOPROMPT, SQL_NTS = 0, -3
SQL_C_CHAR, SQL_NULL_DATA, SQL_NO_DATA = 1, -1, 100

_h = ctypes.c_void_p
_odbc.SQLAllocHandle.argtypes = [ctypes.c_short, _h, ctypes.POINTER(_h)]
_odbc.SQLSetEnvAttr.argtypes = [_h, ctypes.c_int, _h, ctypes.c_int]
_odbc.SQLDriverConnect.argtypes = [_h, _h, ctypes.c_char_p, ctypes.c_short, ctypes.c_char_p,
                                   ctypes.c_short, ctypes.POINTER(ctypes.c_short), ctypes.c_ushort]
_odbc.SQLExecDirect.argtypes = [_h, ctypes.c_char_p, ctypes.c_int]
_odbc.SQLNumResultCols.argtypes = [_h, ctypes.POINTER(ctypes.c_short)]
_odbc.SQLFetch.argtypes = [_h]
_odbc.SQLGetData.argtypes = [_h, ctypes.c_ushort, ctypes.c_short, ctypes.c_void_p, ctypes.c_long,
                             ctypes.POINTER(ctypes.c_long)]
_odbc.SQLMoreResults.argtypes = [_h]
_odbc.SQLGetDiagRec.argtypes = [ctypes.c_short, _h, ctypes.c_short, ctypes.c_char_p,
                                ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_short,
                                ctypes.POINTER(ctypes.c_short)]
_odbc.SQLFreeHandle.argtypes = [ctypes.c_short, _h]
_odbc.SQLDisconnect.argtypes = [_h]


def _ok(rc):
    return rc in (0, 1)


def _diag(kind, handle):
    state = ctypes.create_string_buffer(6)
    native = ctypes.c_int()
    msg = ctypes.create_string_buffer(2048)
    n = ctypes.c_short()
    if _ok(_odbc.SQLGetDiagRec(kind, handle, 1, state, ctypes.byref(native), msg, 2048, ctypes.byref(n))):
        return msg.value.decode("utf-8", "replace")
    return "ODBC error"


class Connection:
    def __init__(self, port, user, password, database=""):
        self.env, self.dbc = _h(), _h()
        _odbc.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.env))
        _odbc.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, _h(SQL_OV_ODBC3), 0)
        _odbc.SQLAllocHandle(SQL_HANDLE_DBC, self.env, ctypes.byref(self.dbc))
        conn = (f"Driver=FreeTDS;Server=127.0.0.1;Port={port};TDS_Version=7.4;ClientCharset=UTF-8;"
                f"UID={user};PWD={{{password.replace('}', '}}')}}};")
        if database:
            conn += f"Database={database};"
        rc = _odbc.SQLDriverConnect(self.dbc, None, conn.encode(), SQL_NTS, None, 0, None, SQL_DRIVER_NOPROMPT)
        if not _ok(rc):
            raise RuntimeError(_diag(SQL_HANDLE_DBC, self.dbc))

    def query(self, sql):
        """Rows of the first result set, each a list of str or None."""
        st = _h()
        _odbc.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, ctypes.byref(st))
        try:
            rc = _odbc.SQLExecDirect(st, sql.encode("utf-8"), SQL_NTS)
            if not _ok(rc) and rc != SQL_NO_DATA:
                raise RuntimeError(_diag(SQL_HANDLE_STMT, st))
            cols = ctypes.c_short()
            _odbc.SQLNumResultCols(st, ctypes.byref(cols))
            rows = []
            while cols.value and _ok(_odbc.SQLFetch(st)):
                row = []
                for c in range(1, cols.value + 1):
                    buf = ctypes.create_string_buffer(65536)
                    ind = ctypes.c_long()
                    _odbc.SQLGetData(st, c, SQL_C_CHAR, buf, 65536, ctypes.byref(ind))
                    row.append(None if ind.value == SQL_NULL_DATA else buf.value.decode("utf-8", "replace"))
                rows.append(row)
            while _ok(_odbc.SQLMoreResults(st)):
                pass
            return rows
        finally:
            _odbc.SQLFreeHandle(SQL_HANDLE_STMT, st)

    def close(self):
        _odbc.SQLDisconnect(self.dbc)
        _odbc.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
        _odbc.SQLFreeHandle(SQL_HANDLE_ENV, self.env)
