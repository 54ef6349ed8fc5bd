// Runs against the server named by MOLVAN_TEST_PG_DSN, in a scratch database
// of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/fdwait.hpp"
#include "platform/pg/pg.hpp"
#include "tests/support/service.hpp"

namespace platform::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stays empty when RequireService returns nothing. ScratchDatabase::SetUp then leaves scratch_dsn
// empty too, and that is what the fixture checks before a test body runs.
std::string base_dsn;     // NOLINT: set once by the environment
std::string scratch_dsn;  // NOLINT

// The DSN with another database name, for key=value and URI forms alike.
std::string withDatabase(const std::string& dsn, const std::string& db) {
    if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
        size_t auth = dsn.find("://") + 3;
        size_t query = dsn.find('?', auth);
        size_t path = dsn.find('/', auth);
        // A slash after the question mark belongs to a parameter value, such as a socket
        // directory, and not to the path. The authority then ends at the question mark. With
        // neither a path nor a query, path stays npos and the whole string is kept.
        if (path == std::string::npos || path > query) path = query;
        std::string tail = query == std::string::npos ? "" : dsn.substr(query);
        return dsn.substr(0, path == std::string::npos ? dsn.size() : path) + "/" + db + tail;
    }
    // libpq lets the last of several equal keywords win, so a dbname already in the string needs
    // no removal.
    return dsn + " dbname=" + db;
}

// Throws because gtest's ASSERT macros work only in functions returning void. Open does not
// connect, so a failure here means the string itself was refused; a server that cannot be reached
// shows up at the first statement.
std::shared_ptr<Pool> mustOpen(const std::string& dsn) {
    auto pool = Pool::Open(dsn);
    if (!pool) throw std::runtime_error(pool.error().Message());
    return *pool;
}

// Makes one database for the whole test run and drops it at the end. scratch_dsn is filled in only
// after both statements of SetUp succeeded, so a non-empty value means that the database was
// created.
class ScratchDatabase : public ::testing::Environment {
  public:
    void SetUp() override {
        base_dsn = testsupport::RequireService("MOLVAN_TEST_PG_DSN");
        if (base_dsn.empty()) return;
        // The process id keeps test processes running side by side on one machine out of each
        // other's database. The name has only lower-case letters, digits and an underscore, so it
        // can go into SQL unquoted.
        name_ = "pgtest_" + std::to_string(::getpid());
        auto admin = mustOpen(base_dsn);
        // One statement each: CREATE DATABASE refuses to run inside a script's transaction.
        for (std::string sql : {"DROP DATABASE IF EXISTS " + name_, "CREATE DATABASE " + name_}) {
            // The DROP clears what an aborted run with the same process id may have left behind;
            // without it CREATE DATABASE would fail on the existing name.
            Status s = admin->ExecScript(Deadline::After(30s), sql);
            // ASSERT returns from SetUp at once, which leaves scratch_dsn empty, and each PgTest
            // then fails in its own SetUp.
            ASSERT_TRUE(s) << s.error().Message();
        }
        scratch_dsn = withDatabase(base_dsn, name_);
    }
    void TearDown() override {
        // An empty name means that SetUp found no server to use, so there is nothing to drop.
        if (name_.empty()) return;
        // Connects through the base DSN because PostgreSQL refuses to drop the database that the
        // session itself is in. FORCE ends sessions still open on the scratch database, which
        // would otherwise block the drop.
        auto admin = mustOpen(base_dsn);
        (void)admin->ExecScript(Deadline::After(30s),
                                "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }

  private:
    std::string name_;
};

// Registration has to happen before RUN_ALL_TESTS, so it runs as the initializer of a
// namespace-scope variable. gtest takes ownership of the environment and deletes it, so the
// pointer must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ScratchDatabase);

// Gives each test a fresh pool with default limits and zeroed statistics. The database behind it
// is shared by the whole run and not cleaned between tests, so a table created in one test needs a
// name that no other test uses.
class PgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body but still run TearDown, with pool_
        // null.
        ASSERT_FALSE(scratch_dsn.empty()) << "the scratch database could not be made";
        pool_ = mustOpen(scratch_dsn);
    }
    void TearDown() override {
        if (pool_) pool_->Close();
    }

    // Waits (bounded) until the pool's statistics satisfy `ok`.
    template <class F>
    bool eventually(F ok) {
        // Polls every 5 ms for up to 5 s. The condition may also ignore the statistics it is
        // handed and look at captured atomics, as the test of the waiters' order does.
        for (auto until = Clock::now() + 5s; Clock::now() < until;) {
            if (ok(pool_->stats())) return true;
            std::this_thread::sleep_for(5ms);
        }
        // One last look after the time is up, so that a change during the final sleep still
        // counts.
        return ok(pool_->stats());
    }

    // The process id names the server session, so two equal results mean that the same connection
    // served both calls. Uses EXPECT since the function returns a value; a failed query gives 0,
    // which is no backend's id.
    int64_t backendPid(Pool& pool) {
        auto pid = pool.QueryRow(Deadline::After(5s), "SELECT pg_backend_pid()");
        EXPECT_TRUE(pid) << pid.error().Message();
        return pid ? *pid->Get<int32_t>(0) : 0;
    }

    std::shared_ptr<Pool> pool_;
};

TEST_F(PgTest, ParametersAndColumnsRoundTrip) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
    // A whole number of microseconds, so the server's resolution takes nothing from it. The offset
    // of 19800 seconds is +05:30, which checks that a non-UTC time is sent as the right instant.
    const Time when = Time::FromUnixNanos(1778330414123456000, 19800);
    // The bigint is -(2^53 + 1), which a double cannot hold, so a detour through floating point
    // would show. The last column has the server build the bytes 0 to 255 itself and compare them
    // with $5; a mistake made alike in sending and reading bytea would otherwise cancel out.
    auto row = pool_->QueryRow(
        Deadline::After(5s),
        "SELECT $1::text, $2::bigint, $3::int, $4::bool, $5::bytea, $6::timestamptz, "
        "$7::float8, $8::text, $5::bytea = decode(string_agg(lpad(to_hex(i), 2, '0'), ''), 'hex') "
        "FROM generate_series(0, 255) AS i",
        "zeilen ä 日本 'quoted' \\ back", int64_t{-9007199254740993}, 2147483647, true, bytes, when,
        0.1, std::string_view(""));
    ASSERT_TRUE(row) << row.error().Message();
    std::string text, empty;
    int64_t big = 0;
    int32_t small = 0;
    bool flag = false, bytes_match = false;
    std::vector<uint8_t> bytes_back;
    Time when_back;
    double real = 0;
    ASSERT_TRUE(row->Scan(text, big, small, flag, bytes_back, when_back, real, empty, bytes_match));
    EXPECT_EQ(text, "zeilen ä 日本 'quoted' \\ back");
    EXPECT_EQ(big, -9007199254740993);
    EXPECT_EQ(small, 2147483647);
    EXPECT_TRUE(flag);
    EXPECT_EQ(bytes_back, bytes);
    EXPECT_TRUE(bytes_match) << "the server received other bytes";
    EXPECT_EQ(when_back, when);
    EXPECT_EQ(real, 0.1);
    EXPECT_EQ(empty, "");

    // An empty byte string is not NULL.
    auto empty_bytes = pool_->QueryRow(Deadline::After(5s), "SELECT $1::bytea IS NULL, $1::bytea",
                                       std::vector<uint8_t>{});
    ASSERT_TRUE(empty_bytes) << empty_bytes.error().Message();
    EXPECT_FALSE(*empty_bytes->Get<bool>(0));
    EXPECT_TRUE(empty_bytes->Get<std::vector<uint8_t>>(1)->empty());
}

