#pragma once
// One connection, served by a stackful coroutine on its loop: it reads a
// request, runs the handler in place and writes the answer, then waits for
// the next request. Whatever the handler waits for — the client reading the
// response, more of the request body, a database socket (platform::WaitFd),
// work on the blocking pool (platform::RunBlocking) — suspends the coroutine,
// never the loop's thread.
//
// Its code is split by what it does to the connection:
//   server_session.cpp          the request loop and the handler's run
//   server_session_read.cpp     the request body, as the handler reads it
//   server_session_write.cpp    sending the response (and refusals)
//   server_session_wait.cpp     the handler's outside waits and parkings
//   server_session_close.cpp    hand-over (upgrade), shutdown and closing
#include <boost/asio/spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/blocking.hpp"
#include "platform/base/fdwait.hpp"
#include "platform/http/request_parser.hpp"
#include "platform/http/server_impl.hpp"
#include "platform/http/server_writer.hpp"

namespace platform::http {

using Yield = boost::asio::basic_yield_context<boost::asio::io_context::executor_type>;

class Session final : public std::enable_shared_from_this<Session>,
                      public FdWaiter,
                      public BlockingExecutor,
                      public BodySource,
                      public ResponseTransport {
  public:
    using Clock = std::chrono::steady_clock;

    Session(std::shared_ptr<Server::Impl> srv, Loop& loop, boost::asio::ip::tcp::socket socket,
            std::string remote);

    // Starts the connection's coroutine on its loop.
    static void Start(const std::shared_ptr<Session>& self);
    // On its loop, from shutdown: closes the connection if it waits for a request.
    void CloseIfIdle();
    // On its loop, at the shutdown deadline: fails the handler's outside
    // waits, this one and every later one (ECANCELED); the handler can still
    // answer. Abort also closes the connection.
    void CancelWaits();
    void Abort();
    [[nodiscard]] Loop& loop() const { return loop_; }

    // For the handler, through the thread's current waiter and executor.
    FdReady Wait(int fd, short events, FdDeadline deadline) override;
    std::unique_ptr<Parking> NewParking() override;
    bool LetOthersRun() override;
    void Run(void (*job)(void*), void* arg, BlockingKind kind) override;
    bool Start(void (*job)(void*), void* arg) override;
    // The request body, read as the handler asks.
    Result<bool> ReadSome(std::string& out) override;
    // For the response writer.
    bool Send(std::span<const std::string_view> parts) override;
    std::unique_ptr<HijackedConnection> TakeOver() override;
    [[nodiscard]] bool CloseAfterResponse() const override;

  private:
    friend class Suspension;
    friend class LoopParking;

    static constexpr size_t kReadChunk = 16 * 1024;
    // A timeout of zero (or less) means none.
    static Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout);

    void serve(Yield& yield);
    // One request and its answer; false when the connection is done.
    bool serveOne(bool first);
    void runHandler();
    void refuse(int status);
    void lingeringClose();
    // Reads and drops the rest of the body; false when it is too large or broken.
    bool discardBody();
    // Suspends until `ready` runs for the first of the `count` waits that
    // `start` begins, each reporting through done(index, error), and all
    // have completed. Returns the index of the first.
    template <class Begin>
    size_t firstOf(size_t count, Begin&& start, boost::system::error_code& first_error);
    FdReady waitSocket(bool write, Clock::time_point deadline);
    // Around every suspension of the handler's code.
    void suspending();
    void resumed();
    void expireAt(Clock::time_point t);
    void closeSocket();

    std::shared_ptr<Server::Impl> srv_;  // first: released last
    Registration registration_;          // until closed or hijacked
    Loop& loop_;
    boost::beast::tcp_stream stream_;
    const int fd_;  // for direct sends
    boost::beast::flat_buffer buffer_;
    std::string remote_;
    Yield* yield_ = nullptr;
    Request req_;
    std::optional<RequestParser> parser_;
    ServerResponseWriter writer_{*this};

    bool idle_ = false;                  // waiting for the first byte of a request
    bool aborted_ = false;               // Abort was called
    bool unwound_ = false;               // the coroutine is being destroyed
    std::function<void()> cancel_wait_;  // ends the handler's wait in progress
    bool in_handler_ = false;            // the handler's code runs (waiter installed)
    bool expect_continue_ = false;
    bool body_failed_ = false;
    size_t body_read_ = 0;
    Clock::time_point read_deadline_;
    Clock::time_point write_deadline_;
    int64_t segment_start_ = 0;
};

// Around a suspension of the handler's coroutine: the thread's waiter and
// executor belong to whatever the loop runs next. A coroutine destroyed while
// suspended (its loop stopped at shutdown) unwinds through here on whichever
// thread destroys it: the thread's waiter then stays cleared rather than
// pointing at a session about to be freed.
class Suspension {
  public:
    explicit Suspension(Session& s) : s_(s), unwinding_(std::uncaught_exceptions()) {
        s_.suspending();
    }
    ~Suspension() {
        if (std::uncaught_exceptions() == unwinding_) {
            s_.resumed();
        } else {
            s_.unwound_ = true;  // it cannot be suspended again
        }
    }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;

  private:
    Session& s_;
    const int unwinding_;
};

}  // namespace platform::http
