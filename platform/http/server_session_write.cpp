// Sending: the response writer's bytes go out with direct non-blocking sends;
// a client that reads slowly suspends the coroutine until the write deadline.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "platform/http/server_session.hpp"
#include "platform/http/wire.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

// Returns true once every byte queued in iov has been handed to the kernel, which does not mean
// the client has read it; with only empty parts it succeeds without a system call.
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
            // A short send can end inside a part: with parts of 10 and 20 bytes and r = 15, the
            // first is passed, k drops to 5, and the second keeps its last 15 bytes.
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
            // A timeout or a failed wait falls through to the close below.
            if (waitSocket(true, write_deadline_) == FdReady::kReady) continue;
        }
        // Part of the response may be out already, so the connection cannot be reused; later calls
        // stop at the is_open check.
        closeSocket();
        return false;
    }
    return true;
}

void Session::refuse(int status) {
    auto answer = wire::PlainAnswer(status);
    expireAt(DeadlineAfter(srv_->config.write_timeout));
    error_code ec;
    // The buffer only refers to answer, which stays alive on the suspended coroutine's stack until
    // the write completes.
    asio::async_write(stream_, asio::buffer(answer), (*yield_)[ec]);
    if (ec) {
        closeSocket();
        return;
    }
    lingeringClose();
}

}  // namespace platform::http