TEST_F(PgTest, NullsTravelBothWays) {
    const std::optional<std::string> none;
    const std::optional<std::string> some = "x";
    auto row = pool_->QueryRow(
        Deadline::After(5s),
        "SELECT $1::text, $2::text, $3::bytea, $4::timestamptz, $5::bigint, $1::text IS NULL", none,
        some, nullptr, std::optional<Time>(), std::optional<int64_t>());
    ASSERT_TRUE(row) << row.error().Message();
    std::optional<std::string> a, b;
    // The three targets start out holding values, so Scan has to clear them for a NULL. Had they
    // started empty, a Scan that skipped NULL columns would pass as well.
    std::optional<std::vector<uint8_t>> c = std::vector<uint8_t>{1};
    std::optional<Time> d = Time::Now();
    std::optional<int64_t> e = 1;
    bool was_null = false;
    ASSERT_TRUE(row->Scan(a, b, c, d, e, was_null));
    EXPECT_FALSE(a);
    EXPECT_EQ(b, "x");
    EXPECT_FALSE(c);
    EXPECT_FALSE(d);
    EXPECT_FALSE(e);
    EXPECT_TRUE(was_null);

    // NULL into a plain value is an error naming the column.
    std::string plain;
    // Column 0 is the NULL text. A plain std::string has no way to show NULL, so the read must
    // fail instead of yielding an empty string.
    auto s = row->row().Read(0, plain);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("column index 0"), std::string::npos) << s.error().Message();
}

// A binary result reads as the text result of the same statement, and refuses
// what it cannot read rather than misread it.
TEST_F(PgTest, BinaryResultsReadAsTextResults) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
    // The numbers stand in parentheses because a cast binds tighter than the minus sign: without
    // them 2147483648 would be cast to int first and overflow. 'ab'::char(3) is padded to "ab "
    // with a blank, and the final 7::int is read into an int64_t to check widening.
    constexpr std::string_view sql =
        "SELECT $1::text, 'abc'::varchar(5), 'ab'::char(3), $2::bigint, (-2147483648)::int, "
        "(-32768)::smallint, true, false, $3::bytea, ''::bytea, NULL::bytea, 7::int";
    const std::string text = "zeilen ä 日本 \\ back";
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        auto rows = binary ? pool_->QueryBinary(Deadline::After(5s), sql, text,
                                                int64_t{-9007199254740993}, bytes)
                           : pool_->Query(Deadline::After(5s), sql, text,
                                          int64_t{-9007199254740993}, bytes);
        ASSERT_TRUE(rows) << rows.error().Message();
        const Row row = (*rows)[0];
        // Checks that the result came in the form asked for. Without this the binary pass could
        // receive text and prove nothing about the binary reader.
        EXPECT_EQ(row.Binary(0), binary);
        std::string a, b, c;
        // Each target starts with a value other than the expected one, so a column that Scan
        // leaves untouched fails its comparison below.
        int64_t big = 0, widened = 0;
        int32_t min_int = 0;
        int16_t min_small = 0;
        bool yes = false, no = true;
        std::vector<uint8_t> all{9}, none{9};
        std::optional<std::vector<uint8_t>> null = std::vector<uint8_t>{9};
        ASSERT_TRUE(row.Scan(a, b, c, big, min_int, min_small, yes, no, all, none, null, widened));
        EXPECT_EQ(a, text);
        EXPECT_EQ(b, "abc");
        EXPECT_EQ(c, "ab ");
        EXPECT_EQ(big, -9007199254740993);
        EXPECT_EQ(min_int, -2147483648);
        EXPECT_EQ(min_small, -32768);
        EXPECT_TRUE(yes);
        EXPECT_FALSE(no);
        EXPECT_EQ(all, bytes);
        EXPECT_TRUE(none.empty());
        EXPECT_FALSE(null);
        EXPECT_EQ(widened, 7);
    }

    // Binary forms that would be misread as another type are refused.
    auto rows = pool_->QueryBinary(Deadline::After(5s),
                                   "SELECT 1.5::float8, 70000::int, 'x'::text, now(), 1::bigint");
    ASSERT_TRUE(rows) << rows.error().Message();
    const Row row = (*rows)[0];
    int64_t as_int = 0;
    int16_t narrow = 0;
    std::vector<uint8_t> as_bytes;
    Time as_time;
    std::string as_text;
    // A float8 is eight bytes wide, just like a bigint, so the length cannot tell them apart. The
    // refusal has to come from the column's type.
    EXPECT_FALSE(row.Read(0, as_int)) << "float8 as bigint";
    EXPECT_FALSE(row.Read(1, narrow)) << "70000 does not fit an int16";
    EXPECT_FALSE(row.Read(2, as_bytes)) << "text as bytea";
    EXPECT_FALSE(row.Read(3, as_time)) << "timestamps are read as text only";
    // The eight raw bytes of a bigint would make a string without complaint, but not the digits
    // that the text form gives.
    EXPECT_FALSE(row.Read(4, as_text)) << "bigint as text";
}

// Text cannot hold NUL; a parameter with one is refused, never stored cut short.
TEST_F(PgTest, TextWithNulIsRefused) {
    // The explicit length keeps the NUL and the "b" after it; built from the literal alone, the
    // string would end at "a".
    const std::string text("a\0b", 3);
    auto r = pool_->QueryRow(Deadline::After(5s), "SELECT $1::text", text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "pq: text parameter contains a NUL byte");
    // The same rule holds for an element inside an array, where the NUL would otherwise end the
    // text of the whole array.
    auto list = pool_->QueryRow(Deadline::After(5s), "SELECT $1::text[]",
                                std::vector<std::string>{"ok", text});
    EXPECT_FALSE(list);
    // Binary data is the counterpart: NUL is an ordinary byte in a bytea and has to be accepted.
    auto bytes = pool_->QueryRow(Deadline::After(5s), "SELECT length($1::bytea)",
                                 std::vector<uint8_t>{'a', 0, 'b'});
    ASSERT_TRUE(bytes) << bytes.error().Message();
}

