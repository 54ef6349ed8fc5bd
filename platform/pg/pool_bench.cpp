// Many threads running prepared statements through one pool, beside the same
// threads each on a connection of its own (the floor the pool is measured
// against), and the pool without prepared statements (what PgBouncer's
// transaction mode costs). Needs MOLVAN_TEST_PG_DSN; run with
// --benchmark_min_time=3.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/pg/pg.hpp"

namespace {

using platform::pg::Deadline;
using platform::pg::Pool;

constexpr int kMaxThreads = 128;
constexpr const char* kStatement = "SELECT $1::bigint + 1, $2::text";

const char* dsn() {
    const char* d = std::getenv("MOLVAN_TEST_PG_DSN");
    return d != nullptr ? d : "";
}

std::shared_ptr<Pool> openPool(bool prepared_statements) {
    auto p = Pool::Open(dsn(), {.prepared_statements = prepared_statements});
    if (!p) std::abort();
    (*p)->SetMaxOpenConns(kMaxThreads);
    (*p)->SetMaxIdleConns(kMaxThreads);
    (*p)->SetConnMaxIdleTime(std::chrono::minutes(15));
    return *p;
}

template <bool kPrepared>
void BM_Pool(benchmark::State& state) {
    static const std::shared_ptr<Pool> shared = openPool(kPrepared);
    Pool& pool = *shared;
    int64_t n = state.thread_index();
    for (auto _ : state) {
        auto row = pool.QueryRow(Deadline::After(std::chrono::seconds(3)), kStatement, n,
                                 "authentication");
        if (!row) {
            state.SkipWithError(row.error().Message().c_str());
            break;
        }
        benchmark::DoNotOptimize(row->row().Text(0));
    }
    state.SetItemsProcessed(state.iterations());
}

// libpq straight, one connection per thread, as a load generator would do.
void BM_Direct(benchmark::State& state) {
    PGconn* conn = PQconnectdb(dsn());
    if (PQstatus(conn) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn));
        PQfinish(conn);
        return;
    }
    PQclear(PQprepare(conn, "s", kStatement, 2, nullptr));
    std::string n = std::to_string(state.thread_index());
    const char* values[] = {n.c_str(), "authentication"};
    for (auto _ : state) {
        PGresult* r = PQexecPrepared(conn, "s", 2, values, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(PQgetvalue(r, 0, 0));
        PQclear(r);
    }
    PQfinish(conn);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Pool<true>)->Name("BM_Pool")->ThreadRange(1, 64)->UseRealTime();
BENCHMARK(BM_Pool<false>)->Name("BM_PoolUnnamed")->ThreadRange(1, 64)->UseRealTime();
BENCHMARK(BM_Direct)->ThreadRange(1, 64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
