#include "platform/http/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/http/hijack.hpp"
#include "platform/http/request_parser.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/status.hpp"
#include "platform/http/wire.hpp"
#include "platform/http/worker_pool.hpp"

namespace platform::http {

const ErrorKind ErrServerClosed{"http: Server closed"};
const ErrorKind ErrShutdownDeadline{"context deadline exceeded"};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

const ErrorKind kErrHijacked{"http: connection has been hijacked"};
const ErrorKind kErrBodyNotAllowed{
    "http: request method or response status code does not allow body"};
const ErrorKind kErrContentLength{"http: wrote more than the declared Content-Length"};
const ErrorKind kErrWriteFailed{"http: connection closed"};

// Above this many buffered body bytes the response starts streaming.
constexpr size_t kStreamThreshold = 64 * 1024;
constexpr size_t kSniffLen = 512;
constexpr size_t kReadChunk = 16 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string formatRemote(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    std::string out;
    if (addr.is_v6()) {
        out = "[" + addr.to_string() + "]";
    } else {
        out = addr.to_string();
    }
    out += ':';
    out += std::to_string(ep.port());
    return out;
}

// A timeout of zero (or less) means none.
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

class Session;

// A parked coroutine's completion handler, kept until the request's handler resumes it.
struct Resumer {
    virtual ~Resumer() = default;
    virtual void Resume() = 0;
};

template <class H>
struct ResumerOf final : Resumer {
    explicit ResumerOf(H h) : handler(std::move(h)) {}
    void Resume() override { std::move(handler)(); }
    H handler;
};

// An io_context whose services can be shut down early: that destroys the
// handlers still queued once the threads have stopped.
class IoContext : public asio::io_context {
  public:
    IoContext() : asio::io_context(1) {}  // one thread runs each
    void ShutdownServices() { shutdown(); }
};

struct Loop;

// Runs one loop until its context stops, or until the monitor hands the loop
// to another thread while this one is stuck in a handler.
struct LoopRunner final : WorkerPool::Job {
    void Run() override;
    Server::Impl* srv = nullptr;
    Loop* loop = nullptr;
};

// One event loop per I/O thread: connections stay on the loop that accepted
// them, so loops share no locks and a connection needs no strand.
//
// Handlers run on the loop's own thread, between Asio's completions, so
// that a quick answer costs no hand-over between threads. A handler that
// blocks would stall the loop, so a monitor watches `window`: when the same
// handler still runs at its next look, it takes the loop away from that
// thread and starts another on it; the old thread finishes its handler as a
// plain worker and then retires to the pool.
struct Loop {
    IoContext io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    // Odd while the owner runs a handler; whoever moves it on from an odd
    // value (the owner at the handler's end, or the monitor) decides who
    // owns the loop afterwards.
    std::atomic<uint64_t> window{0};
    // Handlers to run on this loop; touched only by its owner.
    std::deque<WorkerPool::Job*> ready;
    LoopRunner runner;
};

// The loop this thread owns, if any.
thread_local Loop* tl_owned = nullptr;
// The odd window value this thread opened, 0 when none is open.
thread_local uint64_t tl_window = 0;

// Closes the handler window the owner opened; false when the monitor took the
// loop meanwhile (the thread then owns no loop any more).
bool closeWindow(Loop& loop) {
    if (tl_window == 0) return tl_owned == &loop;
    uint64_t w = tl_window;
    tl_window = 0;
    if (loop.window.compare_exchange_strong(w, w + 1)) return true;
    tl_owned = nullptr;
    return false;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    explicit Impl(ServerConfig c) : config(std::move(c)) {
        if (!config.error_log) {
            config.error_log = [](std::string_view line) {
                std::fwrite(line.data(), 1, line.size(), stderr);
            };
        }
        unsigned n = config.io_threads != 0 ? config.io_threads
                                            : std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            auto loop = std::make_unique<Loop>();
            loop->runner.srv = this;
            loop->runner.loop = loop.get();
            loops.push_back(std::move(loop));
        }
    }

    // The acceptor's loop.
    IoContext& mainIo() { return loops.front()->io; }

    void logError(std::string_view line) const { config.error_log(line); }

    void logException(const std::exception_ptr& e) const;