TEST_F(PgTest, TextArraysKeepEveryElement) {
    // Pairs that are easily confused: no elements against one empty element, and the word NULL as
    // text against a NULL element. The rest holds what the array syntax gives a meaning to, namely
    // commas, braces, quotes, backslashes and blanks at either end.
    const std::vector<std::string> cases[] = {
        {},
        {""},
        {"plain", "with space", "comma,inside", "{braces}"},
        {"quote\"d", "back\\slash", "\\\"", "NULL", "null"},
        {"ä", "日本", " lead", "trail "},
    };
    for (const auto& list : cases) {
        SCOPED_TRACE(FormatArray(list));
        // The server splits the parameter itself, independent of our parser.
        auto rows = pool_->Query(Deadline::After(5s),
                                 "SELECT e FROM unnest($1::text[]) WITH ORDINALITY AS t(e, n) "
                                 "ORDER BY n",
                                 list);
        ASSERT_TRUE(rows) << rows.error().Message();
        std::vector<std::string> got;
        for (Row r : *rows) got.push_back(*r.Get<std::string>(0));
        EXPECT_EQ(got, list);
        // Now the array comes back as one value, so this comparison covers the parser on this side
        // as well as the formatting checked above.
        auto back = pool_->QueryRow(Deadline::After(5s), "SELECT $1::text[]", list);
        ASSERT_TRUE(back) << back.error().Message();
        EXPECT_EQ(*back->Get<std::vector<std::string>>(0), list);
    }
    // The server formats this array, which holds a real NULL next to the string 'NULL'. Reading
    // into optional elements must keep the two apart.
    auto with_null = pool_->QueryRow(Deadline::After(5s),
                                     R"(SELECT ARRAY['a', NULL, 'NULL', 'b"c', 'd\e', 'f,g', ''])");
    ASSERT_TRUE(with_null) << with_null.error().Message();
    using Elements = std::vector<std::optional<std::string>>;
    EXPECT_EQ(*with_null->Get<Elements>(0),
              (Elements{"a", std::nullopt, "NULL", "b\"c", "d\\e", "f,g", ""}));
}

TEST_F(PgTest, TimestampsKeepMicrosecondsAndReadOffsets) {
    struct Case {
        std::string zone;
        Time sent;
        int64_t want_nanos;  // the server keeps microseconds
        int32_t want_offset;
    };
    // In the second case 456789 ns rounds up to 457000 ns, and the sent offset of 7200 is gone
    // because the server stores only the instant. The offset read back is the session zone's:
    // +05:30 is 19800 for Kolkata, and New York in May is on daylight time, four hours behind,
    // hence -14400 whatever offset was sent.
    const Case cases[] = {
        {"UTC", Time::FromUnixNanos(1778330414123456000, 0), 1778330414123456000, 0},
        {"UTC", Time::FromUnixNanos(1778330414123456789, 7200), 1778330414123457000, 0},
        {"Asia/Kolkata", Time::FromUnixNanos(1778330414000001000, 0), 1778330414000001000, 19800},
        {"America/New_York", Time::FromUnixNanos(1778330414500000000, -3600), 1778330414500000000,
         -14400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // The transaction keeps both statements on one connection. The third argument of
        // set_config limits the zone to this transaction, so the setting does not follow the
        // connection back into the pool when tx rolls back at the end of the pass.
        auto tx = pool_->Begin(Deadline::After(5s));
        ASSERT_TRUE(tx) << tx.error().Message();
        ASSERT_TRUE(tx->Exec("SELECT set_config('TimeZone', $1, true)", c.zone));
        auto row = tx->QueryRow("SELECT $1::timestamptz, $1::timestamptz::text", c.sent);
        ASSERT_TRUE(row) << row.error().Message();
        auto got = row->Get<Time>(0);
        ASSERT_TRUE(got) << got.error().Message() << " for " << *row->Get<std::string>(1);
        EXPECT_EQ(got->UnixNanos(), c.want_nanos);
        EXPECT_EQ(got->offset_seconds, c.want_offset);
    }
    // The zero time is stored as the year 1 and read back as zero, whatever
    // zone the session prints it in; the epoch stays an instant.
    for (std::string zone : {"UTC", "Europe/Vienna", "America/New_York"}) {
        SCOPED_TRACE(zone);
        auto tx = pool_->Begin(Deadline::After(5s));
        ASSERT_TRUE(tx) << tx.error().Message();
        ASSERT_TRUE(tx->Exec("SELECT set_config('TimeZone', $1, true)", zone));
        auto row = tx->QueryRow(
            "SELECT $1::timestamptz, $1::timestamptz = '0001-01-01T00:00:00Z', $2::timestamptz",
            Time{}, Time::FromUnixNanos(0));
        ASSERT_TRUE(row) << row.error().Message();
        EXPECT_TRUE(row->Get<Time>(0)->IsZero());
        EXPECT_TRUE(*row->Get<bool>(1));
        // The epoch has a nanosecond count of 0, yet it must not be taken for the zero time, which
        // stands for the year 1.
        EXPECT_EQ(row->Get<Time>(2)->UnixNanos(), 0);
        EXPECT_FALSE(row->Get<Time>(2)->IsZero());
    }
    // Dates read as midnight UTC, and a time is accepted for a date.
    auto date = pool_->QueryRow(Deadline::After(5s), "SELECT '2026-05-09'::date, $1::date::text",
                                Time::FromUnixNanos(1778330414000000000, 0));
    ASSERT_TRUE(date) << date.error().Message();
    // The time sent is 12:40:14 UTC, which is 45614 seconds into its day: 1778330414 - 45614 =
    // 1778284800, the midnight expected here.
    EXPECT_EQ(date->Get<Time>(0)->UnixNanos(), 1778284800000000000);
    EXPECT_EQ(*date->Get<std::string>(1), "2026-05-09");
    // Values Time cannot hold are errors, not wrong instants.
    for (std::string_view sql :
         {"SELECT 'infinity'::timestamptz", "SELECT '0044-03-15 BC'::date"}) {
        SCOPED_TRACE(sql);
        auto r = pool_->QueryRow(Deadline::After(5s), sql);
        // The statement itself succeeds, since these are valid values for the server. The error
        // arises only when Get converts the column.
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->Get<Time>(0));
    }
}

TEST_F(PgTest, SessionsReadTheirOwnFormatsAndKeepTheCallersOptions) {
    // A database whose defaults would make dates and bytes unreadable.
    std::string db =
        *pool_->QueryRow(Deadline::After(5s), "SELECT current_database()")->Get<std::string>(0);
    // Database defaults take effect for sessions that start later, so the check below needs a new
    // pool. The statements run on pool_, whose session is already open.
    ASSERT_TRUE(
        pool_->ExecScript(Deadline::After(5s), "ALTER DATABASE " + db +
                                                   " SET DateStyle = 'SQL, DMY'; ALTER DATABASE " +
                                                   db + " SET bytea_output = 'escape'"));
    // The value holds a blank and is therefore quoted. The pool must get dates and bytes in a form
    // it can read without discarding this option of the caller.
    auto pool = mustOpen(scratch_dsn + " options='-c search_path=elsewhere'");
    auto row = pool->QueryRow(Deadline::After(5s),
                              "SELECT '2026-05-09 12:40:14+00'::timestamptz, '\\x00ff'::bytea, "
                              "current_setting('search_path')");
    ASSERT_TRUE(row) << row.error().Message();
    Time when;
    std::vector<uint8_t> bytes;
    std::string search_path;
    EXPECT_TRUE(row->Scan(when, bytes, search_path));
    EXPECT_EQ(when.UnixNanos(), 1778330414000000000);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xff}));
    EXPECT_EQ(search_path, "elsewhere");
    pool->Close();
    // The defaults belong to the scratch database that later tests connect to, so they are put
    // back here.
    ASSERT_TRUE(pool_->ExecScript(Deadline::After(5s), "ALTER DATABASE " + db + " RESET ALL"));
}

