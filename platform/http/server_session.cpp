/*
 * Runs one HTTP connection as a stackful coroutine on its loop. Start spawns it, and serve calls
 * serveOne once per request until that returns false, then closes the socket if the session is
 * still registered. serveOne waits for bytes, parses the header into req_, has runHandler call the
 * configured handler, and keeps the connection only once the rest of the body is out of the way.
 * resumed and suspending bracket the handler's stretches on the thread: they set and clear this
 * session as the current waiter and executor, and keep the start time that the watchdog reads.
 */
#include "platform/http/server_session.hpp"

#include <boost/asio/spawn.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "platform/http/wire.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A body this large leaves freed memory that the allocator should give back.
constexpr size_t kTrimAfter = 1 << 20;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               Session::Clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A timeout of zero or less yields time_point::max(), which expireAt turns into no expiry at all.
Session::Clock::time_point Session::DeadlineAfter(std::chrono::milliseconds timeout) {
    return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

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
    // No longer held after a hijack, when the socket is not this session's to close. Closing comes
    // before Release, so that a Shutdown woken by `open` reaching 0 does not return ahead of it.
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
    read_deadline_ = DeadlineAfter(cfg.read_timeout);
    if (buffer_.size() == 0) {
        // Shutdown sets `shutting` before stopListening posts CloseIfIdle to this loop. A session
        // that still reads false here goes on to set idle_ without suspending, so the posted call
        // finds it idle; one that reads true ends by itself.
        if (srv_->shutting.load()) return false;
        idle_ = true;
        expireAt(first ? read_deadline_
                       : DeadlineAfter(cfg.idle_timeout.count() > 0 ? cfg.idle_timeout
                                                                    : cfg.read_timeout));
        error_code ec;
        size_t n = stream_.async_read_some(buffer_.prepare(kReadChunk), (*yield_)[ec]);
        idle_ = false;
        if (ec) return false;
        buffer_.commit(n);
        if (!first) read_deadline_ = DeadlineAfter(cfg.read_timeout);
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
    write_deadline_ = DeadlineAfter(cfg.write_timeout);

    writer_.Begin(req_);
    srv_->active.fetch_add(1);
    runHandler();
    if (writer_.Hijacked()) return false;  // counted off in TakeOver
    srv_->active.fetch_sub(1);
    bool keep = writer_.KeepAlive() && !srv_->shutting.load() && stream_.socket().is_open();
    // Body bytes the handler left unread would otherwise be parsed as the start of the next
    // request.
    if (keep && !parser_->is_done()) keep = discardBody();
    bool large = body_read_ >= kTrimAfter;
    // The parser was built over req_, so it goes first. Both are dropped now, not at the next
    // request, so that an idle connection does not hold them and the trim asked for below finds
    // their memory already freed.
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
        // Boost.Context unwinds a destroyed coroutine's stack with this exception, so it must
        // travel on; the catch (...) below would swallow it and go on to Finish.
        throw;
    } catch (const std::exception& e) {
        srv_->logError("http: panic serving " + remote_ + ": " + e.what() + "\n");
        fault = true;
    } catch (...) {
        srv_->logError("http: panic serving " + remote_ + ": unknown exception\n");
        fault = true;
    }
    writer_.Finish(fault);
    // Must come before in_handler_ is cleared, since suspending returns early without it. Finish
    // above still counts as handler time, so a response that holds the loop is reported too.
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
        // Measured again because the watchdog sets the flag from its own thread, perhaps after the
        // handler has already moved on to a new stretch. With a 50 ms limit, a stretch of 80 ms is
        // reported, while one of 2 ms that inherited the flag just clears it.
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
    // Restarted at each resumption, so a handler is judged by one unbroken stretch on the loop and
    // not by its total running time.
    segment_start_ = nowNs();
    loop_.busy_since.store(segment_start_, std::memory_order_relaxed);
}

void Session::expireAt(Clock::time_point t) {
    if (t == Clock::time_point::max()) {
        stream_.expires_never();
    } else {
        stream_.expires_at(t);
    }
}

}  // namespace platform::http
