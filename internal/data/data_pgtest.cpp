// The models against a real PostgreSQL (MOLVAN_TEST_PG_DSN). The migrations
// are applied once to a template database; every test gets a fresh copy.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "internal/crypto/crypto.hpp"
#include "internal/crypto/rsa.hpp"
#include "internal/data/db.hpp"
#include "internal/data/models.hpp"
#include "platform/json/encode.hpp"
#include "tests/support/service.hpp"

namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using platform::Status;
using platform::Time;

// A path relative to the working directory, as is scripts/migrate further down, so the tests have
// to be started from the directory that holds both migrations/ and scripts/.
const char* const kMigrations = "migrations/molvan";

// Every other database is reached by appending " dbname=..." to this string, so it has to be in
// the keyword=value form and not a URI.
std::string base_dsn;      // NOLINT: set once by the environment
// Stays empty until Databases::SetUp has a server to work with; TearDown takes an empty name to
// mean that there is nothing to drop.
std::string template_db;   // NOLINT
// Numbers the databases of the tests. Together with the process id it gives names such as
// data_4711_0 and data_4711_1, so neither two tests nor two test processes on one server meet in a
// database.
std::atomic<int> next_db;  // NOLINT

// ASSERT macros work only in functions that return void, so a failure leaves by exception here,
// and GoogleTest reports that as a failure of the running test.
std::shared_ptr<pg::Pool> mustOpen(const std::string& dsn) {
    auto pool = pg::Pool::Open(dsn);
    if (!pool) throw std::runtime_error(pool.error().Message());
    return *pool;
}

// Runs a whole script, which may hold several statements, within 30 seconds. The statement text
// goes into the exception because the server's message alone would not tell which of many scripts
// failed.
void mustExec(pg::Pool& pool, const std::string& sql) {
    Status s = pool.ExecScript(pg::Deadline::After(30s), sql);
    if (!s) throw std::runtime_error(sql + ": " + s.error().Message());
}

// Returns the bytes with their line breaks untouched; migrate() depends on that when it looks for
// its marker lines.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The migration files of one direction in the order they are applied.
std::vector<std::filesystem::path> migrationFiles(bool up, const char* dir = kMigrations) {
    std::vector<std::filesystem::path> files;
    // The iterator yields entries in no specified order, so the order of application comes from
    // the sort below and not from the directory.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(up ? ".up.sql" : ".down.sql")) files.push_back(e.path());
    }
    // Names are compared as text, so their numbers need leading zeros: "0002" sorts before "0010",
    // but "10" would sort before "2".
    std::sort(files.begin(), files.end());
    // Undoing runs from the newest to the oldest, so that what a later migration built on an
    // earlier one is gone before the earlier one is taken back.
    if (!up) std::reverse(files.begin(), files.end());
    return files;
}

// A file that runs outside one transaction (scripts/migrate) goes step by
// step: its "-- step" lines separate what the server must run on its own.
void migrate(pg::Pool& pool, bool up, const char* dir = kMigrations) {
    // The line breaks on both sides make only a whole line count as a separator. The marker is cut
    // out and is not sent to the server.
    constexpr std::string_view kStep = "\n-- step\n";
    for (const auto& f : migrationFiles(up, dir)) {
        const std::string text = readFile(f);
        // The file has to begin with exactly this line to be split; any other file goes to the
        // server as one script.
        if (!text.starts_with("-- migrate: no transaction\n")) {
            mustExec(pool, text);
            continue;
        }
        // Walks over the pieces between markers. With a text of 100 bytes and a marker at 40,
        // which is 9 bytes long, the pieces are 0 to 40 and 49 to 100. A marker at the very end
        // leaves at equal to the size, so no empty piece is run.
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find(kStep, at);
            if (end == std::string::npos) end = text.size();
            mustExec(pool, text.substr(at, end - at));
            // After the last piece end is the size of the text, so this steps past it and ends the
            // loop.
            at = end + kStep.size();
        }
    }
}

// Prepares the one database that all tests copy. GoogleTest runs SetUp before the first test and
// TearDown after the last, so the migrations of kMigrations are paid for once, and each DataTest
// only clones their result.
class Databases : public ::testing::Environment {
  public:
    void SetUp() override {
        base_dsn = testsupport::RequireService("MOLVAN_TEST_PG_DSN");
        // Leaving before template_db gets its name is what tells TearDown that nothing was
        // created.
        if (base_dsn.empty()) return;
        template_db = "data_" + std::to_string(::getpid()) + "_template";
        auto admin = mustOpen(base_dsn);
        // Process ids come round again, so an earlier run that was killed may have left a database
        // of this name, and CREATE DATABASE would fail on it.
        mustExec(*admin, "DROP DATABASE IF EXISTS " + template_db);
        mustExec(*admin, "CREATE DATABASE " + template_db);
        auto pool = mustOpen(base_dsn + " dbname=" + template_db);
        migrate(*pool, true);
        // PostgreSQL refuses to copy a template while another session is connected to it, so this
        // pool has to be closed before the first DataTest::SetUp.
        pool->Close();
    }
    void TearDown() override {
        if (template_db.empty()) return;
        // Connects through the base DSN, because a session cannot drop the database it is
        // connected to. The result of the drop is ignored: the tests are over, and FORCE ends
        // sessions that are still open.
        auto admin = mustOpen(base_dsn);
        (void)admin->ExecScript(pg::Deadline::After(30s),
                                "DROP DATABASE IF EXISTS " + template_db + " WITH (FORCE)");
    }
};

// Registered while the globals are initialised, hence before RUN_ALL_TESTS, so main needs no code
// for it. GoogleTest takes ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Databases);

// Keys cost 0.1-0.6 s each: two serve every test.
const crypto::RSAPrivateKey& testKey(int which) {
    // A function-local static: the keys are made at the first call, and the language makes that
    // initialisation safe when several threads arrive together. A run whose tests need no key does
    // not wait for them.
    static const std::vector<crypto::RSAPrivateKey> keys = [] {
        std::vector<crypto::RSAPrivateKey> out;
        for (int i = 0; i < 2; ++i) out.push_back(*crypto::RSAPrivateKey::Generate(2048));
        return out;
    }();
    // Valid numbers are 0 and 1; at() throws for anything else.
    return keys.at(static_cast<size_t>(which));
}

// One bcrypt hash for every registration of the tests.
const data::PasswordHash& testPassword() {
    // bcrypt is slow by design, so the hash is computed once at first use and copied into each
    // identity. Tests that check a password compare it with the plain text given here.
    static const data::PasswordHash pw = [] {
        data::PasswordHash p;
        if (!p.Set("pa55word")) throw std::runtime_error("bcrypt failed");
        return p;
    }();
    return pw;
}

// Gives each test a private database cloned from the template, with a pool and the models on top
// of it. Because sequences start afresh in the clone, the first user and the first issue of a test
// have id 1, and several tests name ids literally. The helpers store data through the models
// themselves, so they exercise the code under test as well.
class DataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        name_ = "data_" + std::to_string(::getpid()) + "_" + std::to_string(next_db++);
        auto admin = mustOpen(base_dsn);
        // The server copies the finished template, so no migration runs here. Nothing may be
        // connected to the template at this moment, see Databases::SetUp.
        mustExec(*admin, "CREATE DATABASE " + name_ + " TEMPLATE " + template_db);
        pool_ = mustOpen(base_dsn + " dbname=" + name_);
        m_ = data::NewModels(pool_);
    }
    void TearDown() override {
        if (name_.empty()) return;
        // The test's own connections are given back first; FORCE in the drop then deals with
        // whatever else is still connected, such as a pool a failed test left open.
        pool_->Close();
        auto admin = mustOpen(base_dsn);
        (void)admin->ExecScript(pg::Deadline::After(30s),
                                "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }

    // Runs a query whose first column is a number. A failing query marks the test as failed and
    // gives -1, which no count(*) can return, so the comparison at the caller does not pass by
    // accident.
    int64_t count(const std::string& sql) {
        auto row = pool_->QueryRow(pg::Deadline::After(5s), sql);
        EXPECT_TRUE(row) << sql << ": " << row.error().Message();
        return row ? *row->Get<int64_t>(0) : -1;
    }

    // Builds a member in memory only; the id, version and timestamps are filled in by the
    // registration. Email and name depend on the argument, and the other fields are the same for
    // everyone, so a collision in a test comes from the address or the login.
    static data::User newUser(const std::string& email) {
        data::User u;
        u.Email = email;
        u.PhoneNumber = "+43 1 234";
        u.Country = "AT";
        u.Name = "Name of " + email;
        u.AltName = "Alt";
        u.DateOfBirth = *Time::ParseRFC3339("1990-04-01T00:00:00Z");
        u.Address = "Ring 1, Wien";
        return u;
    }

    // Stores a member with a local identity whose login is the email address, so a second call
    // with the same address would collide on both. The registration writes the new ids back into u
    // and id; pass `out` to get the identity, whose id the token calls need.
    data::User registerUser(const std::string& email, data::UserIdentity* out = nullptr) {
        data::User u = newUser(email);
        data::UserIdentity id{
            .ProviderID = data::ProviderLocal, .ProviderUserID = email, .Password = testPassword()};
        Status s = m_.Users.ExecuteRegistrationTx(u, id);
        EXPECT_TRUE(s) << s.error().Message();
        if (out) *out = id;
        return u;
    }

    // Stores an issue with one option per label, in the order of the labels. `key` selects
    // testKey(0) or testKey(1); issues that must not accept each other's signatures need different
    // ones. `out` receives the options with the ids the insert gave them.
    data::Issue createIssue(const std::string& title, std::vector<std::string> labels, int key = 0,
                            std::vector<data::Option>* out = nullptr) {
        data::Issue issue;
        issue.Title = title;
        issue.Description = "About " + title;
        // Six decimals are the full precision of a PostgreSQL timestamp, so a read that loses
        // microseconds shows up. BlindSignRecordChecksIssuePeriodAndPair tests one microsecond
        // before this instant.
        issue.StartTime = *Time::ParseRFC3339("2026-01-01T10:00:00.123456Z");
        // Given with an offset on purpose of comparison: 10:00 at +01:00 is 09:00 UTC, and the
        // tests of the period's end count from that instant.
        issue.EndTime = *Time::ParseRFC3339("2026-02-01T10:00:00+01:00");
        issue.N = testKey(key).Modulus();
        issue.E = testKey(key).PublicExponent();
        const std::string pem = *testKey(key).PKCS1PEM();
        issue.PrivatePem.assign(pem.begin(), pem.end());
        std::vector<data::Option> options;
        for (auto& l : labels) options.push_back(data::Option{.Label = l});
        Status s = m_.Issues.InsertWithOptions(issue, options);
        EXPECT_TRUE(s) << s.error().Message();
        // Copied after the insert and not before, since the insert is what sets the ids.
        if (out) *out = options;
        return issue;
    }

    std::string name_;
    std::shared_ptr<pg::Pool> pool_;
    data::Models m_;
};

// Runs `fn(i)` on `n` threads released together.
void concurrently(int n, const std::function<void(int)>& fn) {
    // The threads spin on this flag until all have been created. Without it the first ones could
    // finish before the last one starts, and the calls would hardly overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // The loop variable is captured by value because it changes while the threads run; fn and
        // go are captured by reference and outlive them thanks to the joins below.
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            fn(i);
        });
    }
    go = true;
    // Once all threads are joined the caller may read what they wrote without a lock, provided
    // each thread kept to its own slot or to an atomic.
    for (auto& t : threads) t.join();
}

// Of simultaneous attempts exactly one succeeds, and every other fails with `loser`.
void expectOneSucceeded(const std::vector<Status>& results, const platform::ErrorKind& loser) {
    int ok = 0;
    for (const auto& r : results) {
        if (r) {
            ++ok;
        } else {
            EXPECT_TRUE(r.error().Is(loser)) << r.error().Message();
        }
    }
    // Zero successes would mean that the attempts blocked each other out, two that the uniqueness
    // did not hold; both fail here.
    EXPECT_EQ(ok, 1);
}

// --- schema ---