TEST_F(PgTest, RowsIterateInOrderAndScanChecksArity) {
    auto rows =
        pool_->Query(Deadline::After(5s),
                     "SELECT i, 'n' || i AS name FROM generate_series(1, $1::int) AS i", 100);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->Size(), 100);
    int64_t want = 1;
    for (Row r : *rows) {
        int64_t i = 0;
        std::string name;
        ASSERT_TRUE(r.Scan(i, name));
        EXPECT_EQ(i, want);
        EXPECT_EQ(name, "n" + std::to_string(want));
        ++want;
    }
    EXPECT_EQ((*rows)[0].ColumnName(1), "name");
    // One target for two columns: Scan must report the mismatch instead of filling what it can.
    int64_t only = 0;
    EXPECT_FALSE((*rows)[0].Scan(only));
    EXPECT_FALSE((*rows)[0].Get<int64_t>(1));  // "n1" is no number

    // Zero rows are an error for QueryRow, which promises a first row. Callers tell this case from
    // a real failure by ErrNoRows.
    auto none = pool_->QueryRow(Deadline::After(5s), "SELECT 1 WHERE $1::bool", false);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrNoRows));
    EXPECT_EQ(none.error().Message(), "sql: no rows in result set");
}

TEST_F(PgTest, ServerErrorsCarrySqlstateAndConstraint) {
    ASSERT_TRUE(pool_->ExecScript(
        Deadline::After(5s),
        "CREATE TABLE accounts (id bigserial PRIMARY KEY, email text NOT NULL "
        "CONSTRAINT accounts_email_key UNIQUE); INSERT INTO accounts (email) VALUES ('a@x')"));
    auto dup = pool_->Exec(Deadline::After(5s), "INSERT INTO accounts (email) VALUES ($1)", "a@x");
    ASSERT_FALSE(dup);
    // As gives a null pointer when the error did not come from the server, so it is checked before
    // its fields are read.
    const auto* server = dup.error().As<ServerError>();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->sqlstate, "23505");
    EXPECT_EQ(server->constraint, "accounts_email_key");
    // The full message carries the "pq: " prefix, which ServerError's own message field leaves
    // out.
    EXPECT_EQ(dup.error().Message(),
              "pq: duplicate key value violates unique constraint \"accounts_email_key\"");
    EXPECT_EQ(server->detail, "Key (email)=(a@x) already exists.");
    // The query is kept as written, with its placeholders, so the parameter values are not part of
    // it.
    EXPECT_EQ(server->query, "INSERT INTO accounts (email) VALUES ($1)");

    // A text that cannot be parsed fails before it can be executed; the SQLSTATE must reach the
    // caller from there too.
    auto syntax = pool_->Exec(Deadline::After(5s), "SELEC 1");
    ASSERT_FALSE(syntax);
    ASSERT_NE(syntax.error().As<ServerError>(), nullptr);
    EXPECT_EQ(syntax.error().As<ServerError>()->sqlstate, "42601");

    auto n = pool_->Exec(Deadline::After(5s), "UPDATE accounts SET email = email || $1", "!");
    ASSERT_TRUE(n) << n.error().Message();
    // Exec returns the number of affected rows. It is 1 because the refused duplicate left only
    // the first account in the table.
    EXPECT_EQ(*n, 1);
}

TEST_F(PgTest, ScriptsRunSeveralStatementsAndStopAtTheFirstError) {
    ASSERT_TRUE(pool_->ExecScript(Deadline::After(5s),
                                  "CREATE TABLE s1 (n int); CREATE TABLE s2 (n int);\n"
                                  "INSERT INTO s1 VALUES (1), (2);"));
    auto bad = pool_->ExecScript(Deadline::After(5s),
                                 "INSERT INTO s2 VALUES (1); INSERT INTO nosuch VALUES (1); "
                                 "INSERT INTO s2 VALUES (2)");
    ASSERT_FALSE(bad);
    // 42P01 is the code for an undefined table, so it was the second statement that stopped the
    // script.
    EXPECT_EQ(bad.error().As<ServerError>()->sqlstate, "42P01");
    // A script is one implicit transaction: nothing of it stays.
    auto count = pool_->QueryRow(Deadline::After(5s),
                                 "SELECT (SELECT count(*) FROM s1), (SELECT count(*) FROM s2)");
    ASSERT_TRUE(count);
    // The first script's two rows stay, while the INSERT that had already run in the failed script
    // is undone along with it.
    EXPECT_EQ(*count->Get<int64_t>(0), 2);
    EXPECT_EQ(*count->Get<int64_t>(1), 0);
}