    ServerConfig config;
    std::vector<std::unique_ptr<Loop>> loops;
    size_t next_loop = 0;  // acceptor loop only
    WorkerPool pool;
    std::optional<tcp::acceptor> acceptor;  // on the main loop once serving
    uint16_t port = 0;

    std::atomic<bool> shutting{false};
    std::atomic<size_t> open{0};
    std::atomic<size_t> active{0};

    std::mutex sessions_mu;
    std::unordered_set<Session*> sessions;

    // Serve's wait for the start of shutdown or a listening failure.
    std::mutex state_mu;
    std::condition_variable state_cv;
    bool serving = false;
    Error serve_error;

    // Loops whose current owner has not yet seen its context stop.
    std::mutex owners_mu;
    std::condition_variable owners_cv;
    size_t owners = 0;

    std::mutex monitor_mu;
    std::condition_variable monitor_cv;
    std::atomic<bool> monitor_parked{false};
    bool monitor_stop = false;  // with monitor_mu
    std::thread monitor_thread;

    asio::awaitable<void> acceptLoop();
    void stopListening();
    void runLoop(Loop& loop);
    // Runs one ready handler, with the window open around it.
    void runReady(Loop& loop);
    void monitor();
    void stopMonitor();
};

namespace {

// One connection: its coroutine reads requests on the connection's loop;
// each request's handler (Run) sends what the socket takes at once and hands
// any remainder back to the coroutine, so only the loop waits on the socket.
class Session final : public std::enable_shared_from_this<Session>,
                      public WorkerPool::Job,
                      public ResponseWriter {
  public:
    Session(std::shared_ptr<Server::Impl> srv, Loop& loop, tcp::socket socket, std::string remote)
        : srv_(std::move(srv)),
          loop_(loop),
          stream_(std::move(socket)),
          executor_(stream_.get_executor()),
          fd_(stream_.socket().native_handle()),
          remote_(std::move(remote)) {}

    // The connection's coroutine; it holds `self` for its whole life.
    static asio::awaitable<void> Serve(std::shared_ptr<Session> self);
    [[nodiscard]] const asio::any_io_executor& Executor() const { return executor_; }
    // On its loop, from shutdown: closes the connection if it waits for a request.
    void CloseIfIdle() {
        if (idle_) closeSocket();
    }

    // ResponseWriter, used by the handler on its own thread.
    Header& Headers() override { return header_; }
    void WriteHeader(int status) override;
    Result<size_t> Write(std::string_view bytes) override;
    bool Flush() override;
    std::unique_ptr<HijackedConnection> Hijack() override;

    void Run() override;

  private:
    // What the handler asks of the coroutine.
    enum class Ask { kNone, kWrite, kFinal, kHijack };

    asio::awaitable<void> serveOne(bool first);
    asio::awaitable<bool> answerHandler();
    asio::awaitable<void> writeAndClose(std::string answer);
    asio::awaitable<void> lingeringClose();
    asio::awaitable<void> waitHandler();
    asio::awaitable<error_code> writeOut();
    size_t sendNow(bool with_body);

    void beginResponse();
    // Handler side: hands head_ (and body_ when `with_body`) plus tail_ to the
    // coroutine and, unless final, waits until written.
    bool push(Ask ask, bool with_body);
    // Resumes the coroutine; `final`: the handler has finished with it.
    void wake(bool final);
    void commitHead(bool final);
    void finishResponse();
    void unregister();
    void expireAt(Clock::time_point t) {
        if (t == Clock::time_point::max()) {
            stream_.expires_never();
        } else {
            stream_.expires_at(t);
        }
    }
    void closeSocket() {
        error_code ec;
        stream_.socket().close(ec);
    }

    std::shared_ptr<Server::Impl> srv_;  // first: released last
    Loop& loop_;
    beast::tcp_stream stream_;
    const asio::any_io_executor executor_;
    const int fd_;  // for the handler's direct sends
    beast::flat_buffer buffer_;
    std::string remote_;
    std::optional<RequestParser> parser_;
    Request req_;
    bool idle_ = false;    // loop only: waiting for the first byte of a request
    bool tracked_ = true;  // loop only: counted in open and registered
    Clock::time_point write_deadline_;

    // Handover between handler and loop.
    std::mutex mu_;
    std::condition_variable cv_;
    std::unique_ptr<Resumer> waiter_;  // the parked coroutine
    bool signaled_ = false;
    Ask ask_ = Ask::kNone;
    bool ask_body_ = false;
    bool done_ = false;  // the coroutine finished the ask
    bool write_ok_ = true;
    size_t sent_ = 0;  // of the ask's bytes, sent by the handler
    std::unique_ptr<HijackedConnection> hijacked_conn_;

    // Response state, owned by the handler's thread while it runs.
    Header header_;
    std::string head_;  // status line and fields, or chunk framing
    std::string body_;  // buffered body bytes
    std::string tail_;  // chunk end
    int status_ = 0;
    bool committed_ = false;
    bool chunked_ = false;
    bool hijacked_ = false;
    bool failed_ = false;
    bool close_after_ = false;
    bool is_head_ = false;
    int64_t declared_length_ = -1;
    uint64_t written_ = 0;
};

asio::awaitable<void> Session::Serve(std::shared_ptr<Session> self) {
    error_code ec;
    self->stream_.socket().set_option(tcp::no_delay(true), ec);
    bool first = true;
    while (self->tracked_ && self->stream_.socket().is_open()) {
        co_await self->serveOne(first);
        first = false;
    }
    if (self->tracked_) self->unregister();
}

void Session::unregister() {
    tracked_ = false;
    {
        std::lock_guard lk(srv_->sessions_mu);
        srv_->sessions.erase(this);
    }
    srv_->open.fetch_sub(1);
}

asio::awaitable<void> Session::serveOne(bool first) {
    auto& cfg = srv_->config;
    // A new connection has read_timeout for its first request, waiting
    // included; a kept-alive one waits idle_timeout for the first byte of the
    // next and then has read_timeout from there.
    auto read_deadline = deadlineAfter(cfg.read_timeout);
    if (buffer_.size() == 0) {
        if (srv_->shutting.load()) {
            closeSocket();
            co_return;
        }
        idle_ = true;
        if (first) {
            expireAt(read_deadline);
        } else {
            expireAt(
                deadlineAfter(cfg.idle_timeout.count() > 0 ? cfg.idle_timeout : cfg.read_timeout));
        }
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
        idle_ = false;
        if (ec) {
            closeSocket();
            co_return;
        }
        buffer_.commit(n);
        if (!first) read_deadline = deadlineAfter(cfg.read_timeout);
    }
    expireAt(read_deadline);
    req_ = Request{};
    req_.remote_addr = remote_;
    parser_.emplace(req_, FramingLimits{cfg.max_header_bytes, cfg.max_body_bytes});
    parser_->eager(true);

    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kTuple);
    if (!ec && !parser_->is_done()) {
        auto expect = req_.header.Get("Expect");
        if (!expect.empty()) {
            if (!wire::EqualFold(expect, "100-continue")) {
                co_await writeAndClose(wire::PlainAnswer(417));
                co_return;
            }
            if (req_.version >= 11) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = co_await asio::async_write(
                    stream_, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
                if (wec) {
                    closeSocket();
                    co_return;
                }
            }
        }
        std::tie(ec, n) = co_await bhttp::async_read(stream_, buffer_, *parser_, kTuple);
    }
    if (ec) {
        auto data = buffer_.data();
        int status = parser_->Refusal(ec, {static_cast<const char*>(data.data()), data.size()});
        if (status != 0) {
            co_await writeAndClose(wire::PlainAnswer(status));
        } else {
            closeSocket();  // EOF, reset, timeout: nothing to answer
        }
        co_return;
    }
    parser_.reset();
    write_deadline_ = deadlineAfter(cfg.write_timeout);

