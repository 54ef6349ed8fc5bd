#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/affinity.hpp"
#include "platform/base/fdwait.hpp"
#include "platform/base/yielding_mutex.hpp"
#include "platform/pg/conn.hpp"
#include "platform/pg/pg.hpp"

namespace platform::pg {

namespace {

using Clock = std::chrono::steady_clock;

// database/sql keeps two idle connections until told otherwise.
constexpr int kDefaultMaxIdle = 2;
// A connection that broke on its first statement after lying idle may have
// been dropped by the server meanwhile; the statement is tried again, at last
// on a new connection.
constexpr int kBadConnRetries = 2;
// A rollback gets its own time, so a transaction past its deadline still ends.
constexpr auto kRollbackGrace = std::chrono::seconds(5);

// How long a waiter for a connection may be passed over for one on the
// releasing thread.
constexpr auto kLocalHandoverBound = std::chrono::milliseconds(2);

// Session settings the decoders rely on, whatever the server's defaults.
constexpr std::string_view kSessionOptions = "-c DateStyle=ISO -c bytea_output=hex";

// Each thread takes back the connections it gave back itself. That keeps each
// server process paired with one client thread, so the scheduler keeps the
// two on one CPU and a statement's wake-ups stay local. On 15 cores pairing
// doubled the statements per second of taking whichever connection came back
// last, and pairing with all of a thread's connections instead of only its
// last one gave an event loop's coroutines 1.3 times the requests per second.
thread_local const char thread_mark = 0;

// A caller waiting for a connection; a releasing caller hands it one, or the
// right to open one. The fields are set under the pool's lock and the waiter
// is woken only after that lock is let go, so it does not wake just to block
// on the lock again. Once taken off the waiting list a waiter lives until its
// wake-up arrives. It parks where the code that runs it says (platform::
// NewParking): a coroutine suspends, so its thread serves others meanwhile.
struct Waiter {
    Conn* conn = nullptr;
    bool may_open = false;
    bool closed = false;
    Waiter* next = nullptr;  // in a list of waiters still to signal
    const void* thread = &thread_mark;
    Clock::time_point since;
    std::unique_ptr<Parking> parking = NewParking();

    // Whether the signal came before the deadline.
    bool wait(Deadline deadline) {
        return parking->Park(deadline.IsSet() ? FdDeadline(deadline.When()) : std::nullopt);
    }
};

// Signals a list of waiters built under the lock, after it is let go.
void signalAll(Waiter* list) {
    while (list != nullptr) {
        Waiter* next = list->next;  // read first: a signalled waiter may vanish
        list->parking->Wake();
        list = next;
    }
}

// A reused connection that broke before the server received the statement
// deserves another try on another connection. Once the statement was handed
// over it may have run, and running it twice could store a row twice.
bool retryable(bool reused, bool broken, bool delivered, bool force_new, const Error& err) {
    return broken && !delivered && reused && !force_new && !err.Is(ErrDeadlineExceeded);
}

}  // namespace

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<const char*> key_ptrs;  // NUL-terminated arrays for libpq
    std::vector<const char*> value_ptrs;
    PoolOptions options;

    // Every statement takes it twice, on every event loop: a caller that finds
    // it taken lets its loop serve others meanwhile.
    mutable YieldingMutex mu;
    std::deque<Conn*> idle;  // oldest first
    std::deque<Waiter*> waiters;
    int num_open = 0;  // in use, idle, being opened and being cancelled
    int max_open = 0;
    int max_idle = kDefaultMaxIdle;
    std::chrono::nanoseconds max_idle_time{0};
    bool closed = false;
    int64_t wait_count = 0;
    std::chrono::nanoseconds wait_duration{0};
    int64_t max_idle_closed = 0;
    int64_t max_idle_time_closed = 0;

    std::thread cleaner;
    std::condition_variable_any cleaner_cv;

    ~Impl() {
        for (Conn* c : idle) delete c;
    }

    int maxIdleLocked() const {
        if (max_idle <= 0) return 0;
        if (max_open > 0 && max_idle > max_open) return max_open;
        return max_idle;
    }