TEST_F(PgTest, CachedStatementsSurviveSchemaChangesAndNewParameterTypes) {
    pool_->SetMaxOpenConns(1);  // one connection, so the cache is reused
    ASSERT_TRUE(pool_->ExecScript(Deadline::After(5s), "CREATE TABLE evolving (a int)"));
    // Puts the statement into the connection's cache while its result has one column. After the
    // ALTER below, the server refuses a prepared statement whose result type has changed, and the
    // caller must not notice.
    ASSERT_TRUE(pool_->Query(Deadline::After(5s), "SELECT * FROM evolving"));
    ASSERT_TRUE(pool_->ExecScript(Deadline::After(5s), "ALTER TABLE evolving ADD COLUMN b int"));
    auto after = pool_->Query(Deadline::After(5s), "SELECT * FROM evolving");
    ASSERT_TRUE(after) << after.error().Message();

    // The same text is run with bytes and then with a bare null, whose parameter type may differ.
    // The cache is looked up by text, so a hit must not force the types of the first call onto the
    // second.
    const char* sql = "SELECT $1::bytea IS NULL";
    auto bytes = pool_->QueryRow(Deadline::After(5s), sql, std::vector<uint8_t>{1, 2});
    auto null = pool_->QueryRow(Deadline::After(5s), sql, nullptr);
    ASSERT_TRUE(bytes && null);
    EXPECT_FALSE(*bytes->Get<bool>(0));
    EXPECT_TRUE(*null->Get<bool>(0));
}

// Without prepared statements every path (plain statements, transactions,
// rows streamed one by one, errors) works and the session holds no named
// statement afterwards, as a pooler in transaction mode needs; the default
// pool leaves its statements prepared on the session.
TEST_F(PgTest, UnnamedStatementsLeaveNothingPreparedOnTheSession) {
    struct Case {
        bool prepared_statements;
        bool left_prepared;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.prepared_statements ? "prepared" : "unnamed");
        auto opened = Pool::Open(scratch_dsn, {.prepared_statements = c.prepared_statements});
        ASSERT_TRUE(opened) << opened.error().Message();
        auto pool = *opened;
        pool->SetMaxOpenConns(1);  // one session, so it sees what came before
        const std::vector<uint8_t> bytes{0, 1, 255};
        // Sends an integer, a text, a bytea and a null in one statement, since without a prepared
        // statement the parameters have to travel along with the text.
        auto row =
            pool->QueryRow(Deadline::After(5s),
                           "SELECT $1::int8 + 1, $2::text || '!', $3::bytea, $4::text IS NULL",
                           int64_t{41}, std::string("ä"), bytes, nullptr);
        ASSERT_TRUE(row) << row.error().Message();
        EXPECT_EQ(*row->Get<int64_t>(0), 42);
        EXPECT_EQ(*row->Get<std::string>(1), "ä!");
        EXPECT_EQ(*row->Get<std::vector<uint8_t>>(2), bytes);
        EXPECT_TRUE(*row->Get<bool>(3));

        auto tx = pool->Begin(Deadline::After(5s));
        ASSERT_TRUE(tx) << tx.error().Message();
        int64_t sum = 0;
        // The callback receives the rows one by one and adds them up: 1 to 100 makes 100 * 101 / 2
        // = 5050, so a lost or repeated row would change the sum.
        Status streamed = tx->QueryEach(
            "SELECT g FROM generate_series(1, $1) g",
            [&](const Row& r) -> Status {
                sum += std::stoll(std::string(r.Text(0)));
                return {};
            },
            int64_t{100});
        ASSERT_TRUE(streamed) << streamed.error().Message();
        EXPECT_EQ(sum, 5050);
        ASSERT_TRUE(tx->Commit());

        // "x" is no integer, so the server refuses the parameter with 22P02. The connection must
        // still serve the count below after this error.
        auto bad = pool->Exec(Deadline::After(5s), "SELECT $1::int4", std::string("x"));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().As<ServerError>()->sqlstate, "22P02");

        // The view lists the prepared statements of the asking session alone, so it has to be read
        // on the connection that ran the statements above.
        auto left =
            pool->QueryRow(Deadline::After(5s), "SELECT count(*) FROM pg_prepared_statements");
        ASSERT_TRUE(left) << left.error().Message();
        EXPECT_EQ(*left->Get<int64_t>(0) > 0, c.left_prepared);
        pool->Close();
    }
}

TEST_F(PgTest, DeadlineCancelsTheStatementAndKeepsTheConnection) {
    pool_->SetMaxOpenConns(1);
    int64_t pid = backendPid(*pool_);
    auto start = Clock::now();
    auto r = pool_->Exec(Deadline::After(300ms), "SELECT pg_sleep(10)");
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
    EXPECT_EQ(r.error().Message(), "context deadline exceeded");
    // The lower bound shows that the deadline was not cut short; the upper one shows that the
    // caller did not sit out the ten seconds of sleep.
    EXPECT_LT(took, 1500ms);
    EXPECT_GE(took, 300ms);

    // With a limit of one, this call can proceed only once the cancelled connection is back in the
    // pool. The same process id shows that the session was kept, not closed and reopened.
    EXPECT_EQ(backendPid(*pool_), pid) << "the connection was replaced";
    auto running = pool_->QueryRow(Deadline::After(5s),
                                   "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND "
                                   "query = 'SELECT pg_sleep(10)' AND state = 'active'",
                                   pid);
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_EQ(*running->Get<int64_t>(0), 0);
    EXPECT_EQ(pool_->stats().OpenConnections, 1);

    // An expired deadline fails before anything is sent.
    auto late = pool_->Exec(Deadline::At(Clock::now() - 1s), "SELECT 1");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded));
}

TEST_F(PgTest, WaitingForAConnectionCountsAndHonoursTheDeadline) {
    pool_->SetMaxOpenConns(1);
    // Holds the only connection, without a deadline, so the callers below have to queue for it.
    auto holder = pool_->Begin(Deadline::None());
    ASSERT_TRUE(holder);

    auto start = Clock::now();
    auto timed_out = pool_->Exec(Deadline::After(200ms), "SELECT 1");
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().Is(ErrDeadlineExceeded));
    EXPECT_GE(Clock::now() - start, 200ms);
    Stats s = pool_->stats();
    // A wait that ends in a timeout counts like one that succeeds, and its time is added to the
    // total.
    EXPECT_EQ(s.WaitCount, 1);
    EXPECT_GE(s.WaitDuration, 200ms);
    EXPECT_EQ(s.MaxOpenConnections, 1);
    EXPECT_EQ(s.InUse, 1);

    // A second caller waits until the transaction hands its connection over.
    Status waited;
    std::thread waiter([&] {
        auto r = pool_->QueryRow(Deadline::After(10s), "SELECT 1");
        waited = r ? Status() : Status(r.error());
    });
    // Makes sure that the second caller is queued before the commit. Otherwise it might find the
    // connection already idle and never wait.
    ASSERT_TRUE(eventually([](const Stats& st) { return st.WaitCount == 2; }));
    ASSERT_TRUE(holder->Commit());
    waiter.join();
    EXPECT_TRUE(waited) << waited.error().Message();
    EXPECT_EQ(pool_->stats().OpenConnections, 1);
}