// Everything a migration could change: columns, constraints, indexes, rows.
std::string schemaSnapshot(pg::Pool& pool) {
    // Joins the answers of four catalogue queries into one text, a line per row, so that two
    // schemas can be compared as strings. Each query sorts its rows, because the catalogue's own
    // order changes when objects are dropped and created again.
    std::string out;
    for (const char* sql :
         {"SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable "
          "|| ' ' || coalesce(column_default, '') FROM information_schema.columns "
          "WHERE table_schema = 'public' ORDER BY 1",
          "SELECT conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid) "
          "FROM pg_constraint WHERE connamespace = 'public'::regnamespace ORDER BY 1",
          "SELECT indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1",
          "SELECT code FROM permissions ORDER BY 1"}) {
        auto rows = pool.Query(pg::Deadline::After(5s), sql);
        // The error text takes the place of the snapshot, so a failed query makes the comparison
        // differ and shows its reason in the test's output.
        if (!rows) return rows.error().Message();
        for (const auto& row : *rows) {
            // The migrate script's own bookkeeping is not part of the schema.
            if (row.Text(0).find("schema_migrations") != std::string_view::npos) continue;
            out += std::string(row.Text(0)) + "\n";
        }
    }
    return out;
}

// The template already carries the migrations, so the first migrate() call here is the second
// application and must change nothing. Afterwards everything is taken back and applied anew, and
// the result must equal the first state, both in schema and in the rights of the roles.
TEST_F(DataTest, MigrationsTwiceChangeNothingAndDownUndoes) {
    // schemaSnapshot lists the permission codes but not which role holds them, so the pairs are
    // read here and appended to it.
    auto rolePairs = [&] {
        std::string out;
        auto rows = pool_->Query(pg::Deadline::After(5s),
                                 "SELECT r.code || ' ' || p.code FROM roles r JOIN "
                                 "roles_permissions rp ON rp.role_id = r.id JOIN permissions p "
                                 "ON p.id = rp.permission_id ORDER BY 1");
        if (!rows) return rows.error().Message();
        for (const auto& row : *rows) out += std::string(row.Text(0)) + "\n";
        return out;
    };
    const std::string first = schemaSnapshot(*pool_) + rolePairs();
    // Two equal snapshots could both lack something, so a few parts that other tests rely on are
    // looked for by text. The last entry spans four rows, which also proves that no other pair
    // stands between them.
    for (const char* want :
         {"CREATE UNIQUE INDEX users_email_key ON public.users USING btree (lower(email))",
          "user_identities user_identities_provider_id_provider_user_id_key UNIQUE",
          "votes votes_signature_key UNIQUE (signature)", "to_tsvector('simple'::regconfig, title)",
          "REFERENCES issues(id) ON DELETE CASCADE",
          "admin issues:read\nadmin issues:write\nadmin users:read\nviewer issues:read\n"}) {
        EXPECT_NE(first.find(want), std::string::npos) << want;
    }
    migrate(*pool_, true);
    EXPECT_EQ(schemaSnapshot(*pool_) + rolePairs(), first);

    migrate(*pool_, false);
    // pg_class holds indexes, sequences and views as well as tables, so zero means that the down
    // files left none of them in the schema.
    EXPECT_EQ(count("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"),
              0);
    // Goes through the files once more on the emptied database; a leftover that pg_class does not
    // show, such as a function or type created without replacement, would make this fail.
    migrate(*pool_, true);
    EXPECT_EQ(schemaSnapshot(*pool_) + rolePairs(), first);
}

// A database of a test's own beside the fresh copy, dropped at the end;
// `options` follow the name in CREATE DATABASE.
struct OwnDatabase {
    // Creates the database in the constructor and drops it in the destructor, so an ASSERT that
    // leaves the test early still cleans up. `options` may name another template or locale.
    explicit OwnDatabase(std::string db, const std::string& options = "")
        : name(std::move(db)), dsn(base_dsn + " dbname=" + name) {
        mustExec(*mustOpen(base_dsn), "CREATE DATABASE " + name + " " + options);
    }
    // FORCE ends sessions that are still connected, which matters when a failed assertion skipped
    // the Close of a pool.
    ~OwnDatabase() {
        (void)mustOpen(base_dsn)->ExecScript(pg::Deadline::After(30s),
                                             "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
    // A copy would drop the same database a second time, and while the first object still uses it.
    OwnDatabase(const OwnDatabase&) = delete;
    OwnDatabase& operator=(const OwnDatabase&) = delete;
    // The order matters: members are initialised as declared, and dsn is built from name, because
    // the constructor's argument has been moved from by then.
    std::string name, dsn;
};

// The counterpart of DataTest::count for a pool other than the fixture's, with the same -1 after a
// failed query.
int64_t count_in(pg::Pool& pool, const std::string& sql) {
    auto row = pool.QueryRow(pg::Deadline::After(5s), sql);
    EXPECT_TRUE(row) << sql << ": " << row.error().Message();
    return row ? *row->Get<int64_t>(0) : -1;
}

// What a down migration left behind: tables, indexes and sequences, apart
// from the migrate script's own bookkeeping.
int64_t relationsLeft(pg::Pool& pool) {
    // The pattern also covers the index of the bookkeeping table's key, whose name begins with the
    // table's name. The result is -1 when the query fails, so a comparison with 0 fails too.
    auto n = pool.QueryRow(pg::Deadline::After(5s),
                           "SELECT count(*) FROM pg_class WHERE relnamespace = "
                           "'public'::regnamespace AND relname NOT LIKE 'schema_migrations%'");
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n->Get<int64_t>(0) : -1;
}

// Runs the other migration directory through the same cycle of up, up again and down. It needs an
// empty database, since the fixture's copy already contains the tables of kMigrations.
TEST_F(DataTest, OlderSchemaMigrationsTwiceAndDown) {
    const char* const dir = "migrations/api";
    const OwnDatabase db(name_ + "_api");
    auto pool = mustOpen(db.dsn);
    migrate(*pool, true, dir);
    const std::string first = schemaSnapshot(*pool);
    for (const char* want : {"users_permissions users_permissions_pkey PRIMARY KEY",
                             "users.activated boolean NO false", "issues:write\nusers:read\n"}) {
        EXPECT_NE(first.find(want), std::string::npos) << want;
    }
    // The column of the signing keys belongs to the other directory; its absence shows that really
    // this older schema was applied.
    EXPECT_EQ(first.find("rsa_n"), std::string::npos);
    migrate(*pool, true, dir);
    EXPECT_EQ(schemaSnapshot(*pool), first);
    migrate(*pool, false, dir);
    EXPECT_EQ(relationsLeft(*pool), 0);
    pool->Close();
}

// Runs scripts/migrate as a separate process on an empty database and compares the outcome with
// what migrate() in this file produced for the template. Equal snapshots mean that the tests work
// on the same schema an operator gets.
TEST_F(DataTest, MigrateScriptRecordsAndSkips) {
    // Empty, for the operator's script.
    const OwnDatabase db(name_ + "_script");
    // The DSN contains blanks, so the quotes are needed to keep it one argument of the script.
    const std::string run = "scripts/migrate '" + db.dsn + "' " + kMigrations + " >/dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0);
    // The second run has to succeed without applying anything; the count below would show files
    // that were recorded twice.
    ASSERT_EQ(std::system(run.c_str()), 0);
    auto pool = mustOpen(db.dsn);
    auto n = pool->QueryRow(pg::Deadline::After(5s), "SELECT count(*) FROM schema_migrations");
    ASSERT_TRUE(n) << n.error().Message();
    // One bookkeeping row per up file, so neither a skipped file nor a repeated entry goes
    // unnoticed.
    EXPECT_EQ(static_cast<size_t>(*n->Get<int64_t>(0)), migrationFiles(true).size());
    EXPECT_EQ(schemaSnapshot(*pool), schemaSnapshot(*pool_));
    const std::string down =
        "scripts/migrate --down '" + db.dsn + "' " + kMigrations + " >/dev/null";
    ASSERT_EQ(std::system(down.c_str()), 0);
    // The script's own table may stay after a complete down, which is why relationsLeft passes
    // over it.
    EXPECT_EQ(relationsLeft(*pool), 0);
    pool->Close();
}

// --- users and identities ---

TEST_F(DataTest, RegistrationAndReads) {
    data::UserIdentity identity;
    // The registration writes generated values back into both structures; the next lines check
    // them before anything is read from the database.
    data::User u = registerUser("anna@example.at", &identity);
    EXPECT_GT(u.ID, 0);
    EXPECT_FALSE(u.Created.IsZero());
    EXPECT_FALSE(u.LastLogin.IsZero());
    EXPECT_EQ(identity.UserID, u.ID);
    EXPECT_GT(identity.ID, 0);

    auto by_id = m_.Users.Get(u.ID);
    ASSERT_TRUE(by_id) << by_id.error().Message();
    auto by_email = m_.Users.GetByEmail("anna@example.at");
    ASSERT_TRUE(by_email) << by_email.error().Message();
    auto other_case = m_.Users.GetByEmail("ANNA@example.AT");  // one address, any letter case
    ASSERT_TRUE(other_case) << other_case.error().Message();
    // Three ways of finding the member must give the same record, field by field, so a column
    // missing from one of the SELECT lists is noticed.
    for (const data::User* got : {&*by_id, &*by_email, &*other_case}) {
        EXPECT_EQ(got->ID, u.ID);
        EXPECT_EQ(got->Email, u.Email);
        EXPECT_EQ(got->PhoneNumber, u.PhoneNumber);
        EXPECT_EQ(got->Country, u.Country);
        EXPECT_EQ(got->Name, u.Name);
        EXPECT_EQ(got->AltName, u.AltName);
        EXPECT_EQ(got->DateOfBirth, u.DateOfBirth);
        EXPECT_EQ(got->Address, u.Address);
        EXPECT_EQ(got->Created, u.Created);
        EXPECT_EQ(got->LastLogin, u.LastLogin);
        EXPECT_EQ(got->Activated, false);
        EXPECT_EQ(got->Version, u.Version);
    }

    // A member without an alternative name stores NULL and reads it back so.
    data::User plain = newUser("ben@example.at");
    // An absent name is stored as NULL and not as an empty string; the count below looks at the
    // column itself, the read after it at the way back.
    plain.AltName.reset();
    data::UserIdentity id2{.ProviderID = 1, .ProviderUserID = "ben", .Password = testPassword()};
    ASSERT_TRUE(m_.Users.ExecuteRegistrationTx(plain, id2));
    EXPECT_EQ(count("SELECT count(*) FROM users WHERE alt_name IS NULL"), 1);
    EXPECT_FALSE(m_.Users.Get(plain.ID)->AltName.has_value());

    auto ids = m_.UserIdentities.GetByUser(u.ID);
    ASSERT_TRUE(ids) << ids.error().Message();
    ASSERT_EQ(ids->size(), 1u);
    EXPECT_EQ((*ids)[0].ProviderUserID, "anna@example.at");
    EXPECT_EQ((*ids)[0].Password.hash, testPassword().hash);
    EXPECT_TRUE(*(*ids)[0].Password.Matches("pa55word"));

    struct Missing {
        std::string name;
        platform::Error err;
    };
    // With no pool behind the models, ids below 1 have to be answered before a statement is tried.
    // They give the same error as an unknown id, so callers handle a single case.
    const data::Models offline = data::NewModels(nullptr);  // proves no statement runs
    for (const auto& c : std::vector<Missing>{
             {"Get 0 offline", offline.Users.Get(0).error()},
             {"Get -1 offline", offline.Users.Get(-1).error()},
             {"Delete 0 offline", offline.Users.Delete(0).error()},
             {"GetByUser 0 offline", offline.UserIdentities.GetByUser(0).error()},
             {"Get unknown", m_.Users.Get(999).error()},
             {"GetByEmail unknown", m_.Users.GetByEmail("anna@example.com").error()},
             {"GetByUser unknown", m_.UserIdentities.GetByUser(999).error()},
             {"Delete unknown", m_.Users.Delete(999).error()}}) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.err.Is(data::ErrRecordNotFound)) << c.err.Message();
        EXPECT_EQ(c.err.Message(), "record not found");
    }
}

