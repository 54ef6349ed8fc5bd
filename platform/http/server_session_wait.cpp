// The handler's outside waits — a descriptor, a parking, a job on the
// blocking pool — each suspend the coroutine on its loop and resume it there.
#include <poll.h>

#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include "platform/http/server_session.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

    void AwaitWake() noexcept override {
        State& st = *state_;
        if (session_.aborted_ || session_.unwound_) {
            // Its loop may be gone, or the coroutine cannot suspend: the
            // wake-up comes within moments.
            st.woken.wait(0, std::memory_order_acquire);
            return;
        }
        Suspension s(session_);
        while (!st.seen) {
            st.timer.expires_at(Session::Clock::time_point::max());
            error_code ec;
            st.timer.async_wait((*session_.yield_)[ec]);
        }
    }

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

bool Session::LetOthersRun() {
    if (aborted_ || unwound_) return false;  // its loop may stop for good
    Suspension s(*this);
    asio::post(loop_.io, *yield_);
    return true;
}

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

void Session::Run(void (*job)(void*), void* arg, BlockingKind kind) {
    std::exception_ptr refused;
    {
        Suspension s(*this);
        asio::async_initiate<Yield, void()>(
            [&](auto handler) {
                using Handler = decltype(handler);
                // Runs on a pool thread, then resumes the coroutine on its
                // loop. A job that outlived the server finds the loops gone
                // and unwinds the coroutine itself, keeping the server's
                // state alive until the coroutine and its stack are freed.
                struct Task final : WorkerPool::Job {
                    Task(Handler h, void (*j)(void*), void* a, std::shared_ptr<Server::Impl> s,
                         IoContext& c)
                        : resume(std::move(h)), job(j), arg(a), srv(std::move(s)), io(c) {}
                    void Run() override {
                        job(arg);
                        Handler h = std::move(resume);
                        auto keep = std::move(srv);
                        IoContext& ctx = io;
                        delete this;
                        asio::post(ctx, std::move(h));
                        // Posted after ~Server drained the loop: drain it again.
                        if (keep->loops_gone.load()) {
                            std::lock_guard lk(keep->drain_mu);
                            ctx.ShutdownServices();
                        }
                    }
                    Handler resume;
                    void (*job)(void*);
                    void* arg;
                    std::shared_ptr<Server::Impl> srv;
                    IoContext& io;
                };
                auto* task = new Task(std::move(handler), job, arg, srv_, loop_.io);
                try {
                    (kind == BlockingKind::kWait ? srv_->waiting : srv_->blocking).Submit(*task);
                } catch (...) {
                    refused = std::current_exception();
                    Handler h = std::move(task->resume);
                    delete task;
                    std::move(h)();
                }
            },
            *yield_);
    }
    // Thrown once resumed, so that the handler goes on with its waiter.
    if (refused) std::rethrow_exception(refused);
}

bool Session::Start(void (*job)(void*), void* arg) {
    struct Task final : WorkerPool::Job {
        Task(void (*j)(void*), void* a) : job(j), arg(a) {}
        void Run() override {
            auto* j = job;
            void* a = arg;
            delete this;
            j(a);
        }
        void (*job)(void*);
        void* arg;
    };
    auto* task = new Task(job, arg);
    try {
        srv_->blocking.Submit(*task);
        return true;
    } catch (...) {
        delete task;
        return false;
    }
}

}  // namespace platform::http
