// The server's lifecycle: serve, shut down, stop.
#include "platform/http/server.hpp"

#include <boost/asio/post.hpp>

#include "platform/http/server_impl.hpp"

namespace platform::http {

const ErrorKind ErrServerClosed{"http: Server closed"};
const ErrorKind ErrShutdownDeadline{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

constexpr auto kDestroyGrace = std::chrono::seconds(5);
constexpr auto kAbortedEnd = std::chrono::seconds(2);

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Server::~Server() {
    auto& s = *impl_;
    // Handlers get a grace period unless a Shutdown gave them one already;
    // those still running then lose their connections and waits and get a
    // moment to end. The destructor never waits longer than that; a job on
    // the blocking pool, which cannot be stopped, unwinds its handler when it
    // ends (Session::Run).
    if (!s.shutting.load()) (void)Shutdown(Clock::now() + kDestroyGrace);
    s.abortSessions(true);
    {
        std::unique_lock lk(s.sessions_mu);
        s.sessions_cv.wait_for(lk, kAbortedEnd, [&] { return s.open.load() == 0; });
    }
    s.stopLoops();
    s.loops_gone.store(true);
    // Destroy what the stopped loops still queue, so that nothing in them
    // keeps the internals alive; hijacked connections may still hold them.
    std::lock_guard lk(s.drain_mu);
    for (auto& loop : s.loops) loop->io.ShutdownServices();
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
    if (auto st = s.startLoops(); !st) return st;
    s.startAccepting();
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
            boost::asio::post(s.mainIo(), [keep] { keep->stopListening(); });
        } else if (first && s.acceptor) {
            boost::system::error_code ec;
            s.acceptor->close(ec);  // no I/O threads yet: nothing else uses it
        }
    }
    s.state_cv.notify_all();
    if (!serving) return {};
    // The requests in progress end on their own (idle connections were
    // closed, none is kept alive any more).
    auto done = [&] { return s.open.load() == 0; };
    std::unique_lock lk(s.sessions_mu);
    if (deadline == Clock::time_point::max()) {
        s.sessions_cv.wait(lk, done);
    } else if (!s.sessions_cv.wait_until(lk, deadline, done)) {
        lk.unlock();
        s.abortSessions(false);
        return Error(ErrShutdownDeadline);
    }
    return {};
}

Server::Stats Server::stats() const {
    return {impl_->open.load(), impl_->refused.load(), impl_->active.load(),
            impl_->blocking.Threads()};
}

}  // namespace platform::http
