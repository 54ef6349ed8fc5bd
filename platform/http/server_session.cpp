#include "platform/http/server_session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "platform/http/hijack.hpp"
#include "platform/http/wire.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// An unread body up to this size is read and dropped to keep the connection.
constexpr size_t kMaxDrain = 256 * 1024;
// A body this large leaves freed memory that the allocator should give back.
constexpr size_t kTrimAfter = 1 << 20;

const ErrorKind kErrBodyTooLarge{"http: request body too large"};

// A timeout of zero (or less) means none.
Session::Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    return timeout.count() > 0 ? Session::Clock::now() + timeout
                               : Session::Clock::time_point::max();
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Session::Clock::now().time_since_epoch())
        .count();
}

}  // namespace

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
        if (std::uncaught_exceptions() == unwinding_) s_.resumed();
    }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;

  private:
    Session& s_;
    const int unwinding_;
};

Session::Session(std::shared_ptr<Server::Impl> srv, Loop& loop, tcp::socket socket,
                 std::string remote)
    : srv_(std::move(srv)),
      registration_(*srv_, this),
      loop_(loop),
      stream_(std::move(socket)),
      fd_(stream_.socket().native_handle()),
      remote_(std::move(remote)) {}

void Session::Start(const std::shared_ptr<Session>& self) {
    auto* srv = self->srv_.get();
    // The completion runs on the loop, so the server is alive when it does.
    asio::spawn(
        self->loop_.io, std::allocator_arg, CachedStack{&srv->stacks},
        [self](Yield yield) { self->serve(yield); },
        [srv](const std::exception_ptr& e) { srv->logException(e); });
}

void Session::serve(Yield& yield) {
    yield_ = &yield;
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // A client that vanished without a FIN is found by the kernel's probes
    // (a hijacked WebSocket keeps the option).
    stream_.socket().set_option(asio::socket_base::keep_alive(true), ec);
    for (bool first = true; serveOne(first); first = false) {
    }
    if (registration_.Held()) {
        closeSocket();
        registration_.Release();
    }
}

bool Session::serveOne(bool first) {
    auto& cfg = srv_->config;
    // A new connection has read_timeout for its first request, waiting
    // included; a kept-alive one waits idle_timeout for the first byte of the
    // next and then has read_timeout from there.
    read_deadline_ = deadlineAfter(cfg.read_timeout);
    if (buffer_.size() == 0) {
        if (srv_->shutting.load()) return false;
        idle_ = true;
        expireAt(first ? read_deadline_
                       : deadlineAfter(cfg.idle_timeout.count() > 0 ? cfg.idle_timeout
                                                                    : cfg.read_timeout));
        error_code ec;
        size_t n = stream_.async_read_some(buffer_.prepare(kReadChunk), (*yield_)[ec]);
        idle_ = false;
        if (ec) return false;
        buffer_.commit(n);
        if (!first) read_deadline_ = deadlineAfter(cfg.read_timeout);
    }
    expireAt(read_deadline_);
    req_ = Request{};
    req_.remote_addr = remote_;
    parser_.emplace(req_, FramingLimits{cfg.max_header_bytes, cfg.max_body_bytes});
    error_code ec;
    bhttp::async_read_header(stream_, buffer_, *parser_, (*yield_)[ec]);
    if (ec) {
        auto data = buffer_.data();
        int status = parser_->Refusal(ec, {static_cast<const char*>(data.data()), data.size()});
        if (status != 0) refuse(status);
        return false;
    }
    expect_continue_ = body_failed_ = false;
    body_read_ = 0;
    if (!parser_->is_done()) {
        auto expect = req_.header.Get("Expect");
        if (!expect.empty()) {
            if (!wire::EqualFold(expect, "100-continue")) {
                refuse(417);
                return false;
            }
            expect_continue_ = req_.version >= 11;
        }
        parser_->eager(true);
        req_.body_source = this;
    }
    write_deadline_ = deadlineAfter(cfg.write_timeout);

    writer_.Begin(req_);
    srv_->active.fetch_add(1);
    runHandler();
    if (writer_.Hijacked()) return false;  // counted off in TakeOver
    srv_->active.fetch_sub(1);
    bool keep = writer_.KeepAlive() && !srv_->shutting.load() && stream_.socket().is_open();
    if (keep && !parser_->is_done()) keep = discardBody();
    bool large = body_read_ >= kTrimAfter;
    parser_.reset();
    req_ = Request{};
    if (large) srv_->trimMemory();
    if (!keep) lingeringClose();
    return keep;
}