    // Lets waiters open connections while the open limit has room; they are
    // added to `wake` to be signalled once the lock is let go.
    void wakeOpenersLocked(Waiter*& wake) {
        while (!waiters.empty() && (max_open <= 0 || num_open < max_open)) {
            Waiter* w = waiters.front();
            waiters.pop_front();
            w->may_open = true;
            ++num_open;
            w->next = wake;
            wake = w;
        }
    }

    // Gives back a slot counted for a connection that will not be there.
    void dropSlot() {
        Waiter* wake = nullptr;
        {
            std::lock_guard lk(mu);
            --num_open;
            if (!closed) wakeOpenersLocked(wake);
        }
        signalAll(wake);
    }

    // Opens a connection into a slot already counted for it.
    Result<Lease> connect(Deadline deadline) {
        struct SlotGuard {
            Impl* impl;
            bool filled = false;
            ~SlotGuard() {
                if (!filled) impl->dropSlot();
            }
        } slot{this};
        auto c = Conn::Connect(key_ptrs.data(), value_ptrs.data(), options.prepared_statements,
                               deadline);
        if (!c) return c.error();
        slot.filled = true;
        return Lease(this, c->release(), false);
    }

    // The longest waiter on this thread, else the longest one. Waking a
    // caller on another thread costs a wake-up of that thread, during which
    // the connection lies unused; the longest waiter is served first once it
    // has waited kLocalHandoverBound.
    Waiter* takeWaiterLocked(Clock::time_point now) {
        auto it = waiters.begin();
        if (now - (*it)->since < kLocalHandoverBound) {
            auto local = std::find_if(waiters.begin(), waiters.end(),
                                      [](const Waiter* w) { return w->thread == &thread_mark; });
            if (local != waiters.end()) it = local;
        }
        Waiter* w = *it;
        waiters.erase(it);
        return w;
    }

    // The newest idle connection this thread gave back, else the newest one.
    Conn* takeIdleLocked() {
        auto it = std::find_if(idle.rbegin(), idle.rend(),
                               [](Conn* c) { return c->released_by == &thread_mark; });
        if (it == idle.rend()) it = idle.rbegin();
        Conn* c = *it;
        idle.erase(std::next(it).base());
        return c;
    }

    Result<Lease> acquire(Deadline deadline, bool force_new) {
        auto now = Clock::now();
        std::unique_lock lk(mu);
        for (;;) {
            if (closed) return Error(ErrPoolClosed);
            if (deadline.IsSet() && now >= deadline.When()) return Error(ErrDeadlineExceeded);
            if (force_new || idle.empty()) break;
            Conn* c = takeIdleLocked();
            auto idle_for = now - c->idle_since;
            if (max_idle_time.count() > 0 && idle_for >= max_idle_time) {
                --num_open;
                ++max_idle_time_closed;
                lk.unlock();
                delete c;
                lk.lock();
                continue;
            }
            lk.unlock();
            // Checked before use: a statement that reached a dead session is
            // not retried (it may have run), so dead sessions must be found here.
            if (c->Alive()) return Lease(this, c, true);
            delete c;
            lk.lock();
            --num_open;
        }
        if (max_open <= 0 || num_open < max_open) {
            ++num_open;
            lk.unlock();
            return connect(deadline);
        }
        Waiter w;
        if (!w.parking)
            return Error(std::string("pg: waiting for a connection: ") + std::strerror(errno));
        w.since = now;
        waiters.push_back(&w);
        ++wait_count;
        auto start = Clock::now();
        lk.unlock();
        bool signalled = false;
        try {
            signalled = w.wait(deadline);
        } catch (...) {
            abandon(w);  // the waiting code is being unwound
            throw;
        }
        lk.lock();
        wait_duration += Clock::now() - start;
        if (!signalled) {
            if (auto it = std::find(waiters.begin(), waiters.end(), &w); it != waiters.end()) {
                waiters.erase(it);
                return Error(ErrDeadlineExceeded);
            }
            // Served just as the deadline passed: take what was handed over
            // (its wake-up is on its way; a coroutine is suspended meanwhile).
            lk.unlock();
            w.parking->AwaitWake();
            lk.lock();
        }
        if (w.closed) return Error(ErrPoolClosed);
        if (w.conn != nullptr) return Lease(this, w.conn, true);
        lk.unlock();
        return connect(deadline);
    }

