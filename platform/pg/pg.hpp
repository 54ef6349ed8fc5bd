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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/pg/codec.hpp"

struct pg_result;  // libpq's PGresult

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

// One statement parameter. Made implicitly from the supported C++ types; a
// Param made from a view (text, bytes) refers to the caller's data and must
// not outlive it.
class Param {
  public:
    Param(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): SQL NULL
    Param(std::nullopt_t) {}  // NOLINT
    Param(std::string_view text)
        : kind_(Kind::kView), view_(text.data()), len_(text.size()) {}  // NOLINT
    Param(const std::string& text) : Param(std::string_view(text)) {}   // NOLINT
    Param(const char* text) : Param(std::string_view(text)) {}          // NOLINT
    Param(bool value);                                                  // NOLINT
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Param(T value) {  // NOLINT
        if constexpr (std::is_signed_v<T>) {
            setInteger(static_cast<int64_t>(value));
        } else {
            setUnsigned(static_cast<uint64_t>(value));
        }
    }
    Param(double value);                    // NOLINT
    Param(std::span<const uint8_t> bytes);  // NOLINT: bytea
    Param(const std::vector<uint8_t>& bytes) : Param(std::span<const uint8_t>(bytes)) {}  // NOLINT
    Param(const Time& time);                   // NOLINT: timestamptz
    Param(std::span<const std::string> list);  // NOLINT: text[]
    Param(const std::vector<std::string>& list)
        : Param(std::span<const std::string>(list)) {}  // NOLINT
    template <class T>
    Param(const std::optional<T>& value) {  // NOLINT: NULL when empty
        if (value) *this = Param(*value);
    }

    [[nodiscard]] bool IsNull() const { return kind_ == Kind::kNull; }
    [[nodiscard]] const char* Data() const;
    [[nodiscard]] int Length() const { return static_cast<int>(len_); }
    [[nodiscard]] bool Binary() const { return binary_; }
    [[nodiscard]] unsigned Type() const { return type_; }  // 0: the server infers it

  private:
    enum class Kind : uint8_t { kNull, kView, kInline, kOwned };
    void setInteger(int64_t value);
    void setUnsigned(uint64_t value);

    Kind kind_ = Kind::kNull;
    bool binary_ = false;
    unsigned type_ = 0;
    const char* view_ = nullptr;
    size_t len_ = 0;
    char inline_[40]{};
    std::string owned_;
};

// A view of one row of a result; valid while the Rows it came from lives.
class Row {
  public:
    Row(const pg_result* result, int index) : result_(result), index_(index) {}

    [[nodiscard]] int Columns() const;
    [[nodiscard]] std::string_view ColumnName(int col) const;
    [[nodiscard]] bool IsNull(int col) const;
    // The column's text as the server sent it (empty for NULL).
    [[nodiscard]] std::string_view Text(int col) const;

    // Reads column `col` as T: std::string, std::string_view (a view into the
    // result), int64_t, int32_t, bool, double, std::vector<uint8_t> (bytea),
    // Time (timestamptz, timestamp, date), std::vector<std::string> (text[]),
    // std::vector<std::optional<std::string>>, or std::optional of any of these.
    template <class T>
    [[nodiscard]] Result<T> Get(int col) const {
        T out{};
        if (Status s = Read(col, out); !s) return s.error();
        return out;
    }
    // Reads the columns in order into `out...`; their number must match.
    template <class... T>
    Status Scan(T&... out) const {
        if (Status s = checkArity(sizeof...(T)); !s) return s;
        int col = 0;
        Status s;
        (void)((s = Read(col++, out)).ok() && ...);
        return s;
    }
    template <class T>
    Status Read(int col, T& out) const {
        if (Status s = checkColumn(col); !s) return s;
        if constexpr (IsOptional<T>::value) {
            if (IsNull(col)) {
                out.reset();
                return {};
            }
            typename T::value_type value{};
            if (Status s = Decode(Text(col), value); !s) return scanError(col, s.error());
            out = std::move(value);
            return {};
        } else {
            if (IsNull(col)) return nullError(col);
            if (Status s = Decode(Text(col), out); !s) return scanError(col, s.error());
            return {};
        }
    }

  private:
    template <class T>
    struct IsOptional : std::false_type {};
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {};

    [[nodiscard]] Status checkArity(size_t n) const;
    [[nodiscard]] Status checkColumn(int col) const;
    [[nodiscard]] Error nullError(int col) const;
    [[nodiscard]] Error scanError(int col, const Error& cause) const;

    const pg_result* result_;
    int index_;
};

// The complete result of a query; iterate it for its rows.
class Rows {
  public:
    Rows() = default;
    explicit Rows(pg_result* result) : result_(result) {}

    [[nodiscard]] int Size() const;
    [[nodiscard]] bool Empty() const { return Size() == 0; }
    [[nodiscard]] Row operator[](int i) const { return Row(result_.get(), i); }

    class Iterator {
      public:
        Iterator(const pg_result* r, int i) : r_(r), i_(i) {}
        Row operator*() const { return Row(r_, i_); }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

      private:
        const pg_result* r_;
        int i_;
    };
    [[nodiscard]] Iterator begin() const { return {result_.get(), 0}; }
    [[nodiscard]] Iterator end() const { return {result_.get(), Size()}; }

  private:
    struct Clear {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Clear> result_;
};

// The one row QueryRow found (further rows are ignored, as in database/sql).
class FirstRow {
  public:
    explicit FirstRow(Rows rows) : rows_(std::move(rows)) {}
    [[nodiscard]] Row row() const { return rows_[0]; }
    template <class T>
    [[nodiscard]] Result<T> Get(int col) const {
        return row().Get<T>(col);
    }
    template <class... T>
    Status Scan(T&... out) const {
        return row().Scan(out...);
    }
    [[nodiscard]] bool IsNull(int col) const { return row().IsNull(col); }

  private:
    Rows rows_;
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
class Pool;

// A transaction on one connection. Its deadline (given to Begin) covers every
// statement and the commit. Destroying it without Commit rolls it back.
class Tx {
  public:
    Tx(Tx&& other) noexcept;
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

    // Commits; a transaction in which a statement failed is rolled back and
    // Commit reports an error.
    Status Commit();
    // Rolls back; after Commit or Rollback it returns ErrTxDone.
    Status Rollback();

    Result<int64_t> ExecParams(std::string_view sql, std::span<const Param> params);
    Result<Rows> QueryParams(std::string_view sql, std::span<const Param> params);
    Result<FirstRow> QueryRowParams(std::string_view sql, std::span<const Param> params);

  private:
    friend class Pool;
    Tx(std::shared_ptr<Pool> pool, Conn* conn, Deadline deadline);
    Result<Rows> run(std::string_view sql, std::span<const Param> params);
    void finish();

    std::shared_ptr<Pool> pool_;
    Conn* conn_ = nullptr;  // null once the transaction is done
    Deadline deadline_;
};

// A pool of connections to one server. Thread-safe; share it through the
// shared_ptr that Open returns.
class Pool : public std::enable_shared_from_this<Pool> {
  public:
    // Checks the connection string (key=value or URI form) without connecting.
    static Result<std::shared_ptr<Pool>> Open(std::string dsn);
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

  private:
    friend class Tx;
    struct Impl;
    explicit Pool(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pg