void Session::runHandler() {
    in_handler_ = true;
    resumed();
    bool fault = false;
    try {
        srv_->config.handler(writer_, req_);
    } catch (const boost::context::detail::forced_unwind&) {
        suspending();  // the coroutine is being destroyed: nothing of it stays current
        in_handler_ = false;
        throw;
    } catch (const std::exception& e) {
        srv_->logError("http: panic serving " + remote_ + ": " + e.what() + "\n");
        fault = true;
    } catch (...) {
        srv_->logError("http: panic serving " + remote_ + ": unknown exception\n");
        fault = true;
    }
    writer_.Finish(fault);
    suspending();
    in_handler_ = false;
}

void Session::suspending() {
    if (!in_handler_) return;
    SetCurrentFdWaiter(nullptr);
    SetCurrentBlockingExecutor(nullptr);
    loop_.busy_since.store(0, std::memory_order_relaxed);
    if (loop_.flagged.load(std::memory_order_relaxed)) {
        loop_.flagged.store(false, std::memory_order_relaxed);
        auto held = std::chrono::nanoseconds(nowNs() - segment_start_);
        if (held >= srv_->config.block_warning) {
            // Logged by the watchdog: a log line may cost a stack trace.
            std::lock_guard lk(loop_.report_mu);
            loop_.report = "http: handler for " + req_.method + " " + req_.target +
                           " held event loop " + std::to_string(loop_.index) + " for " +
                           std::to_string(held.count() / 1000000) +
                           " ms (blocking work belongs in RunBlocking)\n";
        }
    }
}

void Session::resumed() {
    if (!in_handler_) return;
    SetCurrentFdWaiter(this);
    SetCurrentBlockingExecutor(this);
    segment_start_ = nowNs();
    loop_.busy_since.store(segment_start_, std::memory_order_relaxed);
}

template <class Begin>
size_t Session::firstOf(size_t count, Begin&& start, error_code& first_error) {
    size_t first = count;
    size_t pending = count;
    asio::async_initiate<Yield, void()>(
        [&](auto handler) {
            using Handler = decltype(handler);
            auto resume = std::make_shared<std::optional<Handler>>(std::move(handler));
            auto done = [&, resume](size_t i, error_code ec, auto&& cancel) {
                if (first == count) {
                    first = i;
                    first_error = ec;
                    cancel();
                }
                if (--pending == 0) {
                    Handler h = std::move(**resume);
                    resume->reset();
                    std::move(h)();
                }
            };
            start(done);
        },
        *yield_);
    return first;
}

FdReady Session::Wait(int fd, short events, FdDeadline deadline) {
    if (aborted_) {
        errno = ECANCELED;
        return FdReady::kError;
    }
    Suspension s(*this);
    std::optional<asio::posix::stream_descriptor> d;
    try {
        d.emplace(loop_.io, fd);
    } catch (const boost::system::system_error& e) {
        errno = e.code().value();
        return FdReady::kError;
    }
    struct Release {
        std::optional<asio::posix::stream_descriptor>& d;
        ~Release() { d->release(); }  // the descriptor belongs to the caller
    } release{d};
    asio::steady_timer timer(loop_.io);
    enum Kind { kRead, kWrite, kTimer };
    std::array<Kind, 3> kinds{};
    size_t count = 0;
    if ((events & (POLLIN | POLLPRI)) != 0) kinds[count++] = kRead;
    if ((events & POLLOUT) != 0) kinds[count++] = kWrite;
    if (deadline) kinds[count++] = kTimer;
    if (count == 0) return FdReady::kError;
    error_code ec;
    size_t first = firstOf(
        count,
        [&](auto done) {
            auto cancel = [&] {
                error_code ignored;
                d->cancel(ignored);
                timer.cancel();
            };
            cancel_wait_ = cancel;
            for (size_t i = 0; i < count; ++i) {
                auto report = [done, i, cancel](error_code e) { done(i, e, cancel); };
                switch (kinds[i]) {
                    case kRead:
                        d->async_wait(asio::posix::stream_descriptor::wait_read, report);
                        break;
                    case kWrite:
                        d->async_wait(asio::posix::stream_descriptor::wait_write, report);
                        break;
                    case kTimer:
                        timer.expires_at(*deadline);
                        timer.async_wait(report);
                        break;
                }
            }
        },
        ec);
    cancel_wait_ = nullptr;
    if (aborted_) {
        errno = ECANCELED;
        return FdReady::kError;
    }
    if (kinds[first] == kTimer && !ec) return FdReady::kTimeout;
    if (ec) {
        errno = ec.value();
        return FdReady::kError;
    }
    return FdReady::kReady;
}