    beginResponse();
    srv_->active.fetch_add(1);
    loop_.ready.push_back(this);  // run by the loop once this coroutine is parked
    bool keep = co_await answerHandler();
    if (!keep && tracked_) co_await lingeringClose();
}

// Serves the handler's asks until the handler has finished (or hijacked);
// true when the connection stays open for the next request.
asio::awaitable<bool> Session::answerHandler() {
    for (;;) {
        co_await waitHandler();
        Ask ask;
        {
            std::lock_guard lk(mu_);
            ask = ask_;
            ask_ = Ask::kNone;
        }
        if (ask == Ask::kHijack) {
            auto conn = std::make_unique<HijackedConnection>(
                HijackedConnection{srv_, stream_.release_socket(), {}});
            auto data = buffer_.data();
            conn->buffered.assign(static_cast<const char*>(data.data()), data.size());
            buffer_.consume(buffer_.size());
            unregister();
            srv_->active.fetch_sub(1);
            {
                std::lock_guard lk(mu_);
                hijacked_conn_ = std::move(conn);
                done_ = true;
            }
            cv_.notify_one();
            co_return false;
        }
        error_code ec;
        size_t total = head_.size() + (ask_body_ ? body_.size() : 0) + tail_.size();
        if (!write_ok_) {
            ec = asio::error::broken_pipe;
        } else if (sent_ < total) {
            ec = co_await writeOut();
        }
        if (ask == Ask::kFinal) {
            srv_->active.fetch_sub(1);
            co_return !ec && !close_after_ && !srv_->shutting.load();
        }
        {
            std::lock_guard lk(mu_);
            write_ok_ = !ec;
            done_ = true;
        }
        cv_.notify_one();
    }
}