    // Leaves the waiting list, giving back whatever was handed over already.
    void abandon(Waiter& w) {
        {
            std::lock_guard lk(mu);
            if (auto it = std::find(waiters.begin(), waiters.end(), &w); it != waiters.end()) {
                waiters.erase(it);
                return;
            }
        }
        w.parking->AwaitWake();
        if (w.conn != nullptr) release(w.conn);
        if (w.may_open) dropSlot();
    }

    void release(Conn* c) noexcept {
        c->released_by = &thread_mark;
        if (c->CancelPending() && cancelAside(c)) return;
        // Read the connection and the clock before taking the lock, to keep it short.
        const bool reusable = !c->Broken() && !c->CancelPending() && c->TxStatus() == PQTRANS_IDLE;
        const auto now = Clock::now();
        Conn* to_close = nullptr;
        Waiter* wake = nullptr;
        {
            std::lock_guard lk(mu);
            if (closed || !reusable || (max_open > 0 && num_open > max_open)) {
                to_close = c;
                --num_open;
                if (!closed) wakeOpenersLocked(wake);
            } else if (!waiters.empty()) {
                // Straight to a waiter, which alone is woken.
                wake = takeWaiterLocked(now);
                wake->conn = c;
            } else if (static_cast<int>(idle.size()) < maxIdleLocked()) {
                c->idle_since = now;
                idle.push_back(c);
            } else {
                to_close = c;
                --num_open;
                ++max_idle_closed;
            }
        }
        signalAll(wake);
        delete to_close;
    }

