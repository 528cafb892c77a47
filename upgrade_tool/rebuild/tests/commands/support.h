// What the tests and benchmarks of the builder, the applier and the rebuild share: temporary
// directories, files, the registry file, and a test server with a connected Session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/odbc_session.h"
#include "host/test_host.h"
#include "temp_dir.h"
#include "test_server.h"

namespace rebuild_test {

namespace fs = std::filesystem;
using schemalift::Text;

// The window's default message-box title.
Text appname();

using testing_support::TempDir;

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// Replaces the registry values of the suite's key (the file the system host reads, in the
// directory that main() put into XDG_CONFIG_DIRS before any thread started).
void set_registry(const std::vector<std::pair<std::string, std::string>>& values);

// Where a Database connects.
struct Login {
    std::vector<std::string> init_files;  // empty: one empty database "suite"
    std::string database = "suite";
    std::string user = "sa";  // "sa": the server's administrator password
    std::string password;
    bool trace = true;  // the server records every request
};

// The suite's own database and login as the fixtures set them up.
Login suite_fixture_login();

// A test server and a Session connected to it (interface "MSS Microsoft SQL Server",
// auto_commit on). Every request the server receives goes to its trace.
class Database {
public:
    explicit Database(Login login = {});
    ~Database();
    bool ok() const;
    std::string error() const;

    schemalift::OdbcSession session;

    // The first column of the first row of a select on a second connection (empty for NULL, no
    // row or an error); its requests are left out of received().
    Text scalar(const std::string& sql);

    // The statement texts (GBK) that the session's connection sent since the last call, in
    // order; the first call also skips what the connection sent while it was set up. Unless
    // all is true, the session's own statements (its options, commit and @@TRANCOUNT look,
    // see session.h and rebuild.h) are left out.
    std::vector<Text> received(bool all = false);

    const testing_support::TestServer& server() const { return *server_; }

private:
    void connect(schemalift::OdbcSession& s) const;

    Login login_;
    TempDir dir_;
    fs::path trace_;
    std::unique_ptr<testing_support::TestServer> server_;
    std::unique_ptr<schemalift::OdbcSession> lookup_;
    std::string session_conn_;
    std::size_t trace_lines_seen_ = 0;
};

}  // namespace rebuild_test
