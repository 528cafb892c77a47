// The TDS front end of the test server: accepts connections on 127.0.0.1, speaks TDS 7.0 to
// 7.4 with each client and hands batches, RPC calls and transaction requests to a backend
// connection (the T-SQL engine in the server, a fake in the codec tests).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine.h"
#include "faults.h"
#include "trace.h"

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

struct ServerOptions {
    std::uint16_t port = 0;  // 0: a free port
    std::string trace_path;  // empty: no trace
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
        std::atomic<bool> finished{false};
    };
    void reap(bool all);

    Backend& backend_;
    ServerOptions options_;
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
