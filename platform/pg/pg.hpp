#pragma once
// A PostgreSQL connection pool on libpq with the behaviour of Go's database/sql:
// limits on open and idle connections, an idle time, wait statistics, and
// per-operation deadlines that cancel the running statement.
//
//   auto pool = pg::Pool::Open(dsn);                       // validates, does not connect
//   auto n = (*pool)->Exec(pg::Deadline::After(3s), "UPDATE t SET a = $1 WHERE id = $2", a, id);
//   auto row = (*pool)->QueryRow(pg::Deadline::None(), "SELECT name FROM t WHERE id = $1", id);
//   if (!row) return row.error();                          // may be pg::ErrNoRows
//   std::string name;
//   if (auto s = row->Scan(name); !s) return s.error();
//
// Query reads the whole result before it returns, so the connection is back in
// the pool while the caller walks the rows, and no deadline is needed for that.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/pg/rows.hpp"

namespace platform::pg {

inline constexpr ErrorKind ErrNoRows{"sql: no rows in result set"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind ErrPoolClosed{"sql: database is closed"};
inline constexpr ErrorKind ErrTxDone{"sql: transaction has already been committed or rolled back"};

// Carried by every error the server reported; reach it with err.As<pg::ServerError>().
struct ServerError : ErrorDetail {
    std::string sqlstate;    // e.g. "23505"
    std::string constraint;  // the violated constraint, when the server names one
    std::string message;     // the primary message, without "pq: "
    std::string detail;      // the server's DETAIL line, if any
    std::string query;       // the statement text that failed
};

// When an operation must give up: never, or at a steady-clock instant.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    constexpr Deadline() = default;
    static constexpr Deadline None() { return {}; }
    static Deadline After(std::chrono::nanoseconds d) { return At(Clock::now() + d); }
    static Deadline At(Clock::time_point when) {
        Deadline d;
        d.set_ = true;
        d.when_ = when;
        return d;
    }

    [[nodiscard]] bool IsSet() const { return set_; }
    [[nodiscard]] Clock::time_point When() const { return when_; }
    [[nodiscard]] bool Expired() const { return set_ && Clock::now() >= when_; }

  private:
    bool set_ = false;
    Clock::time_point when_{};
};

// Pool statistics, with the meanings of database/sql's DBStats.
struct Stats {
    int64_t MaxOpenConnections = 0;  // 0: no limit
    int64_t OpenConnections = 0;     // in use + idle (+ being opened)
    int64_t InUse = 0;
    int64_t Idle = 0;
    int64_t WaitCount = 0;                    // callers that had to wait for a connection
    std::chrono::nanoseconds WaitDuration{};  // their total wait
    int64_t MaxIdleClosed = 0;                // closed because the idle limit was reached
    int64_t MaxIdleTimeClosed = 0;            // closed after the idle time
    int64_t MaxLifetimeClosed = 0;            // closed after their lifetime (no lifetime is set)
};

class Conn;  // one server connection (internal)
class Tx;

// How the pool speaks to its server, fixed when it is opened.
struct PoolOptions {
    // Each connection prepares a statement once and reuses it by name (the
    // fast path). Off: every statement goes unnamed, so nothing outlives a
    // transaction on a server session; a pooler that hands sessions from
    // client to client per transaction (PgBouncer's transaction mode) needs that.
    bool prepared_statements = true;
};

// A pool of connections to one server. Thread-safe; share it through the
// shared_ptr that Open returns.
class Pool : public std::enable_shared_from_this<Pool> {
  public:
    // Checks the connection string (key=value or URI form) without connecting.
    static Result<std::shared_ptr<Pool>> Open(std::string dsn, PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void SetMaxOpenConns(int n);  // <= 0: no limit
    void SetMaxIdleConns(int n);  // <= 0: keep none; never above the open limit
    void SetConnMaxIdleTime(std::chrono::nanoseconds d);  // <= 0: never close for idleness
    [[nodiscard]] Stats stats() const;

    // Checks that the server answers (opening a connection if none is idle).
    Status Ping(Deadline deadline);
    // Closes idle connections now and in-use ones when they come back; later
    // operations fail with ErrPoolClosed.
    void Close();

    template <class... Args>
    Result<int64_t> Exec(Deadline deadline, std::string_view sql, const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return ExecParams(deadline, sql, params);
    }
    template <class... Args>
    Result<Rows> Query(Deadline deadline, std::string_view sql, const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return QueryParams(deadline, sql, params);
    }
    template <class... Args>
    Result<FirstRow> QueryRow(Deadline deadline, std::string_view sql, const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return QueryRowParams(deadline, sql, params);
    }
    // As Query, with the columns in the server's binary form: for results
    // that are mostly bytea, which then takes neither hex on the server nor
    // parsing here, at half the bytes. Row reads text types, bytea, integers
    // and booleans from it and refuses other types.
    template <class... Args>
    Result<Rows> QueryBinary(Deadline deadline, std::string_view sql, const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return QueryBinaryParams(deadline, sql, params);
    }
    // Runs text that may hold several statements and no parameters (migrations).
    Status ExecScript(Deadline deadline, std::string_view sql);
    // Begins a transaction whose statements and commit all run under `deadline`.
    Result<Tx> Begin(Deadline deadline);

    Result<int64_t> ExecParams(Deadline deadline, std::string_view sql,
                               std::span<const Param> params);
    Result<Rows> QueryParams(Deadline deadline, std::string_view sql,
                             std::span<const Param> params);
    Result<FirstRow> QueryRowParams(Deadline deadline, std::string_view sql,
                                    std::span<const Param> params);
    Result<Rows> QueryBinaryParams(Deadline deadline, std::string_view sql,
                                   std::span<const Param> params);

  private:
    friend class Tx;
    struct Impl;

    // A connection taken from the pool; it goes back when the lease ends,
    // whichever way the holder leaves.
    class Lease {
      public:
        Lease() = default;
        Lease(Impl* pool, Conn* conn, bool reused) : pool_(pool), conn_(conn), reused_(reused) {}
        Lease(Lease&& other) noexcept
            : pool_(other.pool_),
              conn_(std::exchange(other.conn_, nullptr)),
              reused_(other.reused_) {}
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                reset();
                pool_ = other.pool_;
                conn_ = std::exchange(other.conn_, nullptr);
                reused_ = other.reused_;
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }

        [[nodiscard]] Conn* get() const { return conn_; }
        Conn* operator->() const { return conn_; }
        explicit operator bool() const { return conn_ != nullptr; }
        // The connection was idle in the pool before (not freshly opened).
        [[nodiscard]] bool reused() const { return reused_; }
        // Gives the connection back now.
        void reset() noexcept;

      private:
        Impl* pool_ = nullptr;
        Conn* conn_ = nullptr;
        bool reused_ = false;
    };

