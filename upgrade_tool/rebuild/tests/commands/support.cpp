#include "support.h"

#include "request_trace.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <stdexcept>

namespace rebuild_test {

Text appname() { return schemalift::gbk(u8"云杉管理软件V10"); }

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void set_registry(const std::vector<std::pair<std::string, std::string>>& values) {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (dirs == nullptr) throw std::runtime_error("XDG_CONFIG_DIRS is not set");
    std::string ini = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\qzposv9]\n";
    for (const auto& [name, value] : values) ini += name + "=" + value + "\n";
    write_file(fs::path(dirs) / "qzposv9" / "registry.ini", ini);
}

}  // namespace rebuild_test

namespace rebuild_test {

using testing_support::trace_field;
using testing_support::trace_lines;

Login suite_fixture_login() {
    Login l;
    l.init_files = {testing_support::fixtures_dir() + "/suite_pre_v10.sql"};
    l.database = "qzpos";
    l.user = "qzposv9";
    std::string pw = read_file(fs::path(testing_support::fixtures_dir()) / "qzposv9.password");
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    l.password = pw;
    return l;
}

Database::Database(Login login) : login_(std::move(login)), trace_(dir_.path() / "trace.jsonl") {
    testing_support::TestServerOptions options;
    if (login_.init_files.empty()) {
        write_file(dir_.path() / "init.sql", "CREATE DATABASE " + login_.database + "\nGO\n");
        options.init_files = {(dir_.path() / "init.sql").string()};
    } else {
        options.init_files = login_.init_files;
    }
    if (login_.user == "sa") login_.password = options.sa_password;
    if (login_.trace) options.extra_args = {"--trace", trace_.string()};
    server_ = std::make_unique<testing_support::TestServer>(options);
    if (!server_->ok()) return;
    connect(session);
    if (!login_.trace) return;
    // The first login in the trace is the session's.
    for (const auto& line : trace_lines(trace_)) {
        ++trace_lines_seen_;
        if (session_conn_.empty() && trace_field(line, "kind") == "login")
            session_conn_ = trace_field(line, "conn").value_or("");
    }
}

Database::~Database() = default;

void Database::connect(schemalift::OdbcSession& s) const {
    s.settings.dbms = Text(schemalift::kMssDbms);
    s.settings.database = login_.database;
    s.settings.server_name = server_->server_name();
    s.settings.log_id = login_.user;
    s.settings.log_pass = login_.password;
    s.settings.lock = "RU";
    s.set_auto_commit(true);
    s.connect();
}

bool Database::ok() const {
    return server_->ok() && session.connected() && (!login_.trace || !session_conn_.empty());
}

std::string Database::error() const {
    if (!server_->ok()) return server_->error();
    return schemalift::text::to_utf8(session.sql_err_text());
}

Text Database::scalar(const std::string& sql) {
    if (!lookup_) {
        lookup_ = std::make_unique<schemalift::OdbcSession>();
        connect(*lookup_);
    }
    schemalift::Target value;
    lookup_->execute_statement(schemalift::text::from_utf8(sql), {&value});
    return lookup_->sql_code() == 0 && value ? *value : Text();
}

namespace {

// The statements the session sends of its own accord, around the rebuild's and the applier's
// batches: its options, its commit and its look at @@TRANCOUNT.
bool is_session_request(const Text& text) {
    return text == schemalift::tool_session_options(true) ||
           text == schemalift::tool_session_options(false) || text == schemalift::kCommitOpenWork ||
           text == schemalift::kRollbackOpenWork || text == schemalift::kTransactionCountQuery;
}

}  // namespace

std::vector<Text> Database::received(bool all) {
    std::vector<Text> out;
    const auto lines = trace_lines(trace_);
    for (std::size_t n = trace_lines_seen_; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        if (trace_field(line, "conn") != session_conn_) continue;
        const auto kind = trace_field(line, "kind");
        if (kind == "batch") {
            Text text = schemalift::text::from_utf8(trace_field(line, "text").value_or(""));
            if (!all && is_session_request(text)) continue;
            out.push_back(std::move(text));
        } else if (kind == "rpc") {
            out.push_back("rpc " + trace_field(line, "proc").value_or(""));
        }
    }
    trace_lines_seen_ = lines.size();
    return out;
}

}  // namespace rebuild_test
