// What the tests of the builder, the applier and the rebuild share: temporary directories,
// files, the registry file, and a test server with a connected Session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/odbc_session.h"
#include "host/test_host.h"
#include "test_server.h"

namespace rebuild_test {

namespace fs = std::filesystem;
using schemalift::Text;

// The window's default message-box title.
Text appname();

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    // The directory as the tool writes it: with a trailing separator.
    Text tool_path() const { return path_.string() + "/"; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// Replaces the registry values of the suite's key (the file the system host reads, in the
// directory that main() put into XDG_CONFIG_DIRS before any thread started).
void set_registry(const std::vector<std::pair<std::string, std::string>>& values);

// A test server with one suite database "suite" and a Session connected to it as the
// administrator, with auto_commit on. Every request the server receives goes to its trace.
class Database {
public:
    explicit Database(std::vector<std::string> extra_init = {});
    bool ok() const { return server_->ok() && session.sql_code() == 0; }
    std::string error() const;

    schemalift::OdbcSession session;

    // A second connection for looking at the catalogue without touching the session's state.
    Text scalar(const std::string& sql);

    // The statement texts the server received since the last call (or the start), in order,
    // leaving out the connection's own set-up and the lookups of scalar().
    std::vector<std::string> received();

private:
    TempDir dir_;
    fs::path trace_;
    std::unique_ptr<testing_support::TestServer> server_;
    std::size_t trace_seen_ = 0;
};

}  // namespace rebuild_test