TEST_F(DataTest, RegistrationConflictsLeaveNothingBehind) {
    registerUser("anna@example.at");

    // Only the address collides, as the login is new, so the error has to name the email.
    data::User same_email = newUser("anna@example.at");
    data::UserIdentity other_login{
        .ProviderID = 1, .ProviderUserID = "other", .Password = testPassword()};
    Status s = m_.Users.ExecuteRegistrationTx(same_email, other_login);
    EXPECT_TRUE(s.error().Is(data::ErrDuplicateEmail)) << s.error().Message();

    // Now the address is new and only the login collides. The counts at the end show that Carl's
    // users row did not stay behind without its identity.
    data::User other_email = newUser("carl@example.at");
    data::UserIdentity same_login{
        .ProviderID = 1, .ProviderUserID = "anna@example.at", .Password = testPassword()};
    s = m_.Users.ExecuteRegistrationTx(other_email, same_login);
    EXPECT_TRUE(s.error().Is(data::ErrDuplicateUser)) << s.error().Message();

    EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM user_identities"), 1);
}

TEST_F(DataTest, ConcurrentRegistrationsWithOneEmail) {
    constexpr int kThreads = 8;
    std::vector<Status> results(kThreads);
    // Each thread brings a login of its own, so the address is the only thing they compete for and
    // the losers must all report the duplicate email.
    concurrently(kThreads, [&](int i) {
        data::User u = newUser("same@example.at");
        data::UserIdentity id{.ProviderID = 1,
                              .ProviderUserID = "login" + std::to_string(i),
                              .Password = testPassword()};
        results[static_cast<size_t>(i)] = m_.Users.ExecuteRegistrationTx(u, id);
    });
    expectOneSucceeded(results, data::ErrDuplicateEmail);
    EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM user_identities"), 1);
}

// The minute's mail and a mailed token are each had once, also by
// simultaneous requests.
TEST_F(DataTest, MailClaimsAndAccountTokensAreSpentOnce) {
    data::UserIdentity identity;
    data::User u = registerUser("anna@example.at", &identity);
    constexpr int kThreads = 8;
    // Three outcomes are kept apart: 1 for a claimed mail, 0 for a refusal, -1 for an error. An
    // error is thus not counted among the seven expected refusals.
    std::vector<int> claimed(kThreads, -1);
    concurrently(kThreads, [&](int i) {
        auto r = m_.Accounts.ClaimMail(u.ID, "password-reset", 60s);
        claimed[static_cast<size_t>(i)] = r ? (*r ? 1 : 0) : -1;
    });
    EXPECT_EQ(std::count(claimed.begin(), claimed.end(), 1), 1);
    EXPECT_EQ(std::count(claimed.begin(), claimed.end(), 0), kThreads - 1);
    // Another kind has a minute of its own; the same kind a minute later again.
    EXPECT_TRUE(*m_.Accounts.ClaimMail(u.ID, "email-change", 60s));
    Time later = Time::Now();
    // The clock is passed in rather than waited for: 61 seconds ahead lies just outside the window
    // of 60, so the same kind may be claimed again.
    later.utc += 61s;
    EXPECT_TRUE(*m_.Accounts.ClaimMail(u.ID, "password-reset", 60s, later));

    auto reset = m_.Accounts.NewToken(u.ID, identity.ID, 45min, data::ScopePasswordReset);
    ASSERT_TRUE(reset);
    // A session that has nothing to do with the reset token; the password reset has to end it as
    // well.
    auto session = m_.Tokens.New(u.ID, identity.ID, 24h, data::ScopeAuthentication);
    ASSERT_TRUE(session);
    data::PasswordHash pw;
    ASSERT_TRUE(pw.Set("new-pa55word"));
    std::vector<Status> results(kThreads);
    // All threads present the same token. One of them spends it, and the others must find it gone,
    // with the error of an unknown token.
    concurrently(kThreads, [&](int i) {
        results[static_cast<size_t>(i)] = m_.Accounts.ResetPassword(reset->Plaintext, pw.hash);
    });
    expectOneSucceeded(results, data::ErrRecordNotFound);
    // Zero covers both the spent reset token and the session opened above.
    EXPECT_EQ(count("SELECT count(*) FROM tokens WHERE scope IN ('authentication', "
                    "'password-reset')"),
              0);
    auto stored = m_.UserIdentities.GetByUser(u.ID);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored->at(0).Password.Matches("new-pa55word"));

    // An address change confirms once and keeps every other field.
    auto change = m_.Accounts.NewToken(u.ID, identity.ID, 24h, data::ScopeEmailChange,
                                       std::string("anna@neu.example"));
    ASSERT_TRUE(change);
    // The new address comes from the token and not from the caller, so what was confirmed is
    // exactly what the token was made for.
    auto moved = m_.Accounts.ConfirmEmail(change->Plaintext);
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(moved->Email, "anna@neu.example");
    EXPECT_EQ(moved->AltName, u.AltName);
    // The change counts as an ordinary edit, so a copy of the member read earlier can no longer be
    // saved over it.
    EXPECT_EQ(moved->Version, u.Version + 1);
    EXPECT_TRUE(m_.Accounts.ConfirmEmail(change->Plaintext).error().Is(data::ErrRecordNotFound));
}

TEST_F(DataTest, UpdateVersionsAndConflicts) {
    data::User u = registerUser("anna@example.at");
    registerUser("ben@example.at");
    // Keeps the version from before the edit and plays a second editor who read the member at the
    // same time.
    data::User stale = u;

    u.Name = "Anna B.";
    u.AltName.reset();
    // Update raises the version in the row and in u alike, so u can be saved again without a new
    // read.
    ASSERT_TRUE(m_.Users.Update(u));
    EXPECT_EQ(u.Version, stale.Version + 1);
    auto got = m_.Users.Get(u.ID);
    EXPECT_EQ(got->Name, "Anna B.");
    EXPECT_FALSE(got->AltName.has_value());

    stale.Name = "lost update";
    // The row's version has moved on by one since this copy was taken. The update finds no row
    // with the old version and reports a conflict instead of overwriting Anna's new name.
    Status s = m_.Users.Update(stale);
    EXPECT_TRUE(s.error().Is(data::ErrEditConflict)) << s.error().Message();
    EXPECT_EQ(m_.Users.Get(u.ID)->Name, "Anna B.");

    // Read afresh so that the version fits; what remains to fail is the address, which belongs to
    // Ben.
    data::User taken = *m_.Users.Get(u.ID);
    taken.Email = "ben@example.at";
    s = m_.Users.Update(taken);
    EXPECT_TRUE(s.error().Is(data::ErrDuplicateEmail)) << s.error().Message();

    data::User gone = *m_.Users.Get(u.ID);
    ASSERT_TRUE(m_.Users.Delete(u.ID));
    // A deleted row looks the same as one with another version, since no row matches either way,
    // so the answer is an edit conflict and not a missing record.
    s = m_.Users.Update(gone);
    EXPECT_TRUE(s.error().Is(data::ErrEditConflict)) << s.error().Message();
}

// Follows an activation as a whole: find the member by token, set the flag, save the record. If
// the read by token left out a field, saving the record could blank it, so every field is compared
// afterwards.
TEST_F(DataTest, ActivationKeepsEveryField) {
    data::UserIdentity identity;
    data::User u = registerUser("anna@example.at", &identity);
    auto token = m_.Tokens.New(u.ID, identity.ID, 72h, data::ScopeActivation);
    ASSERT_TRUE(token) << token.error().Message();

    auto user = m_.Users.GetForToken(data::ScopeActivation, token->Plaintext);
    ASSERT_TRUE(user) << user.error().Message();
    user->Activated = true;
    ASSERT_TRUE(m_.Users.Update(*user));

    auto after = m_.Users.Get(u.ID);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->Activated);
    EXPECT_EQ(after->Version, u.Version + 1);
    EXPECT_EQ(after->AltName, u.AltName);
    EXPECT_EQ(after->Address, u.Address);
    EXPECT_EQ(after->PhoneNumber, u.PhoneNumber);
    EXPECT_EQ(after->Country, u.Country);
    EXPECT_EQ(after->Name, u.Name);
    EXPECT_EQ(after->DateOfBirth, u.DateOfBirth);
    EXPECT_EQ(after->Created, u.Created);
    EXPECT_EQ(after->LastLogin, u.LastLogin);
}

TEST_F(DataTest, PagedUsersWithTies) {
    for (int i = 0; i < 21; ++i) {
        // Counting from 100 keeps the numbers equally long, so the order of the addresses as text
        // is also the order of the ids.
        registerUser("user" + std::to_string(100 + i) + "@example.at");
    }
    const std::vector<std::string> safelist = {"id",  "name",  "email",  "created",
                                               "-id", "-name", "-email", "-created"};
    struct Case {
        int64_t page;
        size_t rows;
        data::Metadata meta;
    };
    // Twenty-one members at twenty a page make two pages: the first full, the second with one row.
    // The page after the last has no rows, and its metadata is empty instead of giving the totals.
    for (const auto& c :
         std::vector<Case>{{1, 20, {1, 20, 1, 2, 21}}, {2, 1, {2, 20, 1, 2, 21}}, {3, 0, {}}}) {
        SCOPED_TRACE(c.page);
        auto r = m_.Users.GetAll({c.page, 20, "id", safelist});
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->first.size(), c.rows);
        EXPECT_EQ(r->second, c.meta);
    }
    auto page1 = m_.Users.GetAll({1, 20, "id", safelist});
    EXPECT_EQ(page1->first.front().Email, "user100@example.at");
    EXPECT_EQ(page1->first.front().AltName, "Alt");

    // Equal names: descending by name, then ascending id.
    ASSERT_TRUE(pool_->Exec(pg::Deadline::After(5s),
                            "UPDATE users SET name = 'Same' WHERE id IN (3, 5, 7)"));
    // "Same" sorts after every "Name of ...", so descending it comes first with ids 3, 5 and 7.
    // The equal names stay in ascending id although the sort is descending. Then follow user120
    // and user119, which are ids 21 and 20.
    auto desc = m_.Users.GetAll({1, 5, "-name", safelist});
    ASSERT_TRUE(desc);
    std::vector<int64_t> ids;
    for (const auto& u : desc->first) ids.push_back(u.ID);
    EXPECT_EQ(ids, (std::vector<int64_t>{3, 5, 7, 21, 20}));

    // A sort outside the safelist is a mistake of the calling code and no failed query, so it
    // throws instead of returning an error.
    EXPECT_THROW((void)m_.Users.GetAll({1, 5, "password", safelist}), std::logic_error);

    auto activated = m_.Users.GetAllActivated();
    ASSERT_TRUE(activated);
    EXPECT_TRUE(activated->empty());
    ASSERT_TRUE(pool_->Exec(pg::Deadline::After(5s),
                            "UPDATE users SET activated = true WHERE id IN (9, 2)"));
    activated = m_.Users.GetAllActivated();
    ASSERT_EQ(activated->size(), 2u);
    // The list comes in the order of ids, not in the order in which the update named them.
    EXPECT_EQ((*activated)[0].ID, 2);
    EXPECT_EQ((*activated)[0].Email, "user101@example.at");
    EXPECT_EQ((*activated)[0].Name, "Name of user101@example.at");
    // The list for mailings carries the id, address for mail and name; the postal address is left
    // empty although the row has one.
    EXPECT_TRUE((*activated)[0].Address.empty());
    EXPECT_EQ((*activated)[1].ID, 9);
}