size_t Session::sendNow(bool with_body) {
    std::array<iovec, 3> iov{};
    int n = 0;
    auto add = [&](const std::string& s) {
        if (!s.empty()) iov[n++] = {const_cast<char*>(s.data()), s.size()};
    };
    add(head_);
    if (with_body) add(body_);
    add(tail_);
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = static_cast<size_t>(n);
    for (;;) {
        auto r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) write_ok_ = false;
        return 0;
    }
}

asio::awaitable<error_code> Session::writeOut() {
    std::array<asio::const_buffer, 3> bufs{asio::buffer(head_),
                                           ask_body_ ? asio::buffer(body_) : asio::const_buffer{},
                                           asio::buffer(tail_)};
    for (size_t skip = sent_; auto& b : bufs) {  // what the handler sent already
        size_t k = std::min(skip, b.size());
        b += k;
        skip -= k;
    }
    if (Clock::now() >= write_deadline_) {
        closeSocket();
        co_return beast::error::timeout;
    }
    expireAt(write_deadline_);
    auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
    if (ec) closeSocket();
    co_return ec;
}

asio::awaitable<void> Session::waitHandler() {
    {
        std::lock_guard lk(mu_);
        if (signaled_) {
            signaled_ = false;
            co_return;
        }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            std::unique_lock lk(mu_);
            if (signaled_) {
                signaled_ = false;
                lk.unlock();
                asio::post(executor_, std::move(handler));
                return;
            }
            waiter_ = std::make_unique<ResumerOf<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
}

void Session::wake(bool final) {
    std::unique_lock lk(mu_);
    if (!waiter_) {
        signaled_ = true;
        return;
    }
    auto resumer = std::move(waiter_);
    lk.unlock();
    // A handler that still owns the loop, once it is done, can go on with the
    // coroutine right here; closing the window first keeps the monitor from
    // handing the loop to another thread meanwhile.
    if (final && tl_owned == &loop_ && closeWindow(loop_)) {
        resumer->Resume();
        return;
    }
    // The coroutine runs on the connection's loop, so resuming it from a
    // task posted there keeps every socket operation on that loop.
    asio::post(executor_, [r = std::move(resumer)] { r->Resume(); });
}

asio::awaitable<void> Session::writeAndClose(std::string answer) {
    expireAt(deadlineAfter(srv_->config.write_timeout));
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(answer), kTuple);
    if (ec) {
        closeSocket();
        co_return;
    }
    co_await lingeringClose();
}

// Half-closes and drains what the client still sends for a moment, so that
// closing with unread input does not reset the connection before the client
// has read the answer.
asio::awaitable<void> Session::lingeringClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream_.expires_after(std::chrono::milliseconds(500));
        buffer_.consume(buffer_.size());
        for (size_t drained = 0; drained < 256 * 1024;) {
            auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
            if (rec) break;
            drained += n;
        }
    }
    stream_.socket().close(ec);
}

void Session::beginResponse() {
    header_.Clear();
    head_.clear();
    body_.clear();
    tail_.clear();
    status_ = 0;
    committed_ = chunked_ = hijacked_ = failed_ = close_after_ = false;
    is_head_ = req_.method == "HEAD";
    declared_length_ = -1;
    written_ = 0;
    ask_ = Ask::kNone;
    done_ = false;
    write_ok_ = true;
    sent_ = 0;
    signaled_ = false;
    hijacked_conn_.reset();
    // The request's own wish about the connection.
    if (req_.version >= 11) {
        close_after_ = wire::HasToken(req_.header, "Connection", "close");
    } else {
        close_after_ = !wire::HasToken(req_.header, "Connection", "keep-alive");
    }
}

