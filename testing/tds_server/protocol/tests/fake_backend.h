// A stand-in for the T-SQL engine in the front end's tests: a handful of fixed batches with
// known results, so that every column type, message and transaction token can be checked
// through real clients.
#pragma once

#include <atomic>
#include <string>

#include "server.h"

namespace tds_test {

inline constexpr const char* kSaPassword = "Fake-Sa-1";

// Batches the fake connection understands (compared without letter case):
//   select 1                     one int column, value 1
//   select types                 one column of every type: a row of values, a row of NULLs
//   select rows N                N rows (int, varchar with Chinese text)
//   select * from nosuch         error 208, class 16
//   print hello                  INFO "hello"
//   insert                       no result, row count 1
//   set ...                      no result (the options clients send after login)
//   use NAME                     database change (ENVCHANGE and message 5701)
//   begin tran / commit / rollback, select @@trancount
//   anything else                one nvarchar(max) column holding the batch text; with parameters,
//                                one column per parameter (named as the parameter) holding its value
class FakeBackend final : public tds::Backend {
public:
    LoginOutcome login(const tsql::LoginRequest& request) override;
    std::string server_name() const override { return "FAKESRV"; }
    std::atomic<int> open_connections{0};
};

}  // namespace tds_test

#include <thread>

namespace tds_test {

// The front end over the fake backend, serving on a free port in this process.
class InProcessServer {
public:
    explicit InProcessServer(std::string trace_path = {})
        : InProcessServer(tds::ServerOptions{0, std::move(trace_path)}) {}
    explicit InProcessServer(tds::ServerOptions options) : server_(backend_, std::move(options)) {
        std::string error;
        if (server_.listen(error))
            thread_ = std::thread([this] { server_.run(); });
        else
            error_ = error;
    }
    ~InProcessServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return server_.port(); }
    const std::string& error() const { return error_; }
    FakeBackend& backend() { return backend_; }

    std::string odbc(const std::string& charset = "UTF-8", const std::string& user = "sa",
                     const std::string& password = kSaPassword, const std::string& extra = {}) const {
        return "Driver=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(port()) +
               ";TDS_Version=7.4;ClientCharset=" + charset + ";UID=" + user + ";PWD={" + password + "};" +
               extra;
    }

private:
    FakeBackend backend_;
    tds::Server server_;
    std::thread thread_;
    std::string error_;
};

// A temporary directory removed with its files at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read_text_file(const std::string& path);

}  // namespace tds_test
