// The TDS front end of the test server: accepts connections on 127.0.0.1, speaks TDS 7.0 to
// 7.4 with each client and hands batches, RPC calls and transaction requests to a backend
// connection (the T-SQL engine in the server, a fake in the codec tests).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine.h"
#include "faults.h"
#include "tls.h"
#include "trace.h"
#include "wire.h"

namespace tds {

// What the front end needs from the engine.
class Backend {
public:
    virtual ~Backend() = default;
    struct LoginOutcome {
        std::unique_ptr<tsql::Connection> connection;
        std::optional<tsql::Message> error;
    };
    virtual LoginOutcome login(const tsql::LoginRequest& request) = 0;
    virtual std::string server_name() const = 0;
};

// What every connection of a server is held to.
struct SessionPolicy {
    EncryptionMode encryption = EncryptionMode::Off;
    const TlsContext* tls = nullptr;  // nullptr: the server answers ENCRYPT_NOT_SUP
    // A connection that has not logged in by then is closed.
    std::chrono::milliseconds login_timeout{30000};
    // Set for a connection over the cap: it is answered up to its LOGIN7, which gets error
    // 17809, and closed.
    bool refuse_login = false;
    std::size_t max_connections = 0;          // named in that error
    MessageBudget* message_budget = nullptr;  // shared by the server's connections
};

struct ServerOptions {
    std::uint16_t port = 0;  // 0: a free port
    std::string trace_path;  // empty: no trace
    EncryptionMode encryption = EncryptionMode::Off;
    std::shared_ptr<const TlsContext> tls;  // the certificate; nullptr: no TLS
    std::chrono::milliseconds login_timeout{30000};
    // Connections served at once; the next ones are refused with error 17809 (a few at a time,
    // each within a short login timeout; beyond those they are closed at once).
    std::size_t max_connections = 256;
    // What the unfinished request messages of all connections may hold together beyond their
    // first MiB each (see MessageBudget); a request it cannot hold is answered with error 701.
    std::size_t message_memory = std::size_t{256} << 20;
};

class Server {
public:
    Server(Backend& backend, ServerOptions options);
    ~Server();  // stops and joins every connection thread
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on 127.0.0.1; false with a reason on failure.
    bool listen(std::string& error);
    std::uint16_t port() const { return port_; }
    // Accepts and serves until stop(); each connection runs on its own thread.
    void run();
    // Thread-safe and async-signal-safe: wakes run() and makes it return.
    void stop();

    Faults& faults() { return faults_; }

private:
    struct Worker {
        std::thread thread;
        int fd = -1;
        bool refusing = false;
        std::atomic<bool> finished{false};
    };
    void reap(bool all);
    void serve(int fd);

    Backend& backend_;
    ServerOptions options_;
    SessionPolicy policy_;
    SessionPolicy refusing_policy_;
    MessageBudget message_budget_;
    Faults faults_;
    Trace trace_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex workers_mutex_;
    std::list<Worker> workers_;
    std::atomic<std::int64_t> next_connection_{1};
};

}  // namespace tds