void Session::Run() {
    auto self = shared_from_this();
    try {
        srv_->config.handler(*this, req_);
    } catch (const std::exception& e) {
        srv_->logError("http: panic serving " + remote_ + ": " + e.what() + "\n");
        failed_ = true;
    } catch (...) {
        srv_->logError("http: panic serving " + remote_ + ": unknown exception\n");
        failed_ = true;
    }
    finishResponse();
}

bool Session::push(Ask ask, bool with_body) {
    // Send what the socket takes at once from here: the loop then only has
    // to pick up a remainder, and a flush needs no hand-over at all.
    sent_ = 0;
    size_t total = head_.size() + (with_body ? body_.size() : 0) + tail_.size();
    if (total > 0 && write_ok_) {
        if (Clock::now() >= write_deadline_) {
            write_ok_ = false;
        } else {
            sent_ = sendNow(with_body);
        }
    }
    if (ask == Ask::kWrite && (sent_ == total || !write_ok_)) return write_ok_;
    if (!write_ok_) close_after_ = true;
    {
        std::lock_guard lk(mu_);
        ask_ = ask;
        ask_body_ = with_body;
        done_ = false;
    }
    wake(ask == Ask::kFinal);
    if (ask == Ask::kFinal) return true;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return write_ok_;
}

void Session::WriteHeader(int status) {
    if (hijacked_ || committed_) return;
    if (status < 100 || status > 999) {
        throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    }
    if (status >= 100 && status < 200 && status != 101) {
        // Informational answers go out at once and leave the final one open.
        if (req_.version < 11 || failed_) return;
        head_.clear();
        wire::AppendStatusLine(head_, req_.version, status);
        for (const auto& [n, v] : header_.Fields()) {
            if (wire::ValidFieldName(n)) wire::AppendField(head_, n, v);
        }
        head_.append("\r\n");
        if (!push(Ask::kWrite, false)) failed_ = true;
        head_.clear();
        return;
    }
    if (status_ == 0) status_ = status;
}

Result<size_t> Session::Write(std::string_view bytes) {
    if (hijacked_) return Error(kErrHijacked);
    if (status_ == 0) status_ = 200;
    if (!wire::BodyAllowed(status_)) return Error(kErrBodyNotAllowed);
    if (failed_) return Error(kErrWriteFailed);
    if (!committed_ && declared_length_ < 0) {
        auto cl = header_.Get("Content-Length");
        if (!cl.empty()) {
            int64_t v = -1;
            auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
            if (ec == std::errc{} && p == cl.data() + cl.size() && v >= 0) declared_length_ = v;
        }
    }
    if (declared_length_ >= 0 &&
        written_ + bytes.size() > static_cast<uint64_t>(declared_length_)) {
        return Error(kErrContentLength);
    }
    written_ += bytes.size();
    if (is_head_ && committed_) return bytes.size();
    body_.append(bytes);
    if (body_.size() >= kStreamThreshold && !Flush()) return Error(kErrWriteFailed);
    return bytes.size();
}

bool Session::Flush() {
    if (hijacked_) return false;
    if (failed_) return true;
    if (status_ == 0) status_ = 200;
    bool was_committed = committed_;
    if (!committed_) commitHead(false);
    bool send_body = !is_head_ && wire::BodyAllowed(status_) && !body_.empty();
    if (chunked_ && send_body) {
        if (was_committed) head_.clear();
        wire::AppendHex(head_, body_.size());
        head_.append("\r\n");
        tail_ = "\r\n";
    }
    if (!head_.empty() || send_body) {
        if (!push(Ask::kWrite, send_body)) failed_ = true;
    }
    head_.clear();
    tail_.clear();
    body_.clear();
    return true;
}

