// The read of every authenticated request — the identity owning a token and
// its member, one statement — through the models, from many threads at once.
// MOLVAN_BENCH_DSN names a migrated database; the token is written to
// MOLVAN_BENCH_TOKEN_FILE so that the reference can run the same statements.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "internal/data/models.hpp"

namespace {

struct Fixture {
    data::Models models;
    std::string token;
};

// The static is initialised by whichever benchmark thread arrives first while the others wait, so
// one member and one token serve the whole process. A throw leaves it uninitialised.
const Fixture& fixture() {
    static const Fixture f = [] {
        const char* dsn = std::getenv("MOLVAN_BENCH_DSN");
        if (dsn == nullptr) throw std::runtime_error("MOLVAN_BENCH_DSN is not set");
        auto pool = platform::pg::Pool::Open(dsn);
        if (!pool) throw std::runtime_error(pool.error().Message());
        (*pool)->SetMaxOpenConns(64);
        (*pool)->SetMaxIdleConns(64);
        Fixture fx{data::NewModels(*pool), {}};

        data::User user;
        // The time in seconds gives a later run on the same database a new address to register.
        user.Email = "token-bench-" + std::to_string(std::time(nullptr)) + "@example.org";
        user.Name = "Bench";
        user.DateOfBirth = platform::Time::Now();
        user.Activated = true;
        data::UserIdentity identity;
        identity.ProviderID = data::ProviderLocal;
        identity.ProviderUserID = user.Email;
        if (auto st = identity.Password.Set("bench-password"); !st) {
            throw std::runtime_error(st.error().Message());
        }
        if (auto st = fx.models.Users.ExecuteRegistrationTx(user, identity); !st) {
            throw std::runtime_error(st.error().Message());
        }
        // Must follow the registration, since the token is tied to the ids of the user and its
        // identity.
        auto token = fx.models.Tokens.New(user.ID, identity.ID, std::chrono::hours(24),
                                          data::ScopeAuthentication);
        if (!token) throw std::runtime_error(token.error().Message());
        fx.token = token->Plaintext;
        if (const char* file = std::getenv("MOLVAN_BENCH_TOKEN_FILE")) {
            // The temporary stream closes at the end of this statement, so the token is on file
            // before measuring starts.
            std::ofstream(file) << fx.token;
        }
        return fx;
    }();
    return f;
}

void BM_TokenLookup(benchmark::State& state) {
    // Fetched before the loop, because timing begins with the loop and registration must not
    // count.
    const Fixture& fx = fixture();
    for (auto _ : state) {
        auto owner = fx.models.Users.GetOwnerOfToken(data::ScopeAuthentication, fx.token, false);
        if (!owner || !owner->Member) {
            state.SkipWithError(owner ? "the token has no member"
                                      : owner.error().Message().c_str());
            break;
        }
        benchmark::DoNotOptimize(owner);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Sixteen threads stay below the pool's 64 connections, so lookups do not queue for one.
// Wall-clock time is used because CPU time would leave out the wait for the database.
BENCHMARK(BM_TokenLookup)->Threads(16)->UseRealTime()->MinTime(5);

BENCHMARK_MAIN();
