// Results read row by row (libpq's single-row mode), for answers that stream
// a large result: the server keeps sending while the caller handles a row,
// and no result is ever held whole.
#include <poll.h>

#include <cstring>

#include "platform/base/fdwait.hpp"
#include "platform/pg/conn.hpp"

namespace platform::pg {

Status Conn::RunEach(Deadline deadline, std::string_view sql, std::span<const Param> params,
                     const std::function<Status(const Row&)>& each) {
    delivered_ = false;
    if (deadline.Expired()) return Error(ErrDeadlineExceeded);
    values_.clear();
    lengths_.clear();
    formats_.clear();
    types_.clear();
    for (const Param& p : params) {
        if (!p.IsNull() && !p.Binary() && std::memchr(p.Data(), 0, p.Length()) != nullptr) {
            return Error("pq: text parameter contains a NUL byte");
        }
        values_.push_back(p.Data());
        lengths_.push_back(p.Length());
        formats_.push_back(p.Binary() ? 1 : 0);
        types_.push_back(p.Type());
    }
    if (Status s = send(deadline, sql); !s) return s;
    if (PQsetSingleRowMode(conn_) == 0) {
        broken_ = true;
        return connectionError();
    }

    // Past the deadline, or once the caller stops, the rest of the rows would
    // have to be read or cancelled: the connection is dropped instead, which
    // ends the statement and the transaction on the server.
    const int fd = PQsocket(conn_);
    auto wait = [&](short events) -> Status {
        switch (waitSocket(fd, events, deadline)) {
            case FdReady::kTimeout:
                broken_ = true;
                return Error(ErrDeadlineExceeded);
            case FdReady::kError:
                broken_ = true;
                return connectionError();
            case FdReady::kReady:
                if (PQconsumeInput(conn_) == 0) {
                    broken_ = true;
                    return connectionError();
                }
                return {};
        }
        return {};
    };
    for (;;) {
        const int f = PQflush(conn_);
        if (f == 0) break;
        if (f < 0) {
            broken_ = true;
            return connectionError();
        }
        if (Status s = wait(POLLIN | POLLOUT); !s) return s;
    }
    delivered_ = true;

    Error first_error;
    for (;;) {
        while (PQisBusy(conn_) != 0) {
            if (Status s = wait(POLLIN); !s) return s;
        }
        ResultPtr r(PQgetResult(conn_));
        if (!r) break;
        switch (PQresultStatus(r.get())) {
            case PGRES_SINGLE_TUPLE:
                if (Status s = each(Row(r.get(), 0)); !s) {
                    broken_ = true;
                    return s;
                }
                break;
            case PGRES_FATAL_ERROR:
                if (!first_error) first_error = resultError(r.get(), sql);
                break;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                broken_ = true;
                return Error("pg: COPY is not supported");
            default:
                break;  // the empty result that ends the rows
        }
    }
    if (first_error) return first_error;
    if (Broken()) return connectionError();
    return {};
}

Status Tx::QueryEachParams(std::string_view sql, std::span<const Param> params,
                           const std::function<Status(const Row&)>& each) {
    if (!lease_) return Error(ErrTxDone);
    Status s = lease_->RunEach(deadline_, sql, params, each);
    if (lease_->Broken()) lease_.reset();  // the transaction ended with the connection
    return s;
}

}  // namespace platform::pg
