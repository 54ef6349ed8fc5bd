#include "platform/pg/conn.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/base/blocking.hpp"
#include "platform/base/fdwait.hpp"

namespace platform::pg {

namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement may take to wind down before the
// connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(2);
// Past this many cached statements a connection forgets them all.
constexpr size_t kMaxStatements = 512;

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The server forgot the statement (DISCARD, DEALLOCATE) or its plan went
// stale after a schema change; either way the statement did not run.
bool staleStatement(const Error& err) {
    const auto* d = err.As<ServerError>();
    if (d == nullptr) return false;
    return d->sqlstate == "26000" ||
           (d->sqlstate == "0A000" && d->message.starts_with("cached plan must not change"));
}

void ignoreNotice(void*, const char*) {}

}  // namespace

// Socket waits go through WaitFd, so a runtime that runs the caller as a
// coroutine suspends it instead of blocking its thread.
FdReady waitSocket(int fd, short events, Deadline deadline) {
    return WaitFd(fd, events, deadline.IsSet() ? FdDeadline(deadline.When()) : std::nullopt);
}

Error resultError(const PGresult* r, std::string_view sql) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (state == nullptr) return Error(trimmed(PQresultErrorMessage(r)));  // libpq's own
    auto field = [r](int code) {
        const char* v = PQresultErrorField(r, code);
        return std::string(v ? v : "");
    };
    auto detail = std::make_shared<ServerError>();
    detail->sqlstate = state;
    detail->constraint = field(PG_DIAG_CONSTRAINT_NAME);
    detail->message = field(PG_DIAG_MESSAGE_PRIMARY);
    detail->detail = field(PG_DIAG_MESSAGE_DETAIL);
    detail->query = sql;
    std::string message = "pq: " + detail->message;
    return Error::WithDetail(std::move(message), std::move(detail));
}

Result<std::unique_ptr<Conn>> Conn::Connect(const char* const* keys, const char* const* values,
                                            bool prepared_statements, Deadline deadline) {
    // libpq resolves host names inside these calls with a blocking
    // getaddrinfo (a slow resolver would stall every connection of the
    // caller's event loop): they run where blocking waits belong.
    PGconn* raw =
        RunBlocking([&] { return PQconnectStartParams(keys, values, 0); }, BlockingKind::kWait);
    if (raw == nullptr) return Error("pg: out of memory");
    std::unique_ptr<Conn> conn(new Conn(raw, prepared_statements));
    if (PQstatus(raw) == CONNECTION_BAD) return conn->connectionError();
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return conn->connectionError();
        // The socket may change while libpq tries further hosts.
        short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        switch (waitSocket(PQsocket(raw), events, deadline)) {
            case FdReady::kTimeout:
                return Error(ErrDeadlineExceeded);
            case FdReady::kError:
                return Error(std::string("pg: poll: ") + std::strerror(errno));
            case FdReady::kReady:
                break;
        }
        // Moving on to a further host resolves its name here.
        state = RunBlocking([raw] { return PQconnectPoll(raw); }, BlockingKind::kWait);
    }
    if (PQsetnonblocking(raw, 1) != 0) return conn->connectionError();
    PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
    return conn;
}

Conn::~Conn() { PQfinish(conn_); }

bool Conn::Broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

bool Conn::Alive() {
    if (Broken() || cancel_pending_) return false;
    // An idle session hears only notices, notifications and parameter
    // changes; an error message (a terminated session's last words) or the
    // end of the stream means it is gone. One peek tells, without waiting.
    char first = 0;
    ssize_t n = ::recv(PQsocket(conn_), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0 || first == 'E') return false;
    if (PQconsumeInput(conn_) == 0) return false;
    while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
    return !Broken();
}

Error Conn::connectionError() const {
    std::string message = trimmed(PQerrorMessage(conn_));
    if (message.empty()) message = "pg: connection lost";
    return Error(std::move(message));
}

Result<ResultPtr> Conn::Run(Deadline deadline, std::string_view sql, std::span<const Param> params,
                            bool binary_results) {
    delivered_ = false;
    if (cancel_pending_) return Error("pg: connection is busy with a cancelled statement");
    if (deadline.Expired()) return Error(ErrDeadlineExceeded);
    // libpq reads text parameters up to the first NUL: refuse rather than cut them short.
    for (const Param& p : params) {
        if (!p.IsNull() && !p.Binary() && std::memchr(p.Data(), 0, p.Length()) != nullptr) {
            return Error("pq: text parameter contains a NUL byte");
        }
    }
    values_.clear();
    lengths_.clear();
    formats_.clear();
    types_.clear();
    for (const Param& p : params) {
        values_.push_back(p.Data());
        lengths_.push_back(p.Length());
        formats_.push_back(p.Binary() ? 1 : 0);
        types_.push_back(p.Type());
    }
    auto r = run(deadline, sql, binary_results);
    // Outside a transaction a stale statement is prepared afresh and run once more.
    if (!r && prepared_ && !Broken() && TxStatus() == PQTRANS_IDLE && staleStatement(r.error())) {
        if (auto it = statements_.find(sql); it != statements_.end()) statements_.erase(it);
        r = run(deadline, sql, binary_results);
    }
    return r;
}

Result<ResultPtr> Conn::run(Deadline deadline, std::string_view sql, bool binary_results) {
    if (Status s = send(deadline, sql, binary_results); !s) return s.error();
    return collect(deadline, sql);
}

