#pragma once
// An HTTP/1.x server: each connection is a stackful coroutine on one of a few
// event loops (one thread each), and its handlers run in that coroutine.
// Handlers read as plain synchronous code, but must not block the thread:
// waits on sockets go through platform::WaitFd and CPU-heavy work through
// platform::RunBlocking (a bounded pool), both of which suspend only the
// coroutine. A watchdog logs handlers that hold a loop anyway. Graceful
// shutdown stops listening, closes idle connections and waits for the
// requests in progress.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/http/handler.hpp"

namespace platform::http {

// Serve's result once Shutdown has begun.
extern const ErrorKind ErrServerClosed;  // "http: Server closed"
// Shutdown's result when requests are still running at its deadline.
extern const ErrorKind ErrShutdownDeadline;  // "context deadline exceeded"

struct ServerConfig {
    std::string host;   // "" listens on all interfaces (IPv6 and IPv4)
    uint16_t port = 0;  // 0 picks a free port (see Server::Port)
    Handler handler;
    // Timeouts of zero mean none (an idle_timeout of zero: read_timeout).
    // From the first byte of a request to the end of its body.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
    // From the end of the request to the end of the response.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    // Between requests on a kept-alive connection.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    // Receives one line per complaint (each ending in "\n"); stderr when empty.
    std::function<void(std::string_view)> error_log;
    // 0: one per core the process may run on, each loop bound to its core.
    unsigned io_threads = 0;
    // RunBlocking's pool for computing; 0: one per core the process may run
    // on. Blocking waits (BlockingKind::kWait) have a pool of their own.
    unsigned blocking_threads = 0;
    // The watchdog reports a handler that holds its loop this long, to
    // stall_log (a warning, not an error; error_log when empty).
    std::chrono::milliseconds block_warning{50};
    std::function<void(std::string_view)> stall_log;
    size_t max_header_bytes = size_t{1} << 20;
    size_t max_body_bytes = size_t{8} << 20;
};

class Server {
  public:
    struct Stats {
        size_t open_connections = 0;     // tracked ones (hijacked connections leave)
        size_t refused_connections = 0;  // closed unserved (no stack could be had)
        size_t active_requests = 0;
        size_t worker_threads = 0;  // of the blocking pool
    };

    explicit Server(ServerConfig config);
    // Shuts down unless Shutdown was called (running handlers that did not
    // hijack their connection get 5 s), then closes the connections still
    // open, fails their waits and gives them 2 s more, and stops the I/O
    // threads; coroutines still suspended then are destroyed.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; an error when the address is taken.
    Status Listen();
    // The bound port (after Listen).
    [[nodiscard]] uint16_t Port() const;
    // Listens unless Listen was called, runs the I/O threads and blocks until
    // Shutdown begins (ErrServerClosed) or listening fails.
    Status Serve();
    // Callable from any thread: stops listening, closes idle connections and
    // waits until every other connection has finished its response, or until
    // `deadline` (ErrShutdownDeadline). At the deadline the handlers still
    // running have their outside waits (WaitFd, Parking) fail with ECANCELED
    // from then on, so that they answer and end soon.
    Status Shutdown(std::chrono::steady_clock::time_point deadline);
    [[nodiscard]] Stats stats() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