void Session::commitHead(bool final) {
    committed_ = true;
    head_.clear();
    wire::AppendStatusLine(head_, req_.version, status_);
    bool allowed = wire::BodyAllowed(status_);
    bool have_type = false, have_date = false, have_length = false;
    for (const auto& [n, v] : header_.Fields()) {
        if (!wire::ValidFieldName(n)) continue;
        if (wire::EqualFold(n, "Transfer-Encoding")) continue;  // framing is ours
        if (wire::EqualFold(n, "Content-Length")) {
            if (!allowed || have_length) continue;
            have_length = true;
        }
        if (wire::EqualFold(n, "Content-Type")) have_type = true;
        if (wire::EqualFold(n, "Date")) have_date = true;
        if (wire::EqualFold(n, "Connection") && wire::HasToken(header_, "Connection", "close")) {
            close_after_ = true;
        }
        wire::AppendField(head_, n, v);
    }
    if (!have_date) wire::AppendField(head_, "Date", wire::Date());
    if (!have_type && allowed && !body_.empty()) {
        wire::AppendField(head_, "Content-Type",
                          DetectContentType(std::string_view(body_).substr(0, kSniffLen)));
    }
    if (have_length) {
        if (declared_length_ < 0) {
            auto cl = header_.Get("Content-Length");
            int64_t v = -1;
            auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
            if (ec == std::errc{} && p == cl.data() + cl.size() && v >= 0) declared_length_ = v;
        }
    } else if (allowed && final) {
        if (!is_head_ || written_ > 0) {
            head_.append("Content-Length: ");
            head_.append(std::to_string(written_));
            head_.append("\r\n");
        }
    } else if (allowed && !is_head_) {
        if (req_.version >= 11) {
            chunked_ = true;
            head_.append("Transfer-Encoding: chunked\r\n");
        } else {
            close_after_ = true;  // the end of the body is the end of the connection
        }
    }
    if (srv_->shutting.load()) close_after_ = true;
    if (close_after_) {
        if (req_.version >= 11 && !wire::HasToken(header_, "Connection", "close")) {
            head_.append("Connection: close\r\n");
        }
    } else if (req_.version < 11) {
        head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
}

void Session::finishResponse() {
    if (hijacked_) {
        wake(false);  // the coroutine has left; nothing waits for this
        return;
    }
    if (failed_) {
        close_after_ = true;
        head_.clear();
        tail_.clear();
        body_.clear();
        push(Ask::kFinal, false);
        return;
    }
    if (status_ == 0) status_ = 200;
    bool send_body = !is_head_ && wire::BodyAllowed(status_) && !body_.empty();
    if (!committed_) {
        commitHead(true);
    } else if (chunked_) {
        if (send_body) {
            wire::AppendHex(head_, body_.size());
            head_.append("\r\n");
        }
        tail_ = send_body ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    }
    if (declared_length_ >= 0 && written_ != static_cast<uint64_t>(declared_length_) && !is_head_) {
        close_after_ = true;  // the client cannot tell where this response ends
    }
    push(Ask::kFinal, send_body);
}

std::unique_ptr<HijackedConnection> Session::Hijack() {
    if (hijacked_ || failed_) return nullptr;
    if (committed_ && !body_.empty()) Flush();
    if (failed_) return nullptr;
    hijacked_ = true;
    head_.clear();
    tail_.clear();
    push(Ask::kHijack, false);
    std::lock_guard lk(mu_);
    return std::move(hijacked_conn_);
}

}  // namespace

void LoopRunner::Run() { srv->runLoop(*loop); }

void Server::Impl::runLoop(Loop& loop) {
    // Polls for a moment before blocking: the next request usually arrives
    // within microseconds, and catching it without sleeping saves a wake-up
    // and a context switch.
    constexpr auto kPollFor = std::chrono::microseconds(50);
    auto keep = shared_from_this();  // a replaced thread may outlive the server
    tl_owned = &loop;
    auto& io = loop.io;
    auto last_work = Clock::now();
    while (!io.stopped()) {
        if (!loop.ready.empty()) {
            runReady(loop);
            if (tl_owned != &loop) return;  // the loop has a new owner
            last_work = Clock::now();
            continue;
        }
        if (io.poll() > 0) {
            last_work = Clock::now();
            continue;
        }
        if (Clock::now() - last_work < kPollFor) continue;
        io.run_one();
        last_work = Clock::now();
    }
    tl_owned = nullptr;
    {
        std::lock_guard lk(owners_mu);
        --owners;
    }
    owners_cv.notify_all();
}