// Gives one member an entry in every table checked below and deletes the member. The rows that
// refer to the member have to go along, while the other member stays.
TEST_F(DataTest, DeletingAMemberRemovesWhatRefersToIt) {
    data::UserIdentity identity;
    data::User u = registerUser("anna@example.at", &identity);
    data::User other = registerUser("ben@example.at");
    ASSERT_TRUE(m_.Tokens.New(u.ID, identity.ID, 24h, data::ScopeAuthentication));
    ASSERT_TRUE(m_.Roles.AssignToUser(u.ID, data::RoleViewer));
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"});
    data::BlindSign bs{.UserID = u.ID, .IssueID = issue.ID};
    ASSERT_TRUE(m_.BlindSigns.Insert(bs));

    ASSERT_TRUE(m_.Users.Delete(u.ID));
    EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
    // The table names are put into the statement as text, since a parameter cannot stand for a
    // table.
    for (const char* table : {"user_identities", "tokens", "users_roles", "blind_signs"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table +
                        " WHERE user_id = " + std::to_string(u.ID)),
                  0);
    }
    EXPECT_TRUE(m_.Users.Get(other.ID));
    EXPECT_TRUE(m_.Users.Delete(u.ID).error().Is(data::ErrRecordNotFound));
}

// --- tokens ---

TEST_F(DataTest, TokensResolveByScopeAndExpiry) {
    data::UserIdentity identity;
    data::User u = registerUser("anna@example.at", &identity);
    auto auth = m_.Tokens.New(u.ID, identity.ID, 24h, data::ScopeAuthentication);
    ASSERT_TRUE(auth) << auth.error().Message();
    // The table holds a digest of 32 bytes for the token; the plain text exists only in the value
    // that New returned.
    EXPECT_EQ(count("SELECT count(*) FROM tokens WHERE length(hash) = 32"), 1);

    auto user = m_.Users.GetForToken(data::ScopeAuthentication, auth->Plaintext);
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->ID, u.ID);
    // The same token leads to the member and to the identity it was issued for, and a member may
    // have several identities.
    auto id = m_.UserIdentities.GetForToken(data::ScopeAuthentication, auth->Plaintext);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->ID, identity.ID);
    EXPECT_EQ(id->Password.hash, testPassword().hash);

    // The one-statement read finds the same member, its permissions only when asked.
    ASSERT_TRUE(m_.Roles.AssignToUser(u.ID, data::RoleAdmin));
    // Read by the separate query first, to serve as the yardstick for the permissions that the
    // combined read returns below.
    auto permissions = m_.Permissions.GetAllForUser(u.ID);
    ASSERT_TRUE(permissions && !permissions->empty());
    for (bool with_permissions : {false, true}) {
        SCOPED_TRACE(with_permissions);
        auto owner =
            m_.Users.GetOwnerOfToken(data::ScopeAuthentication, auth->Plaintext, with_permissions);
        ASSERT_TRUE(owner) << owner.error().Message();
        ASSERT_TRUE(owner->Member);
        // Comparing the JSON covers all encoded fields in one go; Version gets a check of its own
        // on the next line.
        EXPECT_EQ(*platform::json::Encode(*owner->Member), *platform::json::Encode(*user));
        EXPECT_EQ(owner->Member->Version, user->Version);
        EXPECT_EQ(owner->MemberPermissions, with_permissions ? *permissions : data::Permissions{});
    }

    // The digest is taken over the exact spelling, so a token in lower case must be as unknown as
    // a made-up one.
    std::string lower = auth->Plaintext;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Right token under the wrong scope, wrong letter case, and an empty token. All three readers
    // must answer alike, so that no path accepts what another refuses.
    for (const auto& [scope, text] : std::vector<std::pair<std::string, std::string>>{
             {"activation", auth->Plaintext}, {"authentication", lower}, {"authentication", ""}}) {
        SCOPED_TRACE(scope + " " + text);
        EXPECT_TRUE(m_.Users.GetForToken(scope, text).error().Is(data::ErrRecordNotFound));
        EXPECT_TRUE(m_.UserIdentities.GetForToken(scope, text).error().Is(data::ErrRecordNotFound));
        EXPECT_TRUE(
            m_.Users.GetOwnerOfToken(scope, text, true).error().Is(data::ErrRecordNotFound));
    }

    // Expired at the exact instant of its expiry, valid one microsecond before.
    data::Token fixed = *data::generateToken(u.ID, identity.ID, 1h, data::ScopeAuthentication);
    // The expiry is replaced before the row is stored, which gives the test a known instant. At
    // 12:00:00 sharp the token has one microsecond left.
    fixed.Expiry = *Time::ParseRFC3339("2030-06-01T12:00:00.000001Z");
    ASSERT_TRUE(m_.Tokens.Insert(fixed));
    const Time just_before = *Time::ParseRFC3339("2030-06-01T12:00:00Z");
    EXPECT_TRUE(m_.Users.GetForToken(data::ScopeAuthentication, fixed.Plaintext, just_before));
    EXPECT_TRUE(
        m_.UserIdentities.GetForToken(data::ScopeAuthentication, fixed.Plaintext, just_before));
    EXPECT_TRUE(
        m_.Users.GetOwnerOfToken(data::ScopeAuthentication, fixed.Plaintext, false, just_before));
    // The expiry itself and the microsecond after it. A comparison that let the two be equal would
    // pass the first of them.
    for (const Time& now : {fixed.Expiry, *Time::ParseRFC3339("2030-06-01T12:00:00.000002Z")}) {
        EXPECT_TRUE(m_.Users.GetForToken(data::ScopeAuthentication, fixed.Plaintext, now)
                        .error()
                        .Is(data::ErrRecordNotFound));
        EXPECT_TRUE(m_.UserIdentities.GetForToken(data::ScopeAuthentication, fixed.Plaintext, now)
                        .error()
                        .Is(data::ErrRecordNotFound));
        EXPECT_TRUE(m_.Users.GetOwnerOfToken(data::ScopeAuthentication, fixed.Plaintext, false, now)
                        .error()
                        .Is(data::ErrRecordNotFound));
    }

    // Activation tokens go together; authentication tokens stay.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(m_.Tokens.New(u.ID, identity.ID, 72h, "activation"));
    // Removes both activation tokens at once. The scope limits the deletion, as the authentication
    // token of the same member still works afterwards.
    ASSERT_TRUE(m_.Tokens.DeleteAllForUser(data::ScopeActivation, u.ID));
    EXPECT_EQ(count("SELECT count(*) FROM tokens WHERE scope = 'activation'"), 0);
    EXPECT_TRUE(m_.Users.GetForToken(data::ScopeAuthentication, auth->Plaintext));

    // Deleting is about the state afterwards, so a digest that matches no row counts as success.
    EXPECT_TRUE(m_.Tokens.Delete(Bytes(32, 7)));  // never issued: no error
    ASSERT_TRUE(m_.Tokens.Delete(auth->Hash));
    EXPECT_FALSE(m_.Users.GetForToken(data::ScopeAuthentication, auth->Plaintext));
}

// --- roles and permissions ---

TEST_F(DataTest, RolesAndPermissions) {
    data::User u = registerUser("anna@example.at");
    auto none = m_.Permissions.GetAllForUser(u.ID);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(m_.Roles.AssignToUser(u.ID, data::RoleViewer));
    // A second assignment of the same role succeeds and adds no row; the unknown role in the next
    // line does the same. The count of one below covers both.
    ASSERT_TRUE(m_.Roles.AssignToUser(u.ID, data::RoleViewer));
    ASSERT_TRUE(m_.Roles.AssignToUser(u.ID, "no such role"));
    EXPECT_EQ(count("SELECT count(*) FROM users_roles"), 1);
    EXPECT_EQ(*m_.Permissions.GetAllForUser(u.ID), (data::Permissions{{"issues:read"}}));

    ASSERT_TRUE(m_.Roles.AssignToUser(u.ID, data::RoleAdmin));
    auto both = m_.Permissions.GetAllForUser(u.ID);
    ASSERT_TRUE(both);
    std::multiset<std::string> codes(both->begin(), both->end());
    // issues:read appears twice because viewer and admin each grant it. The list is not reduced to
    // distinct codes, hence a multiset in the comparison.
    EXPECT_EQ(codes, (std::multiset<std::string>{"issues:read", "issues:read", "issues:write",
                                                 "users:read"}));
    EXPECT_TRUE(both->Include("issues:write"));
}

// --- issues and options ---

