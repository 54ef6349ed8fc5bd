#pragma once
// The server's shared state, seen by its parts: the listener, the event
// loops and their watchdog, and the sessions.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/http/server_stack.hpp"
#include "platform/http/worker_pool.hpp"

namespace platform::http {

class Session;

// An io_context whose services can be shut down early: that destroys the
// handlers still queued once its thread has stopped.
class IoContext : public boost::asio::io_context {
  public:
    IoContext() : boost::asio::io_context(1) {}  // one thread runs each
    void ShutdownServices() { shutdown(); }
};

// One event loop per I/O thread. A connection stays on the loop that accepted
// it and its coroutine (handler included) runs there, so loops share no locks
// and a connection needs no strand.
struct Loop {
    IoContext io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        boost::asio::make_work_guard(io)};
    std::thread thread;
    size_t index = 0;
    int cpu = -1;  // the core its thread is bound to, -1 for none
    // For the watchdog: when the handler running now on this loop was resumed
    // (steady clock, ns), 0 when none runs; `flagged` once it was reported.
    std::atomic<int64_t> busy_since{0};
    std::atomic<bool> flagged{false};
    // The flagged handler's own report, once it let go of the loop.
    std::mutex report_mu;
    std::string report;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    explicit Impl(ServerConfig c);

    // The acceptor's loop.
    IoContext& mainIo() { return loops.front()->io; }
    void logError(std::string_view line) const { config.error_log(line); }
    void logException(const std::exception_ptr& e) const;

    // Listener (server_listener.cpp).
    void startAccepting();
    void stopListening();  // on the main loop
    // A connection that could not be served (no stack for it): closed,
    // counted, and logged at most once a second. On the main loop.
    void refuseConnection(const char* why);
    // At the shutdown deadline: the outside waits of every session still open
    // fail, so that its handler ends soon; `close` closes the sockets too.
    void abortSessions(bool close);

    // Loops (server_loop.cpp). Starts the loop threads and the watchdog.
    Status startLoops();
    void stopLoops();
    void watchdog();
    // Asks the watchdog to return free memory to the system (after a large body).
    void trimMemory();

    // A session enters and leaves the tracked set (see Registration).
    void enroll(Session* s);
    void unregister(Session* s);

    ServerConfig config;
    std::vector<std::unique_ptr<Loop>> loops;
    size_t next_loop = 0;  // acceptor loop only
    StackCache stacks;
    WorkerPool blocking;                                         // RunBlocking's, to compute
    WorkerPool waiting{WorkerPool::Options{.keep_threads = 1}};  // RunBlocking's, to wait
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;      // on the main loop once serving
    uint16_t port = 0;

    std::atomic<bool> shutting{false};
    std::atomic<size_t> open{0};
    std::atomic<size_t> refused{0};
    size_t refused_unlogged = 0;  // main loop only, like the time below
    std::chrono::steady_clock::time_point refused_logged{};
    std::atomic<size_t> active{0};
    std::atomic<bool> trim_wanted{false};

    std::mutex sessions_mu;  // also guards the wait for open == 0
    std::condition_variable sessions_cv;
    std::unordered_set<Session*> sessions;

    // Serve's wait for the start of shutdown or a listening failure.
    std::mutex state_mu;
    std::condition_variable state_cv;
    bool serving = false;
    Error serve_error;

    // Set once the loops have stopped for good: a blocking job that ends
    // later drains its loop itself, which unwinds the coroutine it posted
    // there. Drains take drain_mu, one at a time.
    std::atomic<bool> loops_gone{false};
    std::mutex drain_mu;

    std::mutex watchdog_mu;
    std::condition_variable watchdog_cv;
    bool watchdog_stop = false;
    std::thread watchdog_thread;
};

// A session counted in `open` and listed in `sessions` from its construction
// until Release or its destruction, whichever comes first: the count stays
// exact whatever throws in between.
class Registration {
  public:
    Registration(Server::Impl& srv, Session* s) : srv_(&srv), session_(s) { srv.enroll(s); }
    ~Registration() { Release(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    [[nodiscard]] bool Held() const { return srv_ != nullptr; }
    void Release() {
        if (srv_ != nullptr) std::exchange(srv_, nullptr)->unregister(session_);
    }

  private:
    Server::Impl* srv_;
    Session* session_;
};

}  // namespace platform::http