TEST_F(PgTest, ReleasedConnectionsGoToTheLongestWaiterAndCloseFreesTheRest) {
    pool_->SetMaxOpenConns(1);
    auto holder = pool_->Begin(Deadline::None());
    ASSERT_TRUE(holder);

    // Each waiter keeps the connection until told to let it go.
    std::atomic<int> served{0};  // 1 or 2: which waiter holds the connection
    std::atomic<bool> let_go{false};
    // Begin keeps the connection checked out until Commit, so setting served after it records
    // which waiter was handed the connection.
    auto waiter = [&](int id) {
        auto tx = pool_->Begin(Deadline::After(10s));
        if (!tx) return;
        served = id;
        while (!let_go) std::this_thread::sleep_for(1ms);
        // Cleared before Commit passes the connection on. If it were cleared afterwards, the next
        // waiter could see the old signal, or this store could wipe out the one meant for it.
        let_go = false;
        (void)tx->Commit();
    };
    std::thread first(waiter, 1);
    // The second thread starts only after the first is counted as waiting, which fixes their order
    // in the queue.
    ASSERT_TRUE(eventually([](const Stats& st) { return st.WaitCount == 1; }));
    std::thread second(waiter, 2);
    ASSERT_TRUE(eventually([](const Stats& st) { return st.WaitCount == 2; }));

    ASSERT_TRUE(holder->Commit());
    ASSERT_TRUE(eventually([&](const Stats&) { return served == 1; }));
    let_go = true;
    ASSERT_TRUE(eventually([&](const Stats&) { return served == 2; }));
    let_go = true;
    first.join();
    second.join();

    // Close answers every caller still waiting.
    holder = pool_->Begin(Deadline::None());
    ASSERT_TRUE(holder);
    std::vector<std::thread> late;
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i) {
        late.emplace_back([&] {
            // Without a deadline, and with the holder keeping the connection, only Close can end
            // this wait. A waiter that Close overlooked would make the test hang in join.
            auto r = pool_->Exec(Deadline::None(), "SELECT 1");
            if (!r && r.error().Is(ErrPoolClosed)) ++refused;
        });
    }
    // The two waiters from above plus these four make 6.
    ASSERT_TRUE(eventually([](const Stats& st) { return st.WaitCount == 6; }));
    pool_->Close();
    for (auto& t : late) t.join();
    EXPECT_EQ(refused, 4);
    // Close lets a running transaction finish; its connection is closed when it comes back instead
    // of going idle, so none is left open.
    ASSERT_TRUE(holder->Commit());
    EXPECT_EQ(pool_->stats().OpenConnections, 0);
}