    explicit Pool(std::shared_ptr<Impl> impl);

    std::shared_ptr<Impl> impl_;  // shared with cancellations still running
};

// A transaction on one connection. Its deadline (given to Begin) covers every
// statement and the commit. Destroying it without Commit rolls it back.
class Tx {
  public:
    Tx(Tx&& other) noexcept = default;
    Tx& operator=(Tx&& other) noexcept;
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();

    template <class... Args>
    Result<int64_t> Exec(std::string_view sql, const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return ExecParams(sql, params);
    }
    template <class... Args>
    Result<Rows> Query(std::string_view sql, const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return QueryParams(sql, params);
    }
    template <class... Args>
    Result<FirstRow> QueryRow(std::string_view sql, const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return QueryRowParams(sql, params);
    }

    // Runs a query and hands its rows to `each` one at a time as the server
    // sends them, so that no result is ever held whole; the server keeps
    // producing while the caller works. An error returned by `each` ends the
    // statement and the transaction (the connection is dropped) and is
    // returned.
    template <class... Args>
    Status QueryEach(std::string_view sql, const std::function<Status(const Row&)>& each,
                     const Args&... args) {
        const std::array<Param, sizeof...(Args)> params{Param(args)...};
        return QueryEachParams(sql, params, each);
    }

    // Commits; a transaction in which a statement failed is rolled back and
    // Commit reports an error.
    Status Commit();
    // Rolls back; after Commit or Rollback it returns ErrTxDone.
    Status Rollback();

    Result<int64_t> ExecParams(std::string_view sql, std::span<const Param> params);
    Result<Rows> QueryParams(std::string_view sql, std::span<const Param> params);
    Result<FirstRow> QueryRowParams(std::string_view sql, std::span<const Param> params);
    Status QueryEachParams(std::string_view sql, std::span<const Param> params,
                           const std::function<Status(const Row&)>& each);

  private:
    friend class Pool;
    Tx(std::shared_ptr<Pool> pool, Pool::Lease lease, Deadline deadline);

    std::shared_ptr<Pool> pool_;  // keeps the lease's pool alive
    Pool::Lease lease_;           // empty once the transaction is done
    Deadline deadline_;
};

}  // namespace platform::pg
