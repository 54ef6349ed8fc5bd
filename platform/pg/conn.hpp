#pragma once
// One server connection, used by one thread at a time: connecting and running
// statements under a deadline, with prepared statements cached by their text
// (or, without them, every statement sent unnamed). Internal to the pool.
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/fdwait.hpp"
#include "platform/pg/pg.hpp"

namespace platform::pg {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class Conn {
  public:
    // Opens a connection with libpq's keyword/value arrays (null-terminated).
    // Without `prepared_statements` no named statement is ever created.
    static Result<std::unique_ptr<Conn>> Connect(const char* const* keys, const char* const* values,
                                                 bool prepared_statements, Deadline deadline);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Runs one statement with parameters (prepared, unless the connection
    // was opened without prepared statements); returns its result, in
    // binary form when asked.
    Result<ResultPtr> Run(Deadline deadline, std::string_view sql, std::span<const Param> params,
                          bool binary_results = false);
    // Runs one statement in single-row mode, handing each row to `each` as it
    // arrives (stream.cpp). An error of `each` cancels the rest and is returned.
    Status RunEach(Deadline deadline, std::string_view sql, std::span<const Param> params,
                   const std::function<Status(const Row&)>& each);
    // Runs text that may hold several statements; returns the last result.
    Result<ResultPtr> Simple(Deadline deadline, std::string_view sql);

    // The connection is lost or in an unknown state and must not be reused.
    [[nodiscard]] bool Broken() const;
    // The last statement reached the server in full, so it may have run.
    [[nodiscard]] bool Delivered() const { return delivered_; }
    // A statement outlived its deadline and still runs on the server: the
    // connection is usable again only after CancelAndDrain.
    [[nodiscard]] bool CancelPending() const { return cancel_pending_; }
    // Asks the server to cancel that statement and waits (bounded) for its
    // end, rolling back an open transaction. Blocks for as long as the
    // server takes to take the cancel request: not for a request's thread.
    void CancelAndDrain();
    // For an idle connection: reads what the server sent meanwhile (a
    // terminated backend says so and closes) and tells whether it is usable.
    [[nodiscard]] bool Alive();
    [[nodiscard]] PGTransactionStatusType TxStatus() const { return PQtransactionStatus(conn_); }

    std::chrono::steady_clock::time_point idle_since;  // set by the pool
    const void* released_by = nullptr;                 // the pool's mark of that thread

  private:
    struct Statement {
        std::string name;
        std::vector<Oid> types;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Conn(PGconn* conn, bool prepared) : conn_(conn), prepared_(prepared) {}
    Result<ResultPtr> run(Deadline deadline, std::string_view sql, bool binary_results);
    Status send(Deadline deadline, std::string_view sql, bool binary_results = false);
    const Statement* prepare(Deadline deadline, std::string_view sql, Error& err);
    Result<ResultPtr> collect(Deadline deadline, std::string_view sql);
    Result<ResultPtr> gather(Deadline deadline, std::string_view sql, bool& timed_out);
    Error connectionError() const;

    PGconn* conn_;
    const bool prepared_;
    bool broken_ = false;
    bool delivered_ = false;
    bool cancel_pending_ = false;
    std::unordered_map<std::string, Statement, Hash, std::equal_to<>> statements_;
    uint64_t next_statement_ = 0;
    // Reused per statement so the hot path allocates nothing.
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    std::vector<Oid> types_;
    std::string text_;
};

// Shared by the statement paths of Conn (conn.cpp, stream.cpp).
// A socket wait through WaitFd, so a coroutine runtime suspends the caller.
FdReady waitSocket(int fd, short events, Deadline deadline);
// The server's error with its SQLSTATE and constraint, or libpq's own.
Error resultError(const PGresult* r, std::string_view sql);

}  // namespace platform::pg