void Server::Impl::runReady(Loop& loop) {
    auto* job = loop.ready.front();
    loop.ready.pop_front();
    tl_window = loop.window.fetch_add(1) + 1;
    // The monitor parks when no handler runs; this one may block.
    if (monitor_parked.load()) {
        {
            std::lock_guard lk(monitor_mu);
            monitor_parked.store(false);
        }
        monitor_cv.notify_one();
    }
    job->Run();
    closeWindow(loop);
}

// Looks at every loop once per tick; a handler seen at two looks in a row has
// blocked its loop for at least a tick, and the loop moves to a new thread.
// Parks once no handler has run for a while.
void Server::Impl::monitor() {
    constexpr auto kTick = std::chrono::microseconds(100);
    constexpr int kIdleTicksBeforePark = 100;
    std::vector<uint64_t> seen(loops.size(), 0);
    int idle_ticks = 0;
    std::unique_lock lk(monitor_mu);
    while (!monitor_stop) {
        bool active = false;
        for (size_t i = 0; i < loops.size(); ++i) {
            auto& loop = *loops[i];
            uint64_t w = loop.window.load();
            if (w != seen[i]) active = true;
            if ((w & 1) != 0) {
                active = true;
                if (w == seen[i] && loop.window.compare_exchange_strong(w, w + 1)) {
                    pool.Submit(loop.runner);
                    w += 1;
                }
            }
            seen[i] = w;
        }
        idle_ticks = active ? 0 : idle_ticks + 1;
        if (idle_ticks < kIdleTicksBeforePark) {
            monitor_cv.wait_for(lk, kTick, [&] { return monitor_stop; });
            continue;
        }
        // Announce the park, then look again: a handler that began before it
        // saw the announcement shows in its window.
        monitor_parked.store(true);
        bool open = false;
        for (auto& loop : loops) open = open || (loop->window.load() & 1) != 0;
        if (open) {
            monitor_parked.store(false);
            idle_ticks = 0;
            continue;
        }
        monitor_cv.wait(lk, [&] { return monitor_stop || !monitor_parked.load(); });
        monitor_parked.store(false);
        idle_ticks = 0;
    }
}

void Server::Impl::stopMonitor() {
    {
        std::lock_guard lk(monitor_mu);
        monitor_stop = true;
    }
    monitor_cv.notify_one();
    if (monitor_thread.joinable()) monitor_thread.join();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
    auto self = shared_from_this();
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        auto& loop = *loops[next_loop++ % loops.size()];
        auto [ec, socket] = co_await acceptor->async_accept(loop.io, kTuple);
        if (ec == asio::error::operation_aborted || shutting.load()) co_return;
        if (ec) {
            bool temporary = ec == asio::error::no_descriptors ||
                             ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                             ec == asio::error::connection_aborted ||
                             ec == std::errc::too_many_files_open_in_system;
            if (!temporary) {
                {
                    std::lock_guard lk(state_mu);
                    serve_error = Error("http: accept: " + ec.message());
                }
                state_cv.notify_all();
                co_return;
            }
            logError("http: Accept error: " + ec.message() + "; retrying in " +
                     std::to_string(backoff.count()) + "ms\n");
            asio::steady_timer timer(mainIo(), backoff);
            co_await timer.async_wait(kTuple);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        error_code rec;
        auto remote = socket.remote_endpoint(rec);
        if (rec) continue;
        auto session =
            std::make_shared<Session>(self, loop, std::move(socket), formatRemote(remote));
        open.fetch_add(1);
        {
            std::lock_guard lk(sessions_mu);
            sessions.insert(session.get());
        }
        asio::co_spawn(session->Executor(), Session::Serve(session),
                       [self](const std::exception_ptr& e) { self->logException(e); });
    }
}

void Server::Impl::logException(const std::exception_ptr& e) const {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logError(std::string("http: connection failed: ") + x.what() + "\n");
    } catch (...) {
        logError("http: connection failed\n");
    }
}

// On the main loop.
void Server::Impl::stopListening() {
    error_code ec;
    if (acceptor) acceptor->close(ec);
    std::lock_guard lk(sessions_mu);
    for (Session* s : sessions) {
        asio::post(s->Executor(), [sp = s->shared_from_this()] { sp->CloseIfIdle(); });
    }
}

