// Connects to the suite's database and then waits, so that a test can read this process's
// memory while the connection is open. Stdout: "connected", or "failed: " and the boxes.
// Stdin: the process ends when it closes.
//
//   password_probe          connects as the window does: the tool's settings file, the registry
//                           file, wf_connect_db
//   password_probe --bare   connects with the fewest copies a client of the ODBC driver can make:
//                           the settings file read into one buffer, the connection string built
//                           in one UTF-16 buffer, both wiped once SQLDriverConnectW returns. What
//                           is left in this process is the driver's (and the driver manager's).
#include <fcntl.h>
#include <unistd.h>

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/config_dirs.h"
#include "host/odbc_session.h"
#include "host/test_host.h"
#include "host/tool_settings.h"
#include "w_schemalift.h"

namespace {

using namespace schemalift;

void wait_for_stdin_to_close() {
    char c;
    while (::read(0, &c, 1) > 0) {}
}

int window_connect() {
    ToolSettings tool = load_tool_settings();
    TestHost host;
    OdbcSession session(tool.odbc_driver);
    WSchemalift w(host, session, tool, false);
    w.open();
    host.run_posted();
    if (host.boxes.empty()) {
        std::puts("connected");
    } else {
        std::printf("failed:");
        for (const auto& b : host.boxes) std::printf(" %s", text::to_utf8(b.text).c_str());
        std::puts("");
    }
    std::fflush(stdout);
    wait_for_stdin_to_close();
    return 0;
}

int bare_connect(const char* server, const char* port, const char* database) {
    // log_pass=... is the settings file's only line.
    char file[256] = {};
    const std::string path = config_dirs().front() + "/" + std::string(kToolSettingsFile);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? ::read(fd, file, sizeof file - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (n <= 0) return 1;
    std::string_view pass(file, static_cast<std::size_t>(n));
    pass.remove_prefix(pass.find('=') + 1);
    pass = pass.substr(0, pass.find_first_of("\r\n"));

    SQLHENV env = SQL_NULL_HANDLE;
    SQLHDBC dbc = SQL_NULL_HANDLE;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLWCHAR wide[1024] = {};
    std::size_t at = 0;
    auto put = [&](std::string_view s) {
        for (char c : s) wide[at++] = static_cast<SQLWCHAR>(static_cast<unsigned char>(c));
    };
    put("Driver={FreeTDS};Server={");
    put(server);
    put("};Port={");
    put(port);
    put("};TDS_Version=7.4;ClientCharset=GBK;Database={");
    put(database);
    put("};UID={qzposv9};PWD={");
    put(pass);
    put("};");
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, wide, static_cast<SQLSMALLINT>(at), nullptr, 0,
                                           nullptr, SQL_DRIVER_NOPROMPT);
    explicit_bzero(wide, sizeof wide);
    explicit_bzero(file, sizeof file);
    std::puts(SQL_SUCCEEDED(rc) ? "connected" : "failed");
    std::fflush(stdout);
    wait_for_stdin_to_close();
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--bare") return bare_connect(argv[2], argv[3], argv[4]);
    return window_connect();
}