TEST_F(PgTest, WaitersWithShortDeadlinesEitherGetAConnectionOrTimeOut) {
    // Hand-overs race the waiters' deadlines; none may get lost or leak.
    pool_->SetMaxOpenConns(2);
    pool_->SetMaxIdleConns(2);
    {
        // Both transactions are open at the same time, which forces two connections. With an idle
        // limit of 2, both stay in the pool when the block ends.
        auto a = pool_->Begin(Deadline::After(5s));
        auto b = pool_->Begin(Deadline::After(5s));
        ASSERT_TRUE(a && b);
    }  // two idle connections, so no one waits for a connect
    std::atomic<int> ok{0};
    std::atomic<int> timed_out{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                // Alternates very short and moderate deadlines, so some waits expire close to the
                // moment of a hand-over while others get their connection.
                auto r = pool_->Exec(Deadline::After(i % 2 == 0 ? 1ms : 50ms), "SELECT 1");
                if (r) {
                    ++ok;
                } else if (r.error().Is(ErrDeadlineExceeded)) {
                    ++timed_out;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(other, 0);
    EXPECT_GT(ok, 0);
    // Each of the 16 * 30 = 480 calls ended in one of the two permitted ways.
    EXPECT_EQ(ok + timed_out, 16 * 30);
    // A statement cut off by its deadline gives its connection back once
    // the server has taken the cancel request.
    EXPECT_TRUE(eventually([](const Stats& st) { return st.InUse == 0; }));
    EXPECT_LE(pool_->stats().OpenConnections, 2);
    EXPECT_TRUE(pool_->Ping(Deadline::After(5s)));  // nothing was lost on the way
}

TEST_F(PgTest, IdleLimitAndIdleTimeCloseConnections) {
    pool_->SetMaxOpenConns(4);
    pool_->SetMaxIdleConns(1);
    {
        // Three transactions held at once need three connections. When the vector goes, each rolls
        // back and returns its connection: one fits the idle limit and the other two are closed,
        // which gives the numbers checked below.
        std::vector<Tx> held;
        for (int i = 0; i < 3; ++i) {
            auto tx = pool_->Begin(Deadline::After(5s));
            ASSERT_TRUE(tx) << tx.error().Message();
            held.push_back(std::move(*tx));
        }
        EXPECT_EQ(pool_->stats().InUse, 3);
    }
    Stats s = pool_->stats();
    EXPECT_EQ(s.Idle, 1);
    EXPECT_EQ(s.OpenConnections, 1);
    EXPECT_EQ(s.MaxIdleClosed, 2);

    pool_->SetConnMaxIdleTime(50ms);
    // No statement runs in the meantime, so the pool has to close the connection without waiting
    // for the next operation to come along.
    EXPECT_TRUE(eventually([](const Stats& st) {
        return st.MaxIdleTimeClosed == 1 && st.Idle == 0 && st.OpenConnections == 0;
    }));
    EXPECT_TRUE(pool_->Ping(Deadline::After(5s)));  // and the pool opens anew

    pool_->SetMaxIdleConns(0);  // keeps none
    ASSERT_TRUE(pool_->Ping(Deadline::After(5s)));
    EXPECT_EQ(pool_->stats().OpenConnections, 0);
}

// Stands in for a coroutine runtime: counts the waits it is given, serves
// them with WaitFd's own poll, and from a chosen wait on throws the way a
// coroutine being torn down unwinds from its suspension point.
class TestWaiter : public FdWaiter {
  public:
    // Waits are counted from 1, so the default of 0 never matches and nothing is thrown. A
    // TestWaiter serves the code that runs between its construction and its destruction, hence the
    // narrow blocks around it in the tests.
    explicit TestWaiter(int throw_from = 0) : throw_from_(throw_from) { SetCurrentFdWaiter(this); }
    ~TestWaiter() override { SetCurrentFdWaiter(nullptr); }
    TestWaiter(const TestWaiter&) = delete;
    TestWaiter& operator=(const TestWaiter&) = delete;

    FdReady Wait(int fd, short events, FdDeadline deadline) override {
        // Throws before the waiter is taken out below, so it is still installed while the
        // exception unwinds, and the destructor removes it.
        if (++waits_ == throw_from_) throw std::runtime_error("coroutine torn down");
        // Empties the member before the call. The callback may itself wait through this object, as
        // a Commit does, and would otherwise be started again from within.
        if (auto other = std::exchange(meanwhile, nullptr)) other();
        // WaitFd hands the wait to the installed waiter, so it would call back into this method
        // without end. The waiter steps aside for the plain poll and is put back afterwards.
        SetCurrentFdWaiter(nullptr);
        FdReady r = WaitFd(fd, events, deadline);
        SetCurrentFdWaiter(this);
        return r;
    }
    [[nodiscard]] int Waits() const { return waits_; }
    // Runs once, in the first wait: what another coroutine of this thread
    // would do while this one waits.
    std::function<void()> meanwhile;

  private:
    int throw_from_;
    int waits_ = 0;
};

TEST_F(PgTest, EveryWaitGoesThroughTheInstalledWaiter) {
    pool_->SetMaxOpenConns(1);
    {
        TestWaiter waiter;
        // The pool is new, so this call has to connect first. The short sleep keeps the reply from
        // being there already, so the statement has to wait as well.
        auto r = pool_->QueryRow(Deadline::After(5s), "SELECT 1 FROM pg_sleep(0.05)");
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_GE(waiter.Waits(), 2) << "connecting and the statement wait through the waiter";
    }
    // A caller waiting for a connection waits through it too.
    auto holder = pool_->Begin(Deadline::After(5s));
    ASSERT_TRUE(holder);
    // Commits from another thread, and only once the main thread is counted as waiting, so the
    // call below really queues for the connection.
    std::thread releaser([&] {
        ASSERT_TRUE(eventually([](const Stats& st) { return st.WaitCount == 1; }));
        ASSERT_TRUE(holder->Commit());
    });
    TestWaiter waiter;
    auto r = pool_->QueryRow(Deadline::After(5s), "SELECT 2");
    releaser.join();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r->Get<int32_t>(0), 2);
    EXPECT_GE(waiter.Waits(), 1);
}

TEST_F(PgTest, AWaiterOnAnotherThreadIsNotPassedOverForLong) {
    // A connection given back goes to a waiter on the releasing thread first,
    // but never ahead of one that has waited a while elsewhere. The order is
    // read from the server's clock: both statements run on the one connection,
    // so whichever got it first ran first, however the threads are scheduled
    // after they give it back.
    pool_->SetMaxOpenConns(1);
    auto holder = pool_->Begin(Deadline::After(5s));
    ASSERT_TRUE(holder);
    constexpr const char* kNow = "SELECT (extract(epoch FROM clock_timestamp()) * 1e6)::int8";
    int64_t remote_ran = 0;
    std::string remote_error;
    // Failures are kept in a string and checked after the join, since an ASSERT in this thread
    // would end only the lambda and not the test.
    std::thread remote([&] {
        auto r = pool_->QueryRow(Deadline::After(5s), kNow);
        if (r)
            remote_ran = *r->Get<int64_t>(0);
        else
            remote_error = r.error().Message();
    });
    ASSERT_TRUE(eventually([](const Stats& st) { return st.WaitCount == 1; }));
    // Lets the remote waiter grow old enough that the preference for the releasing thread no
    // longer applies.
    std::this_thread::sleep_for(50ms);
    int64_t local_ran = 0;
    {
        TestWaiter waiter;
        // Runs inside the local call's first wait, which is the one for the connection. The local
        // caller is thus queued already when its own thread releases the connection, the very case
        // in which it would be preferred.
        waiter.meanwhile = [&] { ASSERT_TRUE(holder->Commit()); };
        auto r = pool_->QueryRow(Deadline::After(5s), kNow);
        ASSERT_TRUE(r) << r.error().Message();
        local_ran = *r->Get<int64_t>(0);
    }
    // The join also makes the plain variables written by the thread visible here, without a lock.
    remote.join();
    ASSERT_EQ(remote_error, "");
    EXPECT_LT(remote_ran, local_ran) << "the waiter on the other thread got the connection first";
}

TEST_F(PgTest, ExceptionsInsideTheWaitGiveTheSlotBack) {
    pool_->SetMaxOpenConns(1);
    pool_->SetMaxIdleConns(1);
    // The three setups decide what the first wait of the Exec below is: the connect, the
    // statement's reply or the queue for a connection. The waiter throws in exactly that wait.
    struct Case {
        const char* name;
        bool warm;    // an idle connection is there, so no connect
        bool queued;  // another caller holds the only connection
    } cases[] = {
        {"while connecting", false, false},
        {"while the statement runs", true, false},
        {"while waiting for a connection", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops a connection left over from the previous case, so that "while connecting" has to
        // open one. Raising the limit again lets the connection of the Ping below stay idle.
        pool_->SetMaxIdleConns(0);  // closes what is idle
        pool_->SetMaxIdleConns(1);
        if (c.warm) {
            ASSERT_TRUE(pool_->Ping(Deadline::After(5s)));
        }
        // Tx cannot be built empty, so the optional stands for the cases without another holder.
        std::optional<Tx> holder;
        if (c.queued) {
            auto tx = pool_->Begin(Deadline::After(5s));
            ASSERT_TRUE(tx);
            holder = std::move(*tx);
        }
        {
            TestWaiter waiter(1);
            EXPECT_THROW((void)pool_->Exec(Deadline::After(5s), "SELECT pg_sleep(0.05)"),
                         std::runtime_error);
        }
        if (holder) {
            ASSERT_TRUE(holder->Commit());
        }
        // The only slot is free again: neither held nor waited for.
        ASSERT_TRUE(eventually([](const Stats& st) { return st.InUse == 0; }))
            << pool_->stats().InUse;
        // With a limit of one, a slot lost in the unwinding would leave this call waiting until
        // its deadline.
        auto r = pool_->QueryRow(Deadline::After(5s), "SELECT 3");
        ASSERT_TRUE(r) << r.error().Message();
        // Only an upper bound, since the connection may have been kept or replaced, depending on
        // where the exception struck.
        EXPECT_LE(pool_->stats().OpenConnections, 1);
    }
}

TEST_F(PgTest, TerminatedBackendsAreReplaced) {
    // A pool of its own: pool_ may open a single connection, which is the one to be terminated.
    auto admin = mustOpen(scratch_dsn);
    pool_->SetMaxOpenConns(1);
    for (bool wait_for_exit : {true, false}) {
        SCOPED_TRACE(wait_for_exit ? "after the backend exited" : "right after terminating");
        int64_t pid = backendPid(*pool_);
        // The call only signals the backend and does not wait for its end, hence the two timings
        // tried here.
        auto killed =
            admin->QueryRow(Deadline::After(5s), "SELECT pg_terminate_backend($1::int)", pid);
        ASSERT_TRUE(killed) << killed.error().Message();
        if (wait_for_exit) {
            // Asks until the process id is gone from the server's list, so that the idle
            // connection in pool_ is certainly dead.
            for (auto until = Clock::now() + 5s; Clock::now() < until;) {
                auto left =
                    admin->QueryRow(Deadline::After(5s),
                                    "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", pid);
                ASSERT_TRUE(left);
                if (*left->Get<int64_t>(0) == 0) break;
                std::this_thread::sleep_for(5ms);
            }
        }
        auto r = pool_->QueryRow(Deadline::After(5s), "SELECT pg_backend_pid()");
        if (!r && !wait_for_exit) {
            // The statement reached a session that was dying. It is not sent
            // again (it might have run); the pool has dropped the connection,
            // so the next one goes to a fresh session.
            r = pool_->QueryRow(Deadline::After(5s), "SELECT pg_backend_pid()");
        }
        ASSERT_TRUE(r) << r.error().Message();
        // After the exit the pool must notice the dead connection before using it, so the first
        // call succeeds on a new session. In the other case the old session may still have
        // answered, so its id is not compared.
        if (wait_for_exit) {
            EXPECT_NE(*r->Get<int32_t>(0), pid);
        }
        EXPECT_EQ(pool_->stats().OpenConnections, 1);
    }
    admin->Close();
}

TEST_F(PgTest, TransactionsCommitOrRollBack) {
    ASSERT_TRUE(pool_->ExecScript(Deadline::After(5s),
                                  "CREATE TABLE ledger (n int CONSTRAINT ledger_n_key UNIQUE)"));
    // Counts on a connection from the pool, outside the transactions under test, so it sees
    // committed rows only. A failed query gives -1, which matches no expected count.
    auto count = [&] {
        auto r = pool_->QueryRow(Deadline::After(5s), "SELECT count(*) FROM ledger");
        return r ? *r->Get<int64_t>(0) : -1;
    };
    {
        auto tx = pool_->Begin(Deadline::After(5s));
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO ledger VALUES ($1)", 1));
        // The transaction sees its own row before the commit.
        auto inside = tx->QueryRow("SELECT count(*) FROM ledger");
        ASSERT_TRUE(inside);
        EXPECT_EQ(*inside->Get<int64_t>(0), 1);
        ASSERT_TRUE(tx->Commit());
        EXPECT_TRUE(tx->Exec("SELECT 1").error().Is(ErrTxDone));
        EXPECT_TRUE(tx->Rollback().error().Is(ErrTxDone));  // no effect after commit
    }
    EXPECT_EQ(count(), 1);
    {
        auto tx = pool_->Begin(Deadline::After(5s));
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO ledger VALUES ($1)", 2));
    }  // destroyed without commit
    EXPECT_EQ(count(), 1);
    {
        auto tx = pool_->Begin(Deadline::After(5s));
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO ledger VALUES ($1)", 3));
        // The value 1 was committed in the first block, so this INSERT breaks the constraint, and
        // with it the row 3 inserted just before is lost.
        auto dup = tx->Exec("INSERT INTO ledger VALUES ($1)", 1);
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error().As<ServerError>()->constraint, "ledger_n_key");
        EXPECT_FALSE(tx->Commit());  // a failed transaction cannot commit
    }
    EXPECT_EQ(count(), 1);
    {
        // The 300 ms cover the whole transaction. The sleep uses them up, so the Commit after it
        // fails too and the row 4 is not kept.
        auto tx = pool_->Begin(Deadline::After(300ms));
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->Exec("INSERT INTO ledger VALUES ($1)", 4));
        auto slow = tx->Exec("SELECT pg_sleep(10)");
        ASSERT_FALSE(slow);
        EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded));
        EXPECT_FALSE(tx->Commit());
    }
    EXPECT_EQ(count(), 1);
    // Connections came back healthy, the cancelled one once its statement ended.
    EXPECT_TRUE(eventually([](const Stats& st) { return st.InUse == 0 && st.Idle >= 1; }));
}