    // A statement past its deadline still runs on `c`. Cancelling it means
    // connecting to the server and waiting for its answer, which a stalled
    // server never gives, so a thread of its own does that and gives the
    // connection back afterwards; meanwhile it keeps its slot. False when
    // the pool is closed or no thread could be started: `c` is then closed.
    bool cancelAside(Conn* c) noexcept {
        {
            std::lock_guard lk(mu);
            if (closed) return false;
        }
        try {
            std::thread([self = shared_from_this(), c] {
                UnbindThread();  // the releasing thread may be bound to its core
                c->CancelAndDrain();
                self->release(c);
            }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // Closes idle connections past the idle time, waking when the oldest expires.
    void cleanLoop() {
        std::unique_lock lk(mu);
        while (!closed) {
            std::vector<Conn*> expired;
            auto now = Clock::now();
            if (max_idle_time.count() > 0) {
                while (!idle.empty() && now - idle.front()->idle_since >= max_idle_time) {
                    expired.push_back(idle.front());
                    idle.pop_front();
                    --num_open;
                    ++max_idle_time_closed;
                }
            }
            if (!expired.empty()) {
                lk.unlock();
                for (Conn* c : expired) delete c;
                lk.lock();
                continue;
            }
            // A connection that comes back later expires later than a full idle
            // time from now, so returning connections never need to wake us.
            if (max_idle_time.count() <= 0) {
                cleaner_cv.wait(lk);
            } else if (idle.empty()) {
                cleaner_cv.wait_until(lk, now + max_idle_time);
            } else {
                cleaner_cv.wait_until(lk, idle.front()->idle_since + max_idle_time);
            }
        }
    }

    // Closes idle connections beyond the idle limit.
    void trimIdle(std::unique_lock<YieldingMutex>& lk) {
        std::vector<Conn*> excess;
        while (static_cast<int>(idle.size()) > maxIdleLocked()) {
            excess.push_back(idle.front());
            idle.pop_front();
            --num_open;
            ++max_idle_closed;
        }
        lk.unlock();
        for (Conn* c : excess) delete c;
    }

    // Runs `op` on a pooled connection, again on another one when a reused
    // connection turned out to be dead.
    template <class Op>
    auto withConn(Deadline deadline, Op&& op) -> decltype(op(std::declval<Conn&>())) {
        for (int attempt = 0;; ++attempt) {
            bool force_new = attempt >= kBadConnRetries;
            auto lease = acquire(deadline, force_new);
            if (!lease) return lease.error();
            auto r = op(*lease->get());
            if (!r && retryable(lease->reused(), lease->get()->Broken(), lease->get()->Delivered(),
                                force_new, r.error())) {
                continue;
            }
            return r;
        }
    }
};

void Pool::Lease::reset() noexcept {
    if (Conn* c = std::exchange(conn_, nullptr)) pool_->release(c);
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(std::string dsn, PoolOptions pool_options) {
    char* err = nullptr;
    PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &err);
    if (options == nullptr) {
        std::string message = err ? err : "pg: out of memory";
        PQfreemem(err);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return Error(std::move(message));
    }
    auto impl = std::make_shared<Impl>();
    impl->options = pool_options;
    bool have_options = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        std::string key = o->keyword;
        std::string value = o->val;
        if (key == "client_encoding") continue;
        if (key == "options") {
            value += ' ';
            value += kSessionOptions;
            have_options = true;
        }
        impl->keys.push_back(std::move(key));
        impl->values.push_back(std::move(value));
    }
    PQconninfoFree(options);
    if (!have_options) {
        impl->keys.emplace_back("options");
        impl->values.emplace_back(kSessionOptions);
    }
    impl->keys.emplace_back("client_encoding");
    impl->values.emplace_back("UTF8");
    for (size_t i = 0; i < impl->keys.size(); ++i) {
        impl->key_ptrs.push_back(impl->keys[i].c_str());
        impl->value_ptrs.push_back(impl->values[i].c_str());
    }
    impl->key_ptrs.push_back(nullptr);
    impl->value_ptrs.push_back(nullptr);
    return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

void Pool::SetMaxOpenConns(int n) {
    std::unique_lock lk(impl_->mu);
    impl_->max_open = n > 0 ? n : 0;
    if (impl_->max_open > 0 && impl_->max_idle > impl_->max_open) impl_->max_idle = impl_->max_open;
    Waiter* wake = nullptr;
    impl_->wakeOpenersLocked(wake);
    impl_->trimIdle(lk);
    signalAll(wake);
}

void Pool::SetMaxIdleConns(int n) {
    std::unique_lock lk(impl_->mu);
    impl_->max_idle = n > 0 ? n : 0;
    impl_->trimIdle(lk);
}

void Pool::SetConnMaxIdleTime(std::chrono::nanoseconds d) {
    std::lock_guard lk(impl_->mu);
    impl_->max_idle_time = d.count() > 0 ? d : std::chrono::nanoseconds(0);
    if (impl_->max_idle_time.count() > 0 && !impl_->cleaner.joinable() && !impl_->closed) {
        impl_->cleaner = std::thread([impl = impl_.get()] { impl->cleanLoop(); });
    }
    impl_->cleaner_cv.notify_one();
}

Stats Pool::stats() const {
    std::lock_guard lk(impl_->mu);
    Stats s;
    s.MaxOpenConnections = impl_->max_open;
    s.OpenConnections = impl_->num_open;
    s.Idle = static_cast<int64_t>(impl_->idle.size());
    s.InUse = s.OpenConnections - s.Idle;
    s.WaitCount = impl_->wait_count;
    s.WaitDuration = impl_->wait_duration;
    s.MaxIdleClosed = impl_->max_idle_closed;
    s.MaxIdleTimeClosed = impl_->max_idle_time_closed;
    return s;
}

void Pool::Close() {
    std::deque<Conn*> idle;
    Waiter* wake = nullptr;
    {
        std::lock_guard lk(impl_->mu);
        if (impl_->closed) return;
        impl_->closed = true;
        idle.swap(impl_->idle);
        impl_->num_open -= static_cast<int>(idle.size());
        for (Waiter* w : impl_->waiters) {
            w->closed = true;
            w->next = wake;
            wake = w;
        }
        impl_->waiters.clear();
        impl_->cleaner_cv.notify_one();
    }
    signalAll(wake);
    if (impl_->cleaner.joinable()) impl_->cleaner.join();
    for (Conn* c : idle) delete c;
}

Status Pool::Ping(Deadline deadline) {
    return impl_->withConn(deadline, [&](Conn& c) -> Status {
        auto r = c.Simple(deadline, ";");
        if (!r) return r.error();
        return {};
    });
}

Status Pool::ExecScript(Deadline deadline, std::string_view sql) {
    return impl_->withConn(deadline, [&](Conn& c) -> Status {
        auto r = c.Simple(deadline, sql);
        if (!r) return r.error();
        return {};
    });
}

Result<int64_t> Pool::ExecParams(Deadline deadline, std::string_view sql,
                                 std::span<const Param> params) {
    auto rows = QueryParams(deadline, sql, params);
    if (!rows) return rows.error();
    return rows->RowsAffected();
}

Result<Rows> Pool::QueryParams(Deadline deadline, std::string_view sql,
                               std::span<const Param> params) {
    return impl_->withConn(deadline, [&](Conn& c) -> Result<Rows> {
        auto r = c.Run(deadline, sql, params);
        if (!r) return r.error();
        return Rows(r->release());
    });
}

Result<Rows> Pool::QueryBinaryParams(Deadline deadline, std::string_view sql,
                                     std::span<const Param> params) {
    return impl_->withConn(deadline, [&](Conn& c) -> Result<Rows> {
        auto r = c.Run(deadline, sql, params, /*binary_results=*/true);
        if (!r) return r.error();
        return Rows(r->release());
    });
}

Result<FirstRow> Pool::QueryRowParams(Deadline deadline, std::string_view sql,
                                      std::span<const Param> params) {
    auto rows = QueryParams(deadline, sql, params);
    if (!rows) return rows.error();
    if (rows->Empty()) return Error(ErrNoRows);
    return FirstRow(std::move(*rows));
}

Result<Tx> Pool::Begin(Deadline deadline) {
    for (int attempt = 0;; ++attempt) {
        bool force_new = attempt >= kBadConnRetries;
        auto lease = impl_->acquire(deadline, force_new);
        if (!lease) return lease.error();
        auto r = lease->get()->Simple(deadline, "BEGIN");
        if (r) return Tx(shared_from_this(), std::move(*lease), deadline);
        if (retryable(lease->reused(), lease->get()->Broken(), lease->get()->Delivered(), force_new,
                      r.error())) {
            continue;
        }
        return r.error();
    }
}

Tx::Tx(std::shared_ptr<Pool> pool, Pool::Lease lease, Deadline deadline)
    : pool_(std::move(pool)), lease_(std::move(lease)), deadline_(deadline) {}

Tx& Tx::operator=(Tx&& other) noexcept {
    if (this != &other) {
        if (lease_) (void)Rollback();
        lease_ = std::move(other.lease_);
        pool_ = std::move(other.pool_);
        deadline_ = other.deadline_;
    }
    return *this;
}

Tx::~Tx() {
    if (lease_) (void)Rollback();
}

Result<Rows> Tx::QueryParams(std::string_view sql, std::span<const Param> params) {
    if (!lease_) return Error(ErrTxDone);
    auto r = lease_->Run(deadline_, sql, params);
    // A lost connection ended the transaction; past its deadline the pool
    // cancels the statement and the transaction is over.
    if (lease_->Broken() || lease_->CancelPending()) lease_.reset();
    if (!r) return r.error();
    return Rows(r->release());
}

Result<int64_t> Tx::ExecParams(std::string_view sql, std::span<const Param> params) {
    auto rows = QueryParams(sql, params);
    if (!rows) return rows.error();
    return rows->RowsAffected();
}

Result<FirstRow> Tx::QueryRowParams(std::string_view sql, std::span<const Param> params) {
    auto rows = QueryParams(sql, params);
    if (!rows) return rows.error();
    if (rows->Empty()) return Error(ErrNoRows);
    return FirstRow(std::move(*rows));
}

Status Tx::Commit() {
    if (!lease_) return Error(ErrTxDone);
    if (lease_->TxStatus() == PQTRANS_INERROR) {
        (void)Rollback();
        return Error("pq: Could not complete operation in a failed transaction");
    }
    auto r = lease_->Simple(deadline_, "COMMIT");
    if (!lease_->Broken() && !lease_->CancelPending() && lease_->TxStatus() != PQTRANS_IDLE) {
        (void)Rollback();  // the commit did not happen; end the transaction
    } else {
        lease_.reset();
    }
    if (!r) return r.error();
    return {};
}

Status Tx::Rollback() {
    if (!lease_) return Error(ErrTxDone);
    // Whatever happens, the connection goes back (a failed rollback leaves
    // it out of idle state, so the pool closes it).
    Pool::Lease lease = std::move(lease_);
    auto r = lease->Simple(Deadline::After(kRollbackGrace), "ROLLBACK");
    if (!r) return r.error();
    return {};
}

}  // namespace platform::pg
