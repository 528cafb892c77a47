// tds_testserver: the T-SQL test server that stands in for SQL Server in tests and demos.
//   tds_testserver --port N [--init FILE.sql]... [--sa-password PW | --sa-password-file FILE]
//                  [--drop-after N] [--drop-on TEXT] [--delay-ms N] [--trace FILE]
//                  [--run-selects-only] [--lock-timeout-ms N] [--encryption off|on|required]
//                  [--certificate FILE --private-key FILE] [--login-timeout-ms N] [--max-connections N]
//                  [--product-version V] [--edition E] [--message-memory-mb N] [--data-dir DIR]
//                  [--backup-disk-space BYTES] [--volume-free-space BYTES]
// --product-version (10.50.6000.34 by default, 13.0.4001 for 2016 SP1 ...) and --edition
// ("Developer Edition" by default, "Express Edition", "Standard Edition", "Enterprise Edition")
// are the product the server announces and whose features it allows;
// --data-dir is the directory that stands in for the instance's data and backup folders (BACKUP
// and RESTORE reach only files under it; a temporary directory when not given);
// --backup-disk-space is a fault: backup files beyond that many bytes fail as on a full disk.
// --volume-free-space is the free space sys.dm_os_volume_stats tells for the data directory's
// volume (the real disk's when not given).
// --run-selects-only is for benchmarks: a statement text (batch or RPC) that does not begin with
// SELECT is answered as done without being run, so that a client's requests can be timed apart
// from the server's work.
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "edition.h"
#include "engine.h"
#include "server.h"
#include "value.h"