// A coroutine parked on its loop. The wake-up is posted to the loop, so a
// coroutine of the same loop wakes it without a system call, and another
// thread with at most the loop's own wake-up.
class LoopParking final : public Parking {
  public:
    explicit LoopParking(Session& s) : session_(s), state_(std::make_shared<State>(s.loop_.io)) {}

    void Wake() noexcept override {
        auto state = state_;  // the parked caller may leave once it is woken
        state->woken.store(1, std::memory_order_release);
        state->woken.notify_all();
        asio::post(state->io, [state] {
            state->seen = true;
            state->timer.cancel();
        });
    }

    bool Park(FdDeadline deadline) override {
        State& st = *state_;
        if (st.seen) return true;
        if (session_.aborted_) return false;
        Suspension s(session_);
        st.timer.expires_at(deadline ? *deadline : Session::Clock::time_point::max());
        session_.cancel_wait_ = [&st] { st.timer.cancel(); };
        error_code ec;
        st.timer.async_wait((*session_.yield_)[ec]);
        session_.cancel_wait_ = nullptr;
        return st.seen;
    }

    void AwaitWake() noexcept override { state_->woken.wait(0, std::memory_order_acquire); }

  private:
    struct State {
        explicit State(IoContext& c) : io(c), timer(c) {}
        IoContext& io;
        asio::steady_timer timer;        // parks the coroutine; cancelled by the wake-up
        std::atomic<uint32_t> woken{0};  // Wake was called
        bool seen = false;               // the wake-up ran on the loop
    };
    Session& session_;
    std::shared_ptr<State> state_;
};

std::unique_ptr<Parking> Session::NewParking() { return std::make_unique<LoopParking>(*this); }

FdReady Session::waitSocket(bool write, Clock::time_point deadline) {
    asio::steady_timer timer(loop_.io, deadline);
    error_code ec;
    auto& socket = stream_.socket();
    size_t first = firstOf(
        2,
        [&](auto done) {
            auto cancel = [&] {
                error_code ignored;
                socket.cancel(ignored);
                timer.cancel();
            };
            socket.async_wait(write ? tcp::socket::wait_write : tcp::socket::wait_read,
                              [done, cancel](error_code e) { done(0, e, cancel); });
            timer.async_wait([done, cancel](error_code e) { done(1, e, cancel); });
        },
        ec);
    if (first == 1) return ec ? FdReady::kError : FdReady::kTimeout;
    return ec ? FdReady::kError : FdReady::kReady;
}

void Session::Run(void (*job)(void*), void* arg) {
    Suspension s(*this);
    std::exception_ptr refused;
    asio::async_initiate<Yield, void()>(
        [&](auto handler) {
            using Handler = decltype(handler);
            // Runs on a pool thread, then resumes the coroutine on its loop.
            struct Task final : WorkerPool::Job {
                Task(Handler h, void (*j)(void*), void* a, IoContext& c)
                    : resume(std::move(h)), job(j), arg(a), io(c) {}
                void Run() override {
                    job(arg);
                    Handler h = std::move(resume);
                    IoContext& ctx = io;
                    delete this;
                    asio::post(ctx, std::move(h));
                }
                Handler resume;
                void (*job)(void*);
                void* arg;
                IoContext& io;
            };
            auto* task = new Task(std::move(handler), job, arg, loop_.io);
            try {
                srv_->blocking.Submit(*task);
            } catch (...) {
                refused = std::current_exception();
                Handler h = std::move(task->resume);
                delete task;
                std::move(h)();
            }
        },
        *yield_);
    if (refused) std::rethrow_exception(refused);
}

