// Listening and accepting: each accepted connection goes to the next loop in
// turn and starts its session there.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/http/server_impl.hpp"
#include "platform/http/server_session.hpp"

namespace platform::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A dual-stack socket reports IPv4 clients as IPv4-mapped IPv6 addresses, so these are unmapped to
// appear in dotted form. A real IPv6 address gets brackets to keep its own colons apart from the
// one before the port.
std::string formatRemote(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    out += ':';
    out += std::to_string(ep.port());
    return out;
}

// Each step runs only while `ec` is clear, so the first failure is the one reported. The close
// uses a second error code to keep that message, and leaves the acceptor ready to be opened again
// with Listen's next candidate.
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

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::Impl> self) {
    auto& s = *self;
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
        // The turn is taken before the accept, so a failed accept uses one up as well: with three
        // loops the order is 0, 1, 2, 0. The socket belongs to that loop's io_context although
        // acceptLoop itself runs on the main loop.
        auto& loop = *s.loops[s.next_loop++ % s.loops.size()];
        auto [ec, socket] = co_await s.acceptor->async_accept(loop.io, kTuple);
        // The close in stopListening ends a pending accept with operation_aborted. The flag also
        // catches a connection accepted just before that close; its socket is closed as it goes
        // out of scope.
        if (ec == asio::error::operation_aborted || s.shutting.load()) co_return;
        if (ec) {
            bool temporary = ec == asio::error::no_descriptors ||
                             ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                             ec == asio::error::connection_aborted ||
                             ec == std::errc::too_many_files_open_in_system;
            if (!temporary) {
                {
                    // Serve tests serve_error under state_mu, so it is written under it too;
                    // otherwise Serve could miss the wake-up.
                    std::lock_guard lk(s.state_mu);
                    s.serve_error = Error("http: accept: " + ec.message());
                }
                s.state_cv.notify_all();
                co_return;
            }
            s.logError("http: Accept error: " + ec.message() + "; retrying in " +
                       std::to_string(backoff.count()) + "ms\n");
            asio::steady_timer timer(s.mainIo(), backoff);
            co_await timer.async_wait(kTuple);
            // The pauses run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms; a successful
            // accept starts again at 5. Retrying at once while descriptors are short would spin
            // the main loop.
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        error_code rec;
        auto remote = socket.remote_endpoint(rec);
        if (rec) continue;
        // A connection whose stack cannot be mapped (address space, the map
        // count) is closed; accepting goes on.
        try {
            Session::Start(
                std::make_shared<Session>(self, loop, std::move(socket), formatRemote(remote)));
        } catch (const std::exception& e) {
            s.refuseConnection(e.what());
        }
    }
}

}  // namespace

void Server::Impl::startAccepting() {
    auto self = shared_from_this();
    asio::co_spawn(mainIo(), acceptLoop(self),
                   [raw = self.get()](const std::exception_ptr& e) { raw->logException(e); });
}

void Server::Impl::refuseConnection(const char* why) {
    refused.fetch_add(1);
    ++refused_unlogged;
    const auto now = std::chrono::steady_clock::now();
    // After a quiet spell, refusals at 0, 0.2, 0.4 and 1.1 s log the first, just count the next
    // two, and report 3 with the last.
    if (now - refused_logged < std::chrono::seconds(1)) return;
    logError(std::string("http: connection closed unserved: ") + why + " (" +
             std::to_string(std::exchange(refused_unlogged, 0)) + " since the last report)\n");
    refused_logged = now;
}

namespace {

// Posts `fn` to the loop of every tracked session; one being destroyed
// (listed until its destructor has run) is skipped.
template <class Fn>
void forEachSession(Server::Impl& s, Fn fn) {
    // An entry stays a valid pointer while the lock is held, since a session must take sessions_mu
    // to leave the set before its destructor can end.
    std::lock_guard lk(s.sessions_mu);
    for (Session* session : s.sessions) {
        if (auto sp = session->weak_from_this().lock()) {
            // Posting keeps `fn` from running under sessions_mu and puts it on the session's own
            // loop thread; the captured pointer keeps the session alive until then.
            asio::post(session->loop().io, [sp = std::move(sp), fn] { fn(*sp); });
        }
    }
}

}  // namespace

void Server::Impl::stopListening() {
    error_code ec;
    if (acceptor) acceptor->close(ec);
    forEachSession(*this, [](Session& s) { s.CloseIfIdle(); });
}

void Server::Impl::abortSessions(bool close) {
    if (close) {
        forEachSession(*this, [](Session& s) { s.Abort(); });
    } else {
        forEachSession(*this, [](Session& s) { s.CancelWaits(); });
    }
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
        // Reached when the dual-stack attempt fails, as on a machine without IPv6; if this one
        // fails too, its error is the one reported.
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
    // Read back from the socket because a configured port of 0 lets the system choose.
    s.port = acceptor.local_endpoint(ec).port();
    s.acceptor.emplace(std::move(acceptor));
    return {};
}

}  // namespace platform::http