namespace {

// A connection that runs only the batches beginning with SELECT (--run-selects-only).
class SelectsOnlyConnection final : public tsql::Connection {
public:
    explicit SelectsOnlyConnection(std::unique_ptr<tsql::Connection> inner) : inner_(std::move(inner)) {}
    void execute_batch(std::string_view sql, tsql::Sink& sink,
                       const std::vector<tsql::Param>& params) override {
        std::size_t i = sql.find_first_not_of(" \t\r\n");
        std::string_view word = i == std::string_view::npos ? std::string_view() : sql.substr(i, 6);
        if (tsql::iequals(word, "select"))
            inner_->execute_batch(sql, sink, params);
        else
            sink.done(tsql::Done{});
    }
    void begin_transaction(tsql::Sink& sink) override { inner_->begin_transaction(sink); }
    void commit_transaction(tsql::Sink& sink) override { inner_->commit_transaction(sink); }
    void rollback_transaction(tsql::Sink& sink) override { inner_->rollback_transaction(sink); }
    std::string current_database() const override { return inner_->current_database(); }
    int trancount() const override { return inner_->trancount(); }
    std::uint64_t transaction_descriptor() const override { return inner_->transaction_descriptor(); }
    std::string user() const override { return inner_->user(); }
    bool ended() const override { return inner_->ended(); }
    int spid() const override { return inner_->spid(); }
    std::optional<tsql::Value> batch_variable(std::string_view name) const override {
        return inner_->batch_variable(name);
    }

private:
    std::unique_ptr<tsql::Connection> inner_;
};

class EngineBackend final : public tds::Backend {
public:
    EngineBackend(tsql::Engine& engine, bool selects_only) : engine_(engine), selects_only_(selects_only) {}
    LoginOutcome login(const tsql::LoginRequest& request) override {
        auto r = engine_.login(request);
        if (selects_only_ && r.connection)
            r.connection = std::make_unique<SelectsOnlyConnection>(std::move(r.connection));
        return {std::move(r.connection), std::move(r.error)};
    }
    std::string server_name() const override { return engine_.options().server_name; }

private:
    tsql::Engine& engine_;
    bool selects_only_;
};

int usage(const std::string& why) {
    std::cerr
        << "tds_testserver: " << why << "\n"
        << "usage: tds_testserver --port N [--init FILE.sql]... [--sa-password PW | --sa-password-file "
           "FILE]\n"
           "                      [--drop-after N] [--drop-on TEXT] [--delay-ms N] [--trace FILE]\n"
           "                      [--run-selects-only] [--lock-timeout-ms N] [--encryption off|on|required]\n"
           "                      [--certificate FILE --private-key FILE] [--login-timeout-ms N]\n"
           "                      [--max-connections N] [--product-version V] [--edition E]\n"
           "                      [--message-memory-mb N] [--data-dir DIR] [--backup-disk-space BYTES]\n"
           "                      [--volume-free-space BYTES]\n";
    return 2;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

bool parse_count(const std::string& s, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && errno == 0 && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    long long port = -1;
    std::vector<std::string> inits;
    std::optional<std::string> password;
    std::optional<long long> drop_after, delay_ms;
    std::optional<std::string> drop_on;
    std::string trace;
    bool selects_only = false;
    std::optional<long long> lock_timeout_ms;
    tds::EncryptionMode encryption = tds::EncryptionMode::Off;
    std::string certificate_file, key_file;
    long long login_timeout_ms = 30000, max_connections = 256, message_memory_mb = 256;
    tsql::EngineOptions options;
    std::string data_dir;
    std::optional<long long> backup_disk_space, volume_free_space;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        long long n = 0;
        if (a == "--port" && value(v) && parse_count(v, n) && n <= 65535)
            port = n;
        else if (a == "--init" && value(v))
            inits.push_back(v);
        else if (a == "--sa-password" && value(v))
            password = v;
        else if (a == "--sa-password-file" && value(v)) {
            std::string pw;
            if (!read_file(v, pw)) return usage("cannot read the password file " + v);
            while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
            password = pw;
        } else if (a == "--drop-after" && value(v) && parse_count(v, n))
            drop_after = n;
        else if (a == "--drop-on" && value(v) && !v.empty())
            drop_on = v;
        else if (a == "--delay-ms" && value(v) && parse_count(v, n) && n <= 600000)
            delay_ms = n;
        else if (a == "--trace" && value(v))
            trace = v;
        else if (a == "--run-selects-only")
            selects_only = true;
        else if (a == "--lock-timeout-ms" && value(v) && parse_count(v, n) && n <= 600000)
            lock_timeout_ms = n;
        else if (a == "--encryption" && value(v) && (v == "off" || v == "on" || v == "required"))
            encryption = v == "off"  ? tds::EncryptionMode::Off
                         : v == "on" ? tds::EncryptionMode::On
                                     : tds::EncryptionMode::Required;
        else if (a == "--certificate" && value(v))
            certificate_file = v;
        else if (a == "--private-key" && value(v))
            key_file = v;
        else if (a == "--login-timeout-ms" && value(v) && parse_count(v, n) && n >= 1 && n <= 3600000)
            login_timeout_ms = n;
        else if (a == "--max-connections" && value(v) && parse_count(v, n) && n >= 1 && n <= 32767)
            max_connections = n;
        else if (a == "--product-version" && value(v) && tsql::ProductVersion::parse(v))
            options.product_version = v;
        else if (a == "--edition" && value(v) && tsql::parse_edition(v))
            options.edition = v;
        else if (a == "--message-memory-mb" && value(v) && parse_count(v, n) && n <= 65536)
            message_memory_mb = n;
        else if (a == "--data-dir" && value(v) && !v.empty())
            data_dir = v;
        else if (a == "--backup-disk-space" && value(v) && parse_count(v, n))
            backup_disk_space = n;
        else if (a == "--volume-free-space" && value(v) && parse_count(v, n))
            volume_free_space = n;
        else
            return usage("bad or incomplete option " + a);
    }
    if (port < 0) return usage("--port is required");
    if (certificate_file.empty() != key_file.empty())
        return usage("--certificate and --private-key go together");

    // The certificate: the given one, else one made for this run, self-signed, as SQL Server
    // makes one at start when none is configured.
    tds::PemCredentials credentials;
    std::string tls_error;
    if (!certificate_file.empty()) {
        if (!read_file(certificate_file, credentials.certificate))
            return usage("cannot read " + certificate_file);
        if (!read_file(key_file, credentials.private_key)) return usage("cannot read " + key_file);
    } else if (auto made = tds::issue_certificate("127.0.0.1", nullptr, false, tls_error)) {
        credentials = std::move(*made);
    } else {
        std::cerr << "tds_testserver: " << tls_error << "\n";
        return 1;
    }
    std::shared_ptr<const tds::TlsContext> tls = tds::TlsContext::create(credentials, tls_error);
    explicit_bzero(credentials.private_key.data(), credentials.private_key.size());
    if (!tls) {
        std::cerr << "tds_testserver: " << tls_error << "\n";
        return 1;
    }

    // SIGINT and SIGTERM are taken by sigwait on the main thread only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    options.sa_password = password;
    if (lock_timeout_ms) options.lock_timeout_ms = static_cast<int>(*lock_timeout_ms);
    options.data_dir = data_dir;
    if (backup_disk_space) options.backup_disk_space = static_cast<std::uint64_t>(*backup_disk_space);
    if (volume_free_space) options.volume_free_space = static_cast<std::uint64_t>(*volume_free_space);
    tsql::Engine engine(options);
    for (const auto& f : inits) {
        std::string script, error;
        if (!read_file(f, script)) {
            std::cerr << "tds_testserver: cannot read init file " << f << "\n";
            return 1;
        }
        if (!engine.run_script(script, error)) {
            std::cerr << "tds_testserver: init file " << f << " failed: " << error << "\n";
            return 1;
        }
    }

    EngineBackend backend(engine, selects_only);
    tds::ServerOptions server_options;
    server_options.port = static_cast<std::uint16_t>(port);
    server_options.trace_path = trace;
    server_options.encryption = encryption;
    server_options.tls = tls;
    server_options.login_timeout = std::chrono::milliseconds(login_timeout_ms);
    server_options.max_connections = static_cast<std::size_t>(max_connections);
    server_options.message_memory = static_cast<std::size_t>(message_memory_mb) << 20;
    tds::Server server(backend, server_options);
    if (drop_after) server.faults().set_drop_after(*drop_after);
    if (drop_on) server.faults().set_drop_on(*drop_on);
    if (delay_ms) server.faults().set_delay_ms(static_cast<int>(*delay_ms));
    std::string error;
    if (!server.listen(error)) {
        std::cerr << "tds_testserver: " << error << "\n";
        return 1;
    }
    std::thread serving([&] { server.run(); });
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    serving.join();
    return 0;
}