// Hands the statement with the parameters in values_ etc. to libpq: as the
// connection's prepared statement of that text (prepared on first use), or
// unnamed. An unnamed statement is parsed, bound and run in one round trip
// and leaves nothing behind on the server session, which is what a pooler
// that moves a client between sessions (PgBouncer's transaction mode) needs.
Status Conn::send(Deadline deadline, std::string_view sql, bool binary_results) {
    if (!prepared_) {
        text_.assign(sql);  // libpq wants the text NUL-terminated
        if (PQsendQueryParams(conn_, text_.c_str(), static_cast<int>(values_.size()), types_.data(),
                              values_.data(), lengths_.data(), formats_.data(),
                              binary_results ? 1 : 0) == 0) {
            return connectionError();
        }
        return {};
    }
    const Statement* st = nullptr;
    if (auto it = statements_.find(sql); it != statements_.end() && it->second.types == types_) {
        st = &it->second;
    } else {
        Error err;
        st = prepare(deadline, sql, err);
        if (st == nullptr) return err;
    }
    delivered_ = false;
    if (PQsendQueryPrepared(conn_, st->name.c_str(), static_cast<int>(values_.size()),
                            values_.data(), lengths_.data(), formats_.data(),
                            binary_results ? 1 : 0) == 0) {
        return connectionError();
    }
    return {};
}

const Conn::Statement* Conn::prepare(Deadline deadline, std::string_view sql, Error& err) {
    if (statements_.size() >= kMaxStatements) {
        if (auto r = Simple(deadline, "DEALLOCATE ALL"); !r) {
            err = r.error();
            return nullptr;
        }
        statements_.clear();
    }
    char name[24] = {'s'};
    auto end = std::to_chars(name + 1, name + sizeof name, ++next_statement_).ptr;
    Statement st{std::string(name, end), types_};
    text_.assign(sql);  // libpq wants the text NUL-terminated
    if (PQsendPrepare(conn_, st.name.c_str(), text_.c_str(), static_cast<int>(types_.size()),
                      types_.data()) == 0) {
        err = connectionError();
        return nullptr;
    }
    if (auto r = collect(deadline, sql); !r) {
        err = r.error();
        return nullptr;
    }
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        it = statements_.emplace(std::string(sql), std::move(st)).first;
    } else {
        it->second = std::move(st);  // same text, other parameter types
    }
    return &it->second;
}

Result<ResultPtr> Conn::Simple(Deadline deadline, std::string_view sql) {
    delivered_ = false;
    if (cancel_pending_) return Error("pg: connection is busy with a cancelled statement");
    if (Broken()) return connectionError();
    if (deadline.Expired()) return Error(ErrDeadlineExceeded);
    text_.assign(sql);
    if (PQsendQuery(conn_, text_.c_str()) == 0) return connectionError();
    return collect(deadline, sql);
}

// A statement past its deadline is left running: the caller answers now, and
// the pool cancels it off the caller's path (CancelAndDrain).
Result<ResultPtr> Conn::collect(Deadline deadline, std::string_view sql) {
    bool timed_out = false;
    auto r = gather(deadline, sql, timed_out);
    if (timed_out) cancel_pending_ = true;
    return r;
}

// Sends what libpq holds and reads every result of the command. The first
// error wins; otherwise the last result is returned.
Result<ResultPtr> Conn::gather(Deadline deadline, std::string_view sql, bool& timed_out) {
    int fd = PQsocket(conn_);
    auto wait = [&](short events) -> Status {
        FdReady w = waitSocket(fd, events, deadline);
        if (w == FdReady::kTimeout) {
            timed_out = true;
            return Error(ErrDeadlineExceeded);
        }
        if (w == FdReady::kError || PQconsumeInput(conn_) == 0) {
            broken_ = true;
            return connectionError();
        }
        return {};
    };
    for (;;) {
        int f = PQflush(conn_);
        if (f == 0) {
            delivered_ = true;
            break;
        }
        if (f < 0) {
            broken_ = true;
            return connectionError();
        }
        // Read while waiting to write, or a server blocked on its own output deadlocks us.
        if (Status s = wait(POLLIN | POLLOUT); !s) return s.error();
    }
    // On loopback the server has often answered by the time the send
    // returns, so read once before waiting: one poll less per statement.
    if (PQconsumeInput(conn_) == 0) {
        broken_ = true;
        return connectionError();
    }
    ResultPtr first_error;
    ResultPtr last;
    for (;;) {
        while (PQisBusy(conn_) != 0) {
            if (Status s = wait(POLLIN); !s) return s.error();
        }
        ResultPtr r(PQgetResult(conn_));
        if (!r) break;
        switch (PQresultStatus(r.get())) {
            case PGRES_FATAL_ERROR:
                if (!first_error) first_error = std::move(r);
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                broken_ = true;  // we never speak COPY; the connection is stuck in it
                return Error("pg: COPY is not supported");
            default:
                last = std::move(r);
        }
    }
    if (first_error) return resultError(first_error.get(), sql);
    if (Broken()) return connectionError();
    return last;
}

void Conn::CancelAndDrain() {
    cancel_pending_ = false;
    bool sent = false;
    if (PGcancel* cancel = PQgetCancel(conn_)) {
        char buf[256];
        sent = PQcancel(cancel, buf, sizeof buf) != 0;
        PQfreeCancel(cancel);
    }
    if (!sent) {
        broken_ = true;
        return;
    }
    // Wait for the cancelled statement's end so the connection is clean again.
    bool timed_out = false;
    (void)gather(Deadline::After(kCancelGrace), {}, timed_out);
    if (!timed_out && !Broken() && TxStatus() != PQTRANS_IDLE) {
        (void)Simple(Deadline::After(kCancelGrace), "ROLLBACK");
    }
    if (timed_out || cancel_pending_ || TxStatus() != PQTRANS_IDLE) broken_ = true;
    cancel_pending_ = false;
}

}  // namespace platform::pg