Result<bool> Session::ReadSome(std::string& out) {
    if (!parser_ || parser_->is_done()) return false;
    if (body_failed_ || writer_.Hijacked()) {
        return Error("http: request body no longer readable");
    }
    if (expect_continue_) {
        // The client waits for this before it sends the body.
        expect_continue_ = false;
        if (!writer_.Committed()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!Send(std::span(&kContinue, 1))) {
                body_failed_ = true;
                return Error("http: connection closed");
            }
        }
    }
    parser_->BodyTo(&out);
    size_t before = out.size();
    for (;;) {
        if (buffer_.size() > 0) {
            error_code ec;
            size_t n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            body_read_ += out.size() - before;
            if (ec && ec != bhttp::error::need_more) {
                body_failed_ = true;
                if (ec == bhttp::error::body_limit) return Error(kErrBodyTooLarge);
                return Error("http: malformed request body: " + ec.message());
            }
            if (parser_->is_done()) return false;
            if (out.size() > before) return true;
            if (n > 0) continue;  // framing only, no body bytes yet
        }
        if (buffer_.size() >= srv_->config.max_header_bytes + kReadChunk) {
            body_failed_ = true;  // a chunk header that never ends
            return Error("http: malformed request body: chunk header too long");
        }
        expireAt(read_deadline_);
        error_code ec;
        size_t n = 0;
        {
            Suspension s(*this);
            n = stream_.async_read_some(buffer_.prepare(kReadChunk), (*yield_)[ec]);
        }
        if (ec) {
            body_failed_ = true;
            return Error("http: reading the request body: " + ec.message());
        }
        buffer_.commit(n);
    }
}

bool Session::discardBody() {
    if (CloseAfterResponse()) return false;
    std::string scratch;
    for (;;) {
        scratch.clear();
        auto more = ReadSome(scratch);
        if (!more) return false;
        if (!*more) return true;
    }
}

bool Session::CloseAfterResponse() const {
    if (srv_->shutting.load() || body_failed_) return true;
    if (!parser_ || parser_->is_done()) return false;
    if (expect_continue_) return true;  // the client holds the body back
    auto left = parser_->content_length_remaining();
    return !left || *left > kMaxDrain;
}

bool Session::Send(std::span<const std::string_view> parts) {
    if (!stream_.socket().is_open()) return false;
    std::array<iovec, 4> iov{};
    size_t n = 0;
    for (auto p : parts) {
        if (!p.empty() && n < iov.size()) iov[n++] = {const_cast<char*>(p.data()), p.size()};
    }
    size_t at = 0;
    while (at < n) {
        msghdr msg{};
        msg.msg_iov = &iov[at];
        msg.msg_iovlen = n - at;
        auto r = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) {
            auto k = static_cast<size_t>(r);
            while (at < n && k >= iov[at].iov_len) k -= iov[at++].iov_len;
            if (at < n) {
                iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + k;
                iov[at].iov_len -= k;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The client reads slowly: wait without holding the thread.
            Suspension s(*this);
            if (waitSocket(true, write_deadline_) == FdReady::kReady) continue;
        }
        closeSocket();
        return false;
    }
    return true;
}

std::unique_ptr<HijackedConnection> Session::TakeOver() {
    if (!in_handler_ || !stream_.socket().is_open()) return nullptr;
    auto conn = std::make_unique<HijackedConnection>(
        HijackedConnection{srv_, stream_.release_socket(), {}});
    auto data = buffer_.data();
    conn->buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    registration_.Release();
    srv_->active.fetch_sub(1);
    // The coroutine stays on its loop: code compiled for one thread may keep
    // a thread-local's address across a suspension, so moving it elsewhere
    // is not safe. The handler returns soon; the connection is served
    // asynchronously on the loop (or by a thread the taker starts).
    return conn;
}

void Session::CloseIfIdle() {
    if (idle_) closeSocket();
}

void Session::CancelWaits() {
    aborted_ = true;
    if (auto cancel = std::exchange(cancel_wait_, nullptr)) cancel();
}

void Session::Abort() {
    CancelWaits();
    closeSocket();
}

void Session::refuse(int status) {
    auto answer = wire::PlainAnswer(status);
    expireAt(deadlineAfter(srv_->config.write_timeout));
    error_code ec;
    asio::async_write(stream_, asio::buffer(answer), (*yield_)[ec]);
    if (ec) {
        closeSocket();
        return;
    }
    lingeringClose();
}

// Half-closes and drains what the client still sends for a moment, so that
// closing with unread input does not reset the connection before the client
// has read the answer.
void Session::lingeringClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream_.expires_after(std::chrono::milliseconds(500));
        buffer_.consume(buffer_.size());
        for (size_t drained = 0; drained < 256 * 1024;) {
            error_code rec;
            size_t n = stream_.async_read_some(buffer_.prepare(kReadChunk), (*yield_)[rec]);
            if (rec) break;
            drained += n;
        }
    }
    closeSocket();
}

void Session::expireAt(Clock::time_point t) {
    if (t == Clock::time_point::max()) {
        stream_.expires_never();
    } else {
        stream_.expires_at(t);
    }
}

void Session::closeSocket() {
    error_code ec;
    stream_.socket().close(ec);
}

}  // namespace platform::http