TEST_F(DataTest, IssuesWithOptions) {
    std::vector<data::Option> options;
    data::Issue issue = createIssue("Neue Satzung", {"Ja", "Nein", "Enthaltung"}, 0, &options);
    EXPECT_GT(issue.ID, 0);
    ASSERT_EQ(options.size(), 3u);
    // Ids grow in the order of the labels, so sorting options by id shows them in the order in
    // which the issue was written.
    EXPECT_LT(options[0].ID, options[1].ID);
    EXPECT_LT(options[1].ID, options[2].ID);

    auto listed = m_.Options.GetAllForIssue(issue.ID);
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*listed)[i].ID, options[i].ID);
        EXPECT_EQ((*listed)[i].IssueID, issue.ID);
        EXPECT_EQ((*listed)[i].Label, options[i].Label);
        EXPECT_EQ((*listed)[i].Created, options[i].Created);
        EXPECT_EQ((*listed)[i].Version, options[i].Version);
    }
    // An unknown issue gives an empty list here and no error, unlike Issues.Get with the same id.
    EXPECT_TRUE(m_.Options.GetAllForIssue(999)->empty());

    auto got = m_.Issues.Get(issue.ID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Title, issue.Title);
    EXPECT_EQ(got->StartTime, issue.StartTime);
    EXPECT_EQ(got->EndTime, issue.EndTime);
    EXPECT_EQ(got->N, issue.N);
    EXPECT_EQ(got->E, 65537);
    EXPECT_TRUE(got->PrivatePem.empty()) << "only signing reads the private key";
    EXPECT_EQ(m_.Issues.GetForSigning(issue.ID)->PrivatePem, issue.PrivatePem);
    EXPECT_EQ(got->Scheme, "raw");
    EXPECT_EQ(got->Created, issue.Created);
    EXPECT_EQ(got->Version, issue.Version);

    // Holds the version from before the edit. Saving it later must fail, or it would put the old
    // title back.
    data::Issue stale = *got;
    got->Title = "Neue Satzung 2";
    ASSERT_TRUE(m_.Issues.Update(*got));
    EXPECT_EQ(got->Version, stale.Version + 1);
    EXPECT_TRUE(m_.Issues.Update(stale).error().Is(data::ErrEditConflict));
    EXPECT_EQ(m_.Issues.Get(issue.ID)->Title, "Neue Satzung 2");

    const data::Models offline = data::NewModels(nullptr);
    EXPECT_TRUE(offline.Issues.Get(0).error().Is(data::ErrRecordNotFound));
    EXPECT_TRUE(offline.Issues.Delete(0).error().Is(data::ErrRecordNotFound));
    EXPECT_TRUE(m_.Issues.Get(999).error().Is(data::ErrRecordNotFound));

    // A failing option (not UTF-8) takes the issue with it.
    data::Issue broken = *m_.Issues.Get(issue.ID);
    // The byte 0xff cannot occur in UTF-8, so the server refuses the second option at a point
    // where the issue and the first option have already been sent.
    std::vector<data::Option> bad = {data::Option{.Label = "ok"}, data::Option{.Label = "\xff"}};
    EXPECT_FALSE(m_.Issues.InsertWithOptions(broken, bad));
    // Still one issue and three options, so neither the broken issue nor its valid first option
    // was kept.
    EXPECT_EQ(count("SELECT count(*) FROM issues"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM options"), 3);
}

TEST_F(DataTest, IssueSearchAndSort) {
    for (const char* title : {"Budget for the Youth Council", "youth budget", "Youth",
                              "Budgets of youth", "Park renovation", "park renovation"}) {
        createIssue(title, {"Ja", "Nein"});
    }
    const std::vector<std::string> safelist = {"id",  "title",  "description",
                                               "-id", "-title", "-description"};
    struct Case {
        std::string search;
        std::vector<int64_t> ids;  // sorted by id
    };
    // The ids follow the order of the titles above, from 1 to 6. Words are compared whole and
    // without stemming, so "budgets" finds issue 4 alone, and "BUDGET youth" finds 1 and 2 but not
    // 4. Every word must occur, which is why "council budget park" finds nothing.
    const std::vector<Case> cases = {
        {"", {1, 2, 3, 4, 5, 6}},
        {"BUDGET youth", {1, 2}},  // both words, any order and case; no
                                   // plural
        {"youth", {1, 2, 3, 4}},
        {"budgets", {4}},
        {"council budget park", {}},
        {"!!! ...", {}},  // no words at all matches nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        auto r = m_.Issues.GetAll(c.search, {1, 20, "id", safelist});
        ASSERT_TRUE(r) << r.error().Message();
        std::vector<int64_t> ids;
        for (const auto& i : r->first) ids.push_back(i.ID);
        EXPECT_EQ(ids, c.ids);
        // The total belongs to the search and not to the table, so it has to shrink with the
        // result.
        EXPECT_EQ(r->second.TotalRecords, static_cast<int64_t>(c.ids.size()));
    }

    // "-title" with equal titles (under the C collation case differs): ties by id.
    ASSERT_TRUE(pool_->Exec(pg::Deadline::After(5s),
                            "UPDATE issues SET title = 'Same' WHERE id IN (2, 4, 6)"));
    // Descending, "Youth" comes before the three titles "Same", whose ties stay in ascending id.
    // Issues 5 and 1 fall on the second page, hence a last page of 2 with 6 records at 4 a page.
    auto r = m_.Issues.GetAll("", {1, 4, "-title", safelist});
    ASSERT_TRUE(r);
    std::vector<std::string> order;
    for (const auto& i : r->first) order.push_back(std::to_string(i.ID) + " " + i.Title);
    EXPECT_EQ(order, (std::vector<std::string>{"3 Youth", "2 Same", "4 Same", "6 Same"}));
    EXPECT_EQ(r->second, (data::Metadata{1, 4, 1, 2, 6}));
    EXPECT_TRUE(r->first[0].PrivatePem.empty()) << "lists leave the keys out";
    EXPECT_TRUE(r->first[0].N.empty());
}

// Pages come from the sort's index, forward or from the far end, with the
// total from the row counter or the search count: every page, sort and
// search must give what the one window-counted statement gives, ties and
// deleted rows included.
TEST_F(DataTest, EveryPageAsTheWindowCountedStatementGivesIt) {
    // After the deletions 28 issues are left: 22 of the first 25 plus 5 of the last 6, and one
    // with a changed title each way. Wait for no count here: the loops below compare with the
    // reference, not with literals.
    mustExec(*pool_,
             "INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, "
             "rsa_private_pem) SELECT CASE WHEN g % 3 = 0 THEN 'Umwelt ' || (g % 4) ELSE 'Antrag "
             "' || (g % 5) END, 'D' || (g % 7), now(), now(), '\\x01', 3, '\\x01' "
             "FROM generate_series(1, 25) g;"
             // Ids across three blocks of 4,096 (the pages sorted by id start
             // from their block).
             "SELECT setval('issues_id_seq', 8190);"
             "INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, "
             "rsa_private_pem) SELECT 'Umwelt ' || g, 'D' || g, now(), now(), '\\x01', 3, "
             "'\\x01' FROM generate_series(1, 6) g;"
             "DELETE FROM issues WHERE id IN (4, 17, 8192);"
             // Titles that change gain and lose their words.
             "UPDATE issues SET title = 'Umwelt neu' WHERE id = 5;"
             "UPDATE issues SET title = 'Antrag' WHERE id = 6;"
             "INSERT INTO users (email, phone_number, country, name, date_of_birth, address, "
             "activated) SELECT 'm' || (g % 6) || '-' || g || '@example.org', '', 'AT', 'N' || "
             "(g % 4), now(), '', true FROM generate_series(1, 25) g;"
             "SELECT setval('users_id_seq', 4094);"
             "INSERT INTO users (email, phone_number, country, name, date_of_birth, address, "
             "activated) SELECT 'late' || g || '@example.org', '', 'AT', 'L', now(), '', true "
             "FROM generate_series(1, 5) g;"
             "DELETE FROM users WHERE id IN (9, 4096);");
    // States the expected answer in the plainest SQL: count everything with a window, sort, skip
    // and cut. On a page past the end there is no row to carry the count, so the total comes out
    // as 0.
    auto reference = [&](const std::string& from, const std::string& where,
                         const data::Filters& f) {
        const std::string sql = "SELECT COUNT(*) OVER(), id FROM " + from + " WHERE " + where +
                                " ORDER BY %s %s, id ASC LIMIT " + std::to_string(f.limit()) +
                                " OFFSET " + std::to_string(f.offset());
        // Puts the sort column and direction of the filter in place of the two %s, so the
        // reference and the model read the sort from the same Filters value.
        auto rows = pool_->Query(pg::Deadline::After(5s), data::db::orderedStatement(sql, f));
        EXPECT_TRUE(rows) << rows.error().Message();
        std::pair<std::vector<int64_t>, int64_t> out{{}, 0};
        for (const auto& row : *rows) {
            out.second = *row.Get<int64_t>(0);
            out.first.push_back(*row.Get<int64_t>(1));
        }
        return out;
    };
    const std::vector<std::string> issue_sorts = {"id",  "title",  "description",
                                                  "-id", "-title", "-description"};
    // No search, one word, two words, and a word that occurs nowhere.
    for (const std::string& search : {"", "umwelt", "umwelt 3", "nichts"}) {
        for (const std::string& sort : issue_sorts) {
            // Nine pages of four reach beyond the end of either table, so empty pages are compared
            // as well.
            for (int64_t page = 1; page <= 9; ++page) {
                SCOPED_TRACE(search + " " + sort + " page " + std::to_string(page));
                const data::Filters f{page, 4, sort, issue_sorts};
                auto got = m_.Issues.GetAll(search, f);
                ASSERT_TRUE(got) << got.error().Message();
                std::vector<int64_t> ids;
                for (const auto& i : got->first) ids.push_back(i.ID);
                const auto want =
                    reference("issues",
                              "to_tsvector('simple', title) @@ plainto_tsquery('simple', '" +
                                  search + "') OR '" + search + "' = ''",
                              f);
                EXPECT_EQ(ids, want.first);
                EXPECT_EQ(got->second, data::calculateMetadata(want.second, page, 4));
            }
        }
    }
    const std::vector<std::string> user_sorts = {"id",  "name",  "email",  "created",
                                                 "-id", "-name", "-email", "-created"};
    for (const std::string& sort : user_sorts) {
        for (int64_t page = 1; page <= 9; ++page) {
            SCOPED_TRACE(sort + " page " + std::to_string(page));
            const data::Filters f{page, 4, sort, user_sorts};
            auto got = m_.Users.GetAll(f);
            ASSERT_TRUE(got) << got.error().Message();
            std::vector<int64_t> ids;
            for (const auto& u : got->first) ids.push_back(u.ID);
            const auto want = reference("users", "true", f);
            EXPECT_EQ(ids, want.first);
            EXPECT_EQ(got->second, data::calculateMetadata(want.second, page, 4));
        }
    }
}

// Pages of the sorts other than id start from the row counts per range of
// keys (sort blocks, here cut every 3 rows instead of 2,048): every page of
// every sort must be what a plain OFFSET query gives, in the cluster's
// collation and in ICU's German one (accents and case between the letters),
// with ties, empty and ignorable texts, equal timestamps, and after inserts,
// deletes, key changes and a bulk insert while another writer is open (its
// block is not cut then, only later).
TEST_F(DataTest, DeepPagesOfEverySortAsAPlainOffsetQueryGivesThem) {
    // A database with another locale can be created from template0 only, so the prepared template
    // is of no use here and the migrations run again below.
    const OwnDatabase icu(
        name_ + "_icu",
        "TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'de-AT' LOCALE 'C.UTF-8'");
    auto icu_pool = mustOpen(icu.dsn);
    migrate(*icu_pool, true);
    // Titles and names cycle through these; the ids give every text ties.
    const std::string texts =
        "ARRAY['', 'a', 'A', 'á', 'Á', 'ä', 'Ä', 'ab', 'äb', 'b', 'B', 'Zürich', 'zurich', "
        "'Zurich', E'\\u200b', ' a', 'a ', 'ß', 'ss', 'Straße', 'Strasse', 'z']";
    // Builds an INSERT for the numbers from..to. SQL arrays start at 1, so g = 22 gives element 1,
    // the empty text, and sixty rows use each text two or three times. `title` replaces the
    // expression when all rows are to share one title.
    auto issues = [&](int from, int to, const std::string& title = "") {
        return "INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, "
               "rsa_private_pem) SELECT " +
               (title.empty() ? "(" + texts + ")[1 + g % 22]" : title) +
               ", 'D' || (g % 4), now(), "
               "now(), '\\x01', 3, '\\x01' FROM generate_series(" +
               std::to_string(from) + ", " + std::to_string(to) + ") g;";
    };
    // The number at the end keeps the addresses distinct. Names step through the texts by sevens,
    // which still reaches all 22 because 7 and 22 share no factor, but in another order than the
    // addresses: g = 1 gives element 2 for the address and 8 for the name.
    auto users = [&](int from, int to) {
        return "INSERT INTO users (email, phone_number, country, name, date_of_birth, address, "
               "activated) "
               "SELECT (" +
               texts + ")[1 + g % 22] || g || '@example.org', '', 'AT', (" + texts +
               ")[1 + g * 7 % 22], now(), '', true FROM generate_series(" + std::to_string(from) +
               ", " + std::to_string(to) + ") g;";
    };
    struct Step {
        std::string what, sql;
    };
    // The steps build on each other, each one changing what the previous left behind. The
    // comparison runs after every step, so a count that goes wrong is caught next to the change
    // that caused it, and the name of the step appears in the trace.
    const std::vector<Step> steps = {
        {"bulk inserts", issues(1, 60) + users(1, 40)},
        {"one row a statement",
         issues(61, 61) + issues(62, 62) + issues(63, 63) + users(41, 41) + users(42, 42) +
             "UPDATE users SET created = '2026-01-01T00:00:00Z' WHERE id IN (3, 9, 27);"},
        {"deletes", "DELETE FROM issues WHERE id % 4 = 0; DELETE FROM users WHERE id % 5 = 0;"},
        {"key changes",
         "UPDATE issues SET title = 'Ä' WHERE id % 7 = 1; UPDATE issues SET description = "
         "title WHERE id % 3 = 0; UPDATE users SET name = upper(name), email = 'x' || email "
         "WHERE id % 3 = 0; UPDATE users SET created = created - interval '1 day' WHERE id % 4 = "
         "1;"},
        {"more bulk", issues(64, 90) + users(43, 70)},
        {"nearly all gone", "DELETE FROM issues WHERE id > 12; DELETE FROM users WHERE id > 9;"},
    };
    const std::vector<std::string> issue_sorts = {"id",  "title",  "description",
                                                  "-id", "-title", "-description"};
    const std::vector<std::string> user_sorts = {"id",  "name",  "email",  "created",
                                                 "-id", "-name", "-email", "-created"};
    // Reads every page of every sort through the models and again with a plain OFFSET query in the
    // same database, so both follow the same collation. The rows are counted from the tables,
    // independently of the counters the models use.
    auto compare = [&](pg::Pool& pool, const data::Models& m, const std::string& where) {
        const int64_t issue_rows =
            *pool.QueryRow(pg::Deadline::After(5s), "SELECT count(*) FROM issues")->Get<int64_t>(0);
        const int64_t user_rows =
            *pool.QueryRow(pg::Deadline::After(5s), "SELECT count(*) FROM users")->Get<int64_t>(0);
        for (const bool of_users : {false, true}) {
            const auto& sorts = of_users ? user_sorts : issue_sorts;
            const int64_t rows = of_users ? user_rows : issue_rows;
            for (const std::string& sort : sorts) {
                // With one row a page, each offset is tried once, including those at the edge of a
                // block. With six, a page spans several blocks of three.
                for (const int64_t size : {1, 6}) {
                    // Goes past the end: 60 rows at 6 a page make 10 full pages, and pages 11 and
                    // 12 are empty.
                    for (int64_t page = 1; page <= rows / size + 2; ++page) {
                        SCOPED_TRACE(where + ": " + sort + ", page " + std::to_string(page) +
                                     " of " + std::to_string(size));
                        const data::Filters f{page, size, sort, sorts};
                        std::vector<int64_t> got;
                        data::Metadata meta;
                        if (of_users) {
                            auto r = m.Users.GetAll(f);
                            ASSERT_TRUE(r) << r.error().Message();
                            for (const auto& u : r->first) got.push_back(u.ID);
                            meta = r->second;
                        } else {
                            auto r = m.Issues.GetAll("", f);
                            ASSERT_TRUE(r) << r.error().Message();
                            for (const auto& i : r->first) got.push_back(i.ID);
                            meta = r->second;
                        }
                        const std::string sql = data::db::orderedStatement(
                            std::string("SELECT id FROM ") + (of_users ? "users" : "issues") +
                                " ORDER BY %s %s, id ASC LIMIT " + std::to_string(f.limit()) +
                                " OFFSET " + std::to_string(f.offset()),
                            f);
                        auto want = pool.Query(pg::Deadline::After(5s), sql);
                        ASSERT_TRUE(want) << want.error().Message();
                        std::vector<int64_t> ids;
                        for (const auto& row : *want) ids.push_back(*row.Get<int64_t>(0));
                        // An ASSERT inside this lambda ends the lambda and not the test, so the
                        // remaining steps still run after a difference.
                        ASSERT_EQ(got, ids);
                        // A page past the end has empty metadata, so the expected value depends on
                        // whether the reference found rows.
                        EXPECT_EQ(meta, ids.empty() ? data::Metadata{}
                                                    : data::calculateMetadata(rows, page, size));
                    }
                }
            }
        }
    };
    for (auto* pool : {pool_.get(), icu_pool.get()}) {
        const std::string db = pool == pool_.get() ? "C.UTF-8" : "ICU de-AT";
        const data::Models m = data::NewModels(pool == pool_.get() ? pool_ : icu_pool);
        // Replaced before the first insert, so that a few dozen rows are enough to fill, cut and
        // empty many blocks.
        mustExec(*pool,
                 "CREATE OR REPLACE FUNCTION sort_block_rows() RETURNS bigint LANGUAGE sql "
                 "STABLE AS $$ SELECT 3::bigint $$");
        for (const Step& step : steps) {
            mustExec(*pool, step.sql);
            compare(*pool, m, db + ", after " + step.what);
        }
        // Another writer is open (its lock alone: rows of its own could share
        // a counter row with the insert and hold it up): the bulk insert's
        // blocks stay whole (no cut waits for a lock), and a later write cuts them.
        auto open = pool->Begin(pg::Deadline::After(30s));
        ASSERT_TRUE(open) << open.error().Message();
        // This is the lock an ordinary INSERT or UPDATE takes on its table. It does not hold up
        // other writers, but it stays until the commit and shows them that a writer is open.
        ASSERT_TRUE(open->Exec("LOCK TABLE issues IN ROW EXCLUSIVE MODE"));
        // Thirty-one rows with one title, so they sort next to each other and crowd into the same
        // place of the title order.
        mustExec(*pool, issues(100, 130, "'Gleich'"));
        // A block may have several counter rows, hence the sum before the maximum. The cast is
        // needed because summing bigint gives numeric, and the result is read as a 64-bit integer.
        const std::string biggest =
            "SELECT max(n)::bigint FROM (SELECT sum(c.n) AS n FROM sort_block_counts c JOIN "
            "sort_blocks b USING (block) WHERE b.sort = 'issues.title' GROUP BY block) x";
        // More than twice the block size of 3 proves that the cut was put off; without this check
        // the comparison below might not meet an oversized block at all.
        EXPECT_GT(count_in(*pool, biggest), 6) << db;
        compare(*pool, m, db + ", bulk insert beside an open writer");
        ASSERT_TRUE(open->Commit());
        // A single further row in the same range is enough to make up for the cut, now that no
        // other writer is open.
        mustExec(*pool, issues(131, 131, "'Gleich'"));
        EXPECT_LE(count_in(*pool, biggest), 6) << db;
        compare(*pool, m, db + ", after the writer's commit");
    }
    icu_pool->Close();
}

// --- blind signatures and votes ---

struct BNFree {
    // Lets unique_ptr release a BIGNUM with OpenSSL's own function.
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
// Reads the bytes as an unsigned number with the highest byte first; an empty span gives zero. The
// caller owns the result.
BN bn(std::span<const uint8_t> b) {
    return BN(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
// Gives the shortest form, without leading zero bytes, so zero becomes an empty vector.
// Comparisons of whole vectors in the tests depend on this form.
Bytes bytes(const BIGNUM* b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// The vote client: blinds the digest with a random r coprime to n, lets the
// server sign, unblinds. Written apart from the code under test.
struct Client {
    Bytes n;
    int64_t e;
    // The same r has to serve blind and unblind, so a signature must be unblinded by the Client
    // that blinded the message. Several messages may go through one Client.
    BN r, r_inv;
    BN_CTX* ctx = BN_CTX_new();

    Client(Bytes modulus, int64_t exponent) : n(std::move(modulus)), e(exponent) {
        BN gcd(BN_new());
        r.reset(BN_new());
        // Draws again until r is greater than 1 and shares no factor with n. Zero or a multiple of
        // a prime factor would have no inverse, and 1 would leave the message unblinded.
        do {
            BN_rand_range(r.get(), bn(n).get());
            BN_gcd(gcd.get(), r.get(), bn(n).get(), ctx);
        } while (BN_cmp(r.get(), BN_value_one()) <= 0 || !BN_is_one(gcd.get()));
        r_inv.reset(BN_mod_inverse(nullptr, r.get(), bn(n).get(), ctx));
    }
    ~Client() { BN_CTX_free(ctx); }

    // Computes h * r^e mod n. With n = 33, e = 3, h = 2 and r = 5: r^e is 125 mod 33 = 26, and the
    // blinded value is 52 mod 33 = 19.
    Bytes blind(const crypto::Digest& h) {
        BN be(BN_new()), out(BN_new());
        BN_set_word(be.get(), static_cast<BN_ULONG>(e));
        BN_mod_exp(out.get(), r.get(), be.get(), bn(n).get(), ctx);
        BN_mod_mul(out.get(), out.get(), bn(h).get(), bn(n).get(), ctx);
        return bytes(out.get());
    }
    // The server returns (h * r^e)^d = h^d * r, and multiplying by the inverse of r leaves h^d.
    // Continuing the example with d = 7: 19^7 mod 33 is 13, the inverse of 5 is 20, and 260 mod 33
    // = 29, which is 2^7 mod 33.
    Bytes unblind(const Bytes& signed_blind) {
        BN out(BN_new());
        BN_mod_mul(out.get(), bn(signed_blind).get(), r_inv.get(), bn(n).get(), ctx);
        return bytes(out.get());
    }
};

// n - 1 is the largest value the server may sign, used for the upper edge of the range.
Bytes minusOne(const Bytes& n) {
    BN v = bn(n);
    BN_sub_word(v.get(), 1);
    return bytes(v.get());
}

TEST_F(DataTest, BlindSignOncePerMemberAndIssue) {
    data::User u = registerUser("anna@example.at");
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"});

    EXPECT_TRUE(m_.BlindSigns.Get(u.ID, issue.ID).error().Is(data::ErrRecordNotFound));
    data::BlindSign bs{.UserID = u.ID, .IssueID = issue.ID};
    ASSERT_TRUE(m_.BlindSigns.Insert(bs));
    EXPECT_FALSE(bs.Created.IsZero());
    auto got = m_.BlindSigns.Get(u.ID, issue.ID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Created, bs.Created);
    // A new structure for the same pair, so the refusal comes from the stored row and not from
    // anything left in bs.
    data::BlindSign again{.UserID = u.ID, .IssueID = issue.ID};
    EXPECT_TRUE(m_.BlindSigns.Insert(again).error().Is(data::ErrDuplicateBlindSign));

    // Concurrent requests of one member for another issue: one row wins.
    const data::Issue second = createIssue("Zweite Frage", {"Ja", "Nein"});
    constexpr int kThreads = 8;
    // Duplicates are counted separately, so that another kind of failure does not pass as a lost
    // race: one success and seven duplicates must add up to all eight threads.
    std::atomic<int> ok{0}, duplicate{0};
    concurrently(kThreads, [&](int) {
        data::BlindSign b{.UserID = u.ID, .IssueID = second.ID};
        Status s = m_.BlindSigns.Insert(b);
        if (s) ++ok;
        if (!s && s.error().Is(data::ErrDuplicateBlindSign)) ++duplicate;
    });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(duplicate, kThreads - 1);

    // The issue does not exist, so the insert fails on the reference. That must not be reported as
    // a signature already asked for.
    data::BlindSign unknown{.UserID = u.ID, .IssueID = 999};
    Status s = m_.BlindSigns.Insert(unknown);
    EXPECT_FALSE(s.error().Is(data::ErrDuplicateBlindSign)) << s.error().Message();
}

TEST_F(DataTest, SignedIssuesOfAMemberInOneRead) {
    data::User u = registerUser("berta@example.at");
    data::User other = registerUser("carla@example.at");
    const data::Issue a = createIssue("Eins", {"Ja", "Nein"});
    const data::Issue b = createIssue("Zwei", {"Ja", "Nein"});
    data::BlindSign bs{.UserID = u.ID, .IssueID = b.ID};
    ASSERT_TRUE(m_.BlindSigns.Insert(bs));
    data::BlindSign theirs{.UserID = other.ID, .IssueID = a.ID};
    ASSERT_TRUE(m_.BlindSigns.Insert(theirs));

    // One issue signed for by the other member, one by this member, and one that does not exist.
    // Only the second may come back.
    const std::int64_t ids[] = {a.ID, b.ID, 999};
    auto got = m_.BlindSigns.SignedIssues(u.ID, ids);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::vector<std::int64_t>{b.ID});
    // An empty list of ids is a valid question with an empty answer.
    auto none = m_.BlindSigns.SignedIssues(u.ID, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The accepted values run from 1 to n - 1. Each edge is tried from both sides, and leading zeros
// must not matter, since the number counts and not its length.
TEST_F(DataTest, BlindSignRangeAndKeys) {
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"});
    const Bytes n = issue.N;
    Bytes n_plus = n;
    n_plus.back() ^= 1;  // n is odd: this is n - 1
    BN big = bn(n);
    BN_add_word(big.get(), 1);

    struct Case {
        std::string name;
        Bytes blinded;
        // Points to the expected error kind, which is compared with Is and not by message.
        const platform::ErrorKind* want;  // nullptr: signed
    };
    const std::vector<Case> cases = {
        {"empty", {}, &data::ErrInvalidBlindedVote},
        {"zero", {0, 0}, &data::ErrInvalidBlindedVote},
        {"n", n, &data::ErrInvalidBlindedVote},
        {"n+1", bytes(big.get()), &data::ErrInvalidBlindedVote},
        {"one", {1}, nullptr},
        {"one with leading zeros", {0, 0, 1}, nullptr},
        {"n-1", minusOne(n), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = m_.BlindSigns.BlindSign(issue.ID, c.blinded);
        if (c.want != nullptr) {
            ASSERT_FALSE(sig);
            EXPECT_TRUE(sig.error().Is(*c.want)) << sig.error().Message();
        } else {
            ASSERT_TRUE(sig) << sig.error().Message();
            EXPECT_NE(sig->front(), 0);  // no leading zero bytes
        }
    }
    // 1 to any power is 1, so this result can be checked without knowing the private exponent.
    EXPECT_EQ(*m_.BlindSigns.BlindSign(issue.ID, Bytes{1}), Bytes{1});
    // (n-1)^d = n-1 for odd d.
    EXPECT_EQ(*m_.BlindSigns.BlindSign(issue.ID, minusOne(n)), minusOne(n));

    const data::Models offline = data::NewModels(nullptr);
    EXPECT_TRUE(offline.BlindSigns.BlindSign(0, Bytes{1}).error().Is(data::ErrRecordNotFound));
    EXPECT_TRUE(m_.BlindSigns.BlindSign(999, Bytes{1}).error().Is(data::ErrRecordNotFound));

    ASSERT_TRUE(pool_->Exec(pg::Deadline::After(5s),
                            "UPDATE issues SET rsa_private_pem = 'not pem' WHERE id = $1",
                            issue.ID));
    auto broken = m_.BlindSigns.BlindSign(issue.ID, Bytes{1});
    ASSERT_FALSE(broken);
    // The outer text tells what was being done and the inner one why it failed; the next line
    // shows that the cause can still be recognised through the added text.
    EXPECT_EQ(broken.error().Message(), "parse private key: failed to decode PEM block");
    EXPECT_TRUE(broken.error().Is(crypto::ErrNoPEMBlock));
}

// Signing keeps parsed keys; the stored text must still decide which key signs.
TEST_F(DataTest, BlindSignFollowsTheStoredKey) {
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"}, 0);
    const Bytes m = {2};  // 2^d differs for every key
    // Switches the key and back again for the same issue id. A parsed key remembered by issue id
    // alone would sign with the wrong one in the second or third round.
    for (int key : {0, 1, 0}) {
        SCOPED_TRACE(key);
        const std::string pem = *testKey(key).PKCS1PEM();
        ASSERT_TRUE(pool_->Exec(pg::Deadline::After(5s),
                                "UPDATE issues SET rsa_private_pem = $1 WHERE id = $2",
                                Bytes(pem.begin(), pem.end()), issue.ID));
        auto sig = m_.BlindSigns.BlindSign(issue.ID, m);
        ASSERT_TRUE(sig) << sig.error().Message();
        EXPECT_EQ(*sig, *testKey(key).RawPrivate(m));
    }
}

// Carries one vote through the whole protocol: blind, sign, unblind, insert, count. Then it tries
// the ways in which a vote can be wrong and checks which error each gives, and that none of them
// adds a row.
TEST_F(DataTest, VoteRoundTrip) {
    std::vector<data::Option> options, foreign;
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"}, 0, &options);
    const data::Issue other = createIssue("Andere", {"Ja", "Nein"}, 1, &foreign);
    const Bytes nonce = {0x6e, 0x6f, 0x6e, 0x63, 0x65};
    const int64_t option = options[0].ID;

    Client client(issue.N, issue.E);
    // The signed digest covers the issue, the option and the nonce, so changing one of them
    // afterwards makes the signature invalid.
    const crypto::Digest h = crypto::VoteMessage(issue.ID, option, nonce);
    auto signed_blind = m_.BlindSigns.BlindSign(issue.ID, client.blind(h));
    ASSERT_TRUE(signed_blind) << signed_blind.error().Message();
    const Bytes sig = client.unblind(*signed_blind);

    EXPECT_EQ(*m_.Votes.CountForOption(option), 0);
    data::Vote vote{.OptionID = option, .Nonce = nonce, .Signature = sig};
    ASSERT_TRUE(m_.Votes.Insert(vote, issue));
    EXPECT_GT(vote.ID, 0);
    EXPECT_FALSE(vote.Created.IsZero());
    EXPECT_EQ(*m_.Votes.CountForOption(option), 1);
    EXPECT_EQ(*m_.Votes.CountForOption(options[1].ID), 0);
    EXPECT_TRUE(m_.Votes.CountForOption(999).error().Is(data::ErrRecordNotFound));

    // The same number in another spelling. It has to count as the same vote, or one signature
    // could be used twice.
    Bytes padded = sig;
    padded.insert(padded.begin(), 0);
    // s + n is equal to s modulo n, so the exponentiation alone would accept it; the refusal shows
    // that the signature must also be smaller than n.
    BN s_plus_n = bn(sig);
    BN_add(s_plus_n.get(), s_plus_n.get(), bn(issue.N).get());

    // A valid signature for (issue A, option of issue B).
    Client cross_client(other.N, other.E);
    // The other issue's key signs an option that belongs to the first issue. The signature itself
    // is valid for this pair, so the refusal has to come from looking up which issue the option
    // belongs to.
    const crypto::Digest cross_h = crypto::VoteMessage(other.ID, options[1].ID, nonce);
    const Bytes cross_sig =
        cross_client.unblind(*m_.BlindSigns.BlindSign(other.ID, cross_client.blind(cross_h)));
    // A valid signature for an option that does not exist.
    constexpr int64_t kNoOption = 999'999;
    // Signed properly for an option id that no row has, so again it is the lookup and not the
    // signature that must refuse the vote.
    const Bytes ghost_sig = client.unblind(*m_.BlindSigns.BlindSign(
        issue.ID, client.blind(crypto::VoteMessage(issue.ID, kNoOption, nonce))));

    struct Case {
        std::string name;
        data::Vote vote;
        const data::Issue* issue;
        const platform::ErrorKind& want;
    };
    const std::vector<Case> cases = {
        {"same again",
         {.OptionID = option, .Nonce = nonce, .Signature = sig},
         &issue,
         data::ErrDuplicateVote},
        {"leading zero",
         {.OptionID = option, .Nonce = nonce, .Signature = padded},
         &issue,
         data::ErrDuplicateVote},
        {"other nonce",
         {.OptionID = option, .Nonce = {1}, .Signature = sig},
         &issue,
         data::ErrInvalidSignature},
        {"other option",
         {.OptionID = options[1].ID, .Nonce = nonce, .Signature = sig},
         &issue,
         data::ErrInvalidSignature},
        {"s + n",
         {.OptionID = option, .Nonce = nonce, .Signature = bytes(s_plus_n.get())},
         &issue,
         data::ErrInvalidSignature},
        {"n",
         {.OptionID = option, .Nonce = nonce, .Signature = issue.N},
         &issue,
         data::ErrInvalidSignature},
        {"empty",
         {.OptionID = option, .Nonce = nonce, .Signature = {}},
         &issue,
         data::ErrInvalidSignature},
        {"option of another issue",
         {.OptionID = options[1].ID, .Nonce = nonce, .Signature = cross_sig},
         &other,
         data::ErrRecordNotFound},
        {"no such option",
         {.OptionID = kNoOption, .Nonce = nonce, .Signature = ghost_sig},
         &issue,
         data::ErrRecordNotFound},
    };
    // Both forms of the insert (sequence ids, random ids) refuse alike.
    for (bool unlinkable : {false, true}) {
        // A copy of the model, so switching the way ids are made does not affect m_ in the rest of
        // the test.
        data::VoteModel votes = m_.Votes;
        votes.Unlinkable = unlinkable;
        // Copied for each round because Insert takes the vote by a non-const reference, and both
        // forms of the insert have to start from the same input.
        for (auto c : cases) {
            SCOPED_TRACE(c.name + (unlinkable ? " (unlinkable)" : ""));
            Status s = votes.Insert(c.vote, *c.issue);
            ASSERT_FALSE(s);
            EXPECT_TRUE(s.error().Is(c.want)) << s.error().Message();
        }
    }
    EXPECT_EQ(count("SELECT count(*) FROM votes"), 1);

    // Signatures are tested before any statement: no pool is needed to refuse.
    const data::Models offline = data::NewModels(nullptr);
    // Fails on the signature. If the check came after the first statement, the missing pool would
    // be touched instead.
    data::Vote forged{.OptionID = option, .Nonce = nonce, .Signature = {1, 2, 3}};
    EXPECT_TRUE(offline.Votes.Insert(forged, issue).error().Is(data::ErrInvalidSignature));
}

TEST_F(DataTest, ConcurrentVotesWithOneSignatureStoreOne) {
    std::vector<data::Option> options;
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"}, 0, &options);
    const Bytes nonce = {42};
    Client client(issue.N, issue.E);
    const crypto::Digest h = crypto::VoteMessage(issue.ID, options[1].ID, nonce);
    const Bytes sig = client.unblind(*m_.BlindSigns.BlindSign(issue.ID, client.blind(h)));

    constexpr int kThreads = 8;
    std::atomic<int> ok{0}, duplicate{0};
    concurrently(kThreads, [&](int i) {
        Bytes s = sig;
        // Half of the threads send the signature with a leading zero. Uniqueness has to hold for
        // the number, also when both spellings arrive together.
        if (i % 2 == 1) s.insert(s.begin(), 0);  // one value, two spellings
        data::Vote v{.OptionID = options[1].ID, .Nonce = nonce, .Signature = s};
        Status st = m_.Votes.Insert(v, issue);
        if (st) ++ok;
        if (!st && st.error().Is(data::ErrDuplicateVote)) ++duplicate;
    });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(duplicate, kThreads - 1);
    EXPECT_EQ(*m_.Votes.CountForOption(options[1].ID), 1);
}

// The issue read and the request recorded in one statement: the period is
// checked before the row (a closed vote spends nothing), its ends included.
TEST_F(DataTest, BlindSignRecordChecksIssuePeriodAndPair) {
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"});
    // One microsecond before the issue's start of 10:00:00.123456.
    const Time before = *Time::ParseRFC3339("2026-01-01T10:00:00.123455Z");
    // The issue ends at 10:00 with an offset of +01:00, which is 09:00 UTC, so this is one
    // microsecond too late.
    const Time after = *Time::ParseRFC3339("2026-02-01T09:00:00.000001Z");
    struct Case {
        std::string name;
        // The instant to compare with the voting period; without a value the period is not
        // checked.
        std::optional<Time> open_at;
        bool unlinkable;
        const platform::ErrorKind* want;  // nullptr: recorded
    };
    const std::vector<Case> cases = {
        {"before the start", before, false, &data::ErrOutsideVotingPeriod},
        {"after the end", after, true, &data::ErrOutsideVotingPeriod},
        {"at the start", issue.StartTime, false, nullptr},
        {"at the end", issue.EndTime, true, nullptr},
        {"no period", std::nullopt, false, nullptr},
    };
    int members = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data::BlindSignModel signs = m_.BlindSigns;
        signs.Unlinkable = c.unlinkable;
        // A new member for each case, because a pair that was recorded once would answer the next
        // case as a duplicate.
        const data::User u = registerUser("member" + std::to_string(++members) + "@example.at");
        data::BlindSign row{.UserID = u.ID, .IssueID = issue.ID};
        auto got = signs.Record(row, c.open_at);
        if (c.want != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Message();
            // The refusal left no row, so the member can still ask once the vote is open.
            EXPECT_TRUE(m_.BlindSigns.Get(u.ID, issue.ID).error().Is(data::ErrRecordNotFound));
            continue;
        }
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->ID, issue.ID);
        EXPECT_EQ(got->N, issue.N);
        // Unlike Issues.Get, this read includes the private key, so the caller can sign without a
        // second query.
        EXPECT_EQ(got->PrivatePem, issue.PrivatePem);
        EXPECT_EQ(got->StartTime, issue.StartTime);
        EXPECT_EQ(m_.BlindSigns.Get(u.ID, issue.ID)->Created, row.Created);
        EXPECT_EQ(row.Created.IsZero(), false);
        if (c.unlinkable) {
            // The number is one day in nanoseconds. A remainder of zero means that the time is cut
            // to midnight UTC, so in this mode the row tells the day of the request but not the
            // time.
            EXPECT_EQ(row.Created.UnixNanos() % 86'400'000'000'000LL, 0);
        }
        data::BlindSign again{.UserID = u.ID, .IssueID = issue.ID};
        auto second = signs.Record(again, c.open_at);
        EXPECT_TRUE(second.error().Is(data::ErrDuplicateBlindSign)) << second.error().Message();
        // A closed vote answers so even for a pair already recorded.
        EXPECT_TRUE(signs.Record(again, before).error().Is(data::ErrOutsideVotingPeriod));
    }
    const data::User u = registerUser("nobody@example.at");
    // Zero cannot be an id and 999 is not in use; both have to give the same error.
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{999}}) {
        data::BlindSign row{.UserID = u.ID, .IssueID = id};
        EXPECT_TRUE(m_.BlindSigns.Record(row, std::nullopt).error().Is(data::ErrRecordNotFound));
    }
}

// A vote for an issue whose key the thread knows is one statement; whatever
// that statement cannot settle is left to the full path (nullopt), nothing
// stored.
TEST_F(DataTest, VoteWithAKnownKey) {
    std::vector<data::Option> options, foreign;
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"}, 0, &options);
    const data::Issue other = createIssue("Andere", {"Ja", "Nein"}, 1, &foreign);
    Client client(issue.N, issue.E);
    int next_nonce = 0;
    // Makes a vote signed by `issue`, for whatever option is asked, with a new nonce each time so
    // that no two votes have the same signature. Nothing is stored yet.
    auto vote = [&](std::int64_t option) {
        const Bytes nonce = {static_cast<uint8_t>(++next_nonce)};
        const crypto::Digest h = crypto::VoteMessage(issue.ID, option, nonce);
        const Bytes sig = client.unblind(*m_.BlindSigns.BlindSign(issue.ID, client.blind(h)));
        return data::Vote{.OptionID = option, .Nonce = nonce, .Signature = sig};
    };
    const Time before = *Time::ParseRFC3339("2026-01-01T10:00:00.123455Z");
    const std::int64_t option = options[0].ID;

    for (bool unlinkable : {false, true}) {
        SCOPED_TRACE(unlinkable ? "unlinkable" : "sequence ids");
        data::VoteModel votes = m_.Votes;
        votes.Unlinkable = unlinkable;
        // A thread that never stored a vote of the issue knows no key.
        std::thread([&] {
            // Runs on a thread of its own because the known keys belong to a thread: in the second
            // round of the loop this test's main thread has already learned the key.
            data::Vote v = vote(option);
            EXPECT_FALSE(votes.InsertKnown(v, issue.ID, std::nullopt).has_value());
        }).join();
        data::Vote first = vote(option);
        // The full path checks the key against the issue and leaves it known to this thread; the
        // cases below depend on this call.
        ASSERT_TRUE(votes.Insert(first, issue));

        data::Vote forged = vote(option);
        // Changed after signing, so the signature no longer fits the message.
        forged.Nonce = {0xff};
        // The vote just stored, spelled with a leading zero; the one statement must recognise it
        // as a duplicate by itself.
        data::Vote padded = first;
        padded.Signature.insert(padded.Signature.begin(), 0);
        enum Outcome { kStored, kDuplicate, kLeft };  // kLeft: nullopt, nothing stored
        struct Case {
            std::string name;
            data::Vote vote;
            std::int64_t issue_id;
            std::optional<Time> open_at;
            Outcome want;
        };
        // Stored and duplicate votes are settled at once. A closed period, a bad signature, an
        // option of another issue and an unknown key give nullopt, and it is left to the full path
        // to find the exact error.
        const std::vector<Case> cases = {
            {"stored", vote(option), issue.ID, std::nullopt, kStored},
            {"at the start", vote(options[1].ID), issue.ID, issue.StartTime, kStored},
            {"the same vote again", padded, issue.ID, std::nullopt, kDuplicate},
            {"before the start", vote(option), issue.ID, before, kLeft},
            {"forged", forged, issue.ID, std::nullopt, kLeft},
            {"option of another issue", vote(foreign[0].ID), issue.ID, std::nullopt, kLeft},
            {"issue not known", vote(option), other.ID, std::nullopt, kLeft},
        };
        for (auto c : cases) {
            SCOPED_TRACE(c.name);
            // Counted anew for each case, as some of them add a row and the table fills up over
            // both rounds.
            const std::int64_t stored = count("SELECT count(*) FROM votes");
            auto got = votes.InsertKnown(c.vote, c.issue_id, c.open_at);
            ASSERT_EQ(got.has_value(), c.want != kLeft);
            if (c.want == kDuplicate) {
                EXPECT_TRUE(got->error().Is(data::ErrDuplicateVote)) << got->error().Message();
            } else if (c.want == kStored) {
                EXPECT_TRUE(*got) << got->error().Message();
            }
            EXPECT_EQ(count("SELECT count(*) FROM votes"), stored + (c.want == kStored ? 1 : 0));
        }
    }

    // The key known to the thread must still be the stored one.
    ASSERT_TRUE(pool_->Exec(pg::Deadline::After(5s), "UPDATE issues SET rsa_n = $1 WHERE id = $2",
                            other.N, issue.ID));
    // The private key in the row is unchanged, so this signature is still valid under the key the
    // thread knows. Only the comparison with the stored modulus can turn the vote away.
    data::Vote stale = vote(option);
    EXPECT_FALSE(m_.Votes.InsertKnown(stale, issue.ID, std::nullopt).has_value());
}

// Fills all tables that hang on an issue, deletes it, and expects the rows gone while a second
// issue and the member remain.
TEST_F(DataTest, DeletingAnIssueRemovesOptionsVotesAndBlindSigns) {
    data::User u = registerUser("anna@example.at");
    std::vector<data::Option> options;
    const data::Issue issue = createIssue("Frage", {"Ja", "Nein"}, 0, &options);
    const data::Issue keep = createIssue("Bleibt", {"Ja", "Nein"});
    data::BlindSign bs{.UserID = u.ID, .IssueID = issue.ID};
    ASSERT_TRUE(m_.BlindSigns.Insert(bs));
    Client client(issue.N, issue.E);
    const Bytes nonce = {1};
    const Bytes sig = client.unblind(*m_.BlindSigns.BlindSign(
        issue.ID, client.blind(crypto::VoteMessage(issue.ID, options[0].ID, nonce))));
    data::Vote v{.OptionID = options[0].ID, .Nonce = nonce, .Signature = sig};
    ASSERT_TRUE(m_.Votes.Insert(v, issue));

    ASSERT_TRUE(m_.Issues.Delete(issue.ID));
    // The two that are left belong to the issue that was kept.
    EXPECT_EQ(count("SELECT count(*) FROM options"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM votes"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM blind_signs"), 0);
    EXPECT_TRUE(m_.Issues.Delete(issue.ID).error().Is(data::ErrRecordNotFound));
    EXPECT_TRUE(m_.Issues.Get(keep.ID));
    EXPECT_TRUE(m_.Users.Get(u.ID));
}

// --- parliament ledger ---

TEST_F(DataTest, ParliamentLedger) {
    using List = std::vector<std::string>;
    // The order in which FilterNew returns the names is not part of the check, so results with
    // more than one entry are sorted before comparing.
    auto sorted = [](List l) {
        std::sort(l.begin(), l.end());
        return l;
    };
    EXPECT_EQ(*m_.ParliamentWatcher.FilterNew({}), List{});
    // The repeated name comes back once. Quotes and commas are included because they have a
    // meaning in PostgreSQL's text form of an array and must survive the way there and back.
    EXPECT_EQ(sorted(*m_.ParliamentWatcher.FilterNew({"A/1", "A/1", "B \"2\"", "c,3"})),
              (List{"A/1", "B \"2\"", "c,3"}));

    ASSERT_TRUE(m_.ParliamentWatcher.MarkNotified({"A/1", "A/1", "c,3"}));
    EXPECT_EQ(*m_.ParliamentWatcher.FilterNew({"A/1", "c,3"}), List{});
    // One name is known and one is new; the known one must not stop the new one from being stored.
    // The total of three is A/1, the name with the comma, and D.
    ASSERT_TRUE(m_.ParliamentWatcher.MarkNotified({"A/1", "D"}));  // partly known already
    EXPECT_EQ(count("SELECT count(*) FROM parl_notified_votes"), 3);
    // Names are compared exactly: another letter case or a leading blank makes a new name, and the
    // word NULL is a text like any other. D is already stored and drops out.
    EXPECT_EQ(sorted(*m_.ParliamentWatcher.FilterNew({"a/1", " A/1", "D", "NULL"})),
              (List{" A/1", "NULL", "a/1"}));
    ASSERT_TRUE(m_.ParliamentWatcher.MarkNotified({}));
}

// --- deadlines ---

TEST_F(DataTest, DeadlinePassesUnmapped) {
    registerUser("anna@example.at");
    // A second connection locks the table; the 3-second read must give up.
    auto blocker = mustOpen(base_dsn + " dbname=" + name_);
    // No deadline for the blocker, since it has to hold its lock for longer than the read under
    // test is allowed to take.
    auto tx = blocker->Begin(pg::Deadline::None());
    ASSERT_TRUE(tx) << tx.error().Message();
    // The one lock mode that also stops a plain SELECT.
    ASSERT_TRUE(tx->Exec("LOCK TABLE users IN ACCESS EXCLUSIVE MODE"));

    auto r = m_.Users.GetByEmail("anna@example.at");
    ASSERT_FALSE(r);
    // The caller has to be able to tell a slow database from a member who does not exist, so the
    // timeout keeps its own kind.
    EXPECT_TRUE(r.error().Is(pg::ErrDeadlineExceeded)) << r.error().Message();
    EXPECT_FALSE(r.error().Is(data::ErrRecordNotFound));
    // Cancelled on the server, not left waiting behind the lock.
    auto waiting = tx->QueryRow(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND state = 'active' "
        "AND pid <> pg_backend_pid() AND query LIKE '%WHERE email = $1%'",
        name_);
    ASSERT_TRUE(waiting) << waiting.error().Message();
    EXPECT_EQ(*waiting->Get<int64_t>(0), 0);
    ASSERT_TRUE(tx->Rollback());
    blocker->Close();
    // With the lock released, the same pool serves the same read again; the cancelled statement
    // did not leave it unusable.
    EXPECT_TRUE(m_.Users.GetByEmail("anna@example.at"));
}

// --- sign-in attempts ---

// The window: refused at the limit, whatever the letter case; a failure after
// the window starts a new one at one; a success's Clear starts over; expired
// rows are swept.
TEST_F(DataTest, SignInFailuresPerAddressAndWindow) {
    const auto& attempts = m_.SignInAttempts;
    // Turns the answer into a number: 0 when a sign-in is allowed, otherwise the seconds to wait,
    // or -1 when the error carries no waiting time. The results are all long because the lambda's
    // return type is deduced from them.
    auto refused = [&](const char* email, int allowed) {
        Status s = attempts.Check(email, allowed);
        if (s) return 0L;
        EXPECT_TRUE(s.error().Is(data::ErrTooManySignIns)) << s.error().Message();
        const auto* wait = s.error().As<data::RetryAfter>();
        return wait ? static_cast<long>(wait->Wait.count()) : -1L;
    };
    // The check comes before each failure and sees 0, 1 and 2 failures so far, all below the limit
    // of 3. The spellings vary, yet the three failures must add up under one address.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(refused("Eve@Example.at", 3), 0) << i;
        ASSERT_TRUE(attempts.CountFailure(i % 2 ? "eve@example.at" : "EVE@example.AT", 2s));
    }
    const long wait = refused("eve@example.at", 3);
    EXPECT_TRUE(wait == 1 || wait == 2) << wait << ": the rest of the window, rounded up";
    // The limit is given with each question and not stored, so the same three failures are allowed
    // under a limit of 4.
    EXPECT_EQ(refused("eve@example.at", 4), 0);
    EXPECT_EQ(refused("other@example.at", 3), 0) << "each address counts alone";

    // A little longer than the window of two seconds, so that it has surely ended.
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(refused("eve@example.at", 3), 0) << "the window has passed";
    ASSERT_TRUE(attempts.CountFailure("eve@example.at", 2s));
    // Refused at a limit of 1 and allowed at 2 in the next line: together they pin the new count
    // to exactly one, with the three old failures forgotten.
    EXPECT_GE(refused("eve@example.at", 1), 1) << "a new window, counting from one";
    EXPECT_EQ(refused("eve@example.at", 2), 0);

    ASSERT_TRUE(attempts.Clear("EVE@example.at"));
    EXPECT_EQ(refused("eve@example.at", 1), 0);

    // A window of one millisecond, over by the time of the sweep. Eve's entry was cleared above,
    // so this is the only row that can be removed.
    ASSERT_TRUE(attempts.CountFailure("gone@example.at", 1ms));
    std::this_thread::sleep_for(10ms);
    auto removed = attempts.DeleteExpired();
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1);
}

}  // namespace