TEST_F(PgTest, ClosedPoolRefusesWork) {
    // Opens a connection first, so that Close acts on a pool that has been in use.
    ASSERT_TRUE(pool_->Ping(Deadline::After(5s)));
    pool_->Close();
    EXPECT_EQ(pool_->stats().OpenConnections, 0);
    auto r = pool_->Exec(Deadline::After(5s), "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrPoolClosed));
}

TEST_F(PgTest, PingFailsPromptlyWhenNothingListens) {
    // Nothing listens on port 1 of the loopback address.
    auto probe = mustOpen("host=127.0.0.1 port=1 user=postgres dbname=x sslmode=disable");
    auto start = Clock::now();
    Status s = probe->Ping(Deadline::After(5s));
    ASSERT_FALSE(s);
    // The refused connection must be reported as such and at once, not held back until the
    // deadline passes. The message names the address that was tried.
    EXPECT_FALSE(s.error().Is(ErrDeadlineExceeded));
    EXPECT_NE(s.error().Message().find("127.0.0.1"), std::string::npos) << s.error().Message();
    EXPECT_LT(Clock::now() - start, 2s);
    // The count includes connections being opened, so 0 shows that the failed attempt gave its
    // place back.
    EXPECT_EQ(probe->stats().OpenConnections, 0);
}

TEST_F(PgTest, ConcurrentCallersShareTheLimit) {
    pool_->SetMaxOpenConns(8);
    pool_->SetMaxIdleConns(8);
    std::atomic<int> failures{0};
    std::atomic<int> peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // With i below 100, t * 100 + i differs for each call: thread 31 in its last round
                // sends 3124 and expects 6248. A reply handed to the wrong caller would therefore
                // not match.
                auto r =
                    pool_->QueryRow(Deadline::After(10s), "SELECT $1::bigint * 2", t * 100 + i);
                if (!r || *r->Get<int64_t>(0) != (t * 100 + i) * 2) ++failures;
                int open = static_cast<int>(pool_->stats().OpenConnections);
                // Raises peak without a lock. A failed exchange loads the current value into p, so
                // the loop goes on only while this thread's number is still the higher one.
                for (int p = peak; open > p && !peak.compare_exchange_weak(p, open);) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(peak, 8);
    Stats s = pool_->stats();
    // The connection is back in the pool before QueryRow returns, so none is in use once the
    // threads have been joined.
    EXPECT_EQ(s.InUse, 0);
    EXPECT_LE(s.Idle, 8);
}

}  // namespace
}  // namespace platform::pg