namespace {

Status bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dual_stack) {
    error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!dual_stack), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return Error(ec.message());
    }
    return {};
}

}  // namespace

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Server::~Server() {
    auto& s = *impl_;
    (void)Shutdown(Clock::time_point::max());
    s.stopMonitor();
    for (auto& loop : s.loops) loop->io.stop();
    {
        std::unique_lock lk(s.owners_mu);
        s.owners_cv.wait(lk, [&] { return s.owners == 0; });
    }
    // Destroy what the stopped loops still queue, so that nothing in them
    // keeps the internals alive; hijacked connections may still hold them.
    for (auto& loop : s.loops) loop->io.ShutdownServices();
}

Status Server::Listen() {
    auto& s = *impl_;
    if (s.acceptor) return Error("http: Server already listening");
    const auto& host = s.config.host;
    auto where = "listen tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                 ":" + std::to_string(s.config.port) + ": ";
    tcp::acceptor acceptor(s.mainIo());
    Status st;
    if (host.empty()) {
        st = bindAndListen(acceptor, {asio::ip::address_v6::any(), s.config.port}, true);
        if (!st) st = bindAndListen(acceptor, {asio::ip::address_v4::any(), s.config.port}, false);
    } else {
        error_code ec;
        auto addr = asio::ip::make_address(host, ec);
        if (!ec) {
            st = bindAndListen(acceptor, {addr, s.config.port}, false);
        } else {
            tcp::resolver resolver(s.mainIo());
            auto results =
                resolver.resolve(host, std::to_string(s.config.port), tcp::resolver::passive, ec);
            if (ec) return Error(where + ec.message());
            st = Error("no address");
            for (const auto& r : results) {
                st = bindAndListen(acceptor, r.endpoint(), false);
                if (st) break;
            }
        }
    }
    if (!st) return Error(where + st.error().Message());
    error_code ec;
    s.port = acceptor.local_endpoint(ec).port();
    s.acceptor.emplace(std::move(acceptor));
    return {};
}

uint16_t Server::Port() const { return impl_->port; }

Status Server::Serve() {
    auto keep = impl_;
    auto& s = *keep;
    {
        std::lock_guard lk(s.state_mu);
        if (s.shutting.load()) return Error(ErrServerClosed);
        if (s.serving) return Error("http: Server already serving");
    }
    if (!s.acceptor) {
        if (auto st = Listen(); !st) return st;
    }
    {
        std::lock_guard lk(s.state_mu);
        if (s.shutting.load()) return Error(ErrServerClosed);
        s.serving = true;
    }
    asio::co_spawn(s.mainIo(), s.acceptLoop(),
                   [keep](const std::exception_ptr& e) { keep->logException(e); });
    {
        std::lock_guard lk(s.owners_mu);
        s.owners = s.loops.size();
    }
    for (auto& loop : s.loops) s.pool.Submit(loop->runner);
    s.monitor_thread = std::thread([&s] { s.monitor(); });
    std::unique_lock lk(s.state_mu);
    s.state_cv.wait(lk, [&] { return s.shutting.load() || s.serve_error; });
    if (s.shutting.load()) return Error(ErrServerClosed);
    return s.serve_error;
}

Status Server::Shutdown(Clock::time_point deadline) {
    auto keep = impl_;
    auto& s = *keep;
    bool serving = false;
    {
        std::lock_guard lk(s.state_mu);
        bool first = !s.shutting.exchange(true);
        serving = s.serving;
        if (first && serving) {
            asio::post(s.mainIo(), [keep] { keep->stopListening(); });
        } else if (first && s.acceptor) {
            error_code ec;
            s.acceptor->close(ec);  // no I/O threads yet: nothing else uses it
        }
    }
    s.state_cv.notify_all();
    if (!serving) return {};
    // Like a poll of the open connections: cheap, and the requests in progress
    // end on their own (idle ones were closed, none is kept alive any more).
    auto interval = std::chrono::milliseconds(1);
    while (s.open.load() > 0) {
        auto now = Clock::now();
        if (now >= deadline) return Error(ErrShutdownDeadline);
        auto left = deadline - now;
        std::this_thread::sleep_for(left < interval ? left : Clock::duration(interval));
        interval = std::min(interval * 2, std::chrono::milliseconds(50));
    }
    return {};
}

Server::Stats Server::stats() const {
    return {impl_->open.load(), impl_->active.load(), impl_->pool.Threads()};
}

}  // namespace platform::http
