/*
 * Stores issues and their options in PostgreSQL, and checks, reads, changes, lists and deletes
 * them. An issue's private key goes into its row as PEM text, or sealed under the issue's id when
 * the model has a Seal. Ordinary reads and lists leave that key out, and only the read for signing
 * fetches it, as stored. The SQL constants and the scan functions depend on each other by column
 * position, so a column added to one must be added to the other. Edits rest on the version column:
 * a write that names an old version changes nothing and is reported as a conflict.
 */
#include "internal/data/issues.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "internal/data/db.hpp"

namespace data {

namespace {

using platform::Result;
using platform::Status;
namespace pg = platform::pg;

// Used without a Seal: the table assigns the id, which comes back through RETURNING.
constexpr std::string_view kInsertIssue = R"sql(
INSERT INTO issues (title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem,
                    scheme)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING id, created, version)sql";

// The id comes first when the key is sealed: it is the sealed value's
// associated data.
constexpr std::string_view kNextIssueID = R"sql(
SELECT nextval(pg_get_serial_sequence('issues', 'id')))sql";

// Returns the same three columns as kInsertIssue, so InsertWithOptions reads either result with
// one Scan.
constexpr std::string_view kInsertIssueWithID = R"sql(
INSERT INTO issues (id, title, description, start_time, end_time, rsa_n, rsa_e,
                    rsa_private_pem, scheme)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
RETURNING id, created, version)sql";

// A sealed value starts with crypto::kSealedPrefix, never PEM text does.
constexpr std::string_view kFirstSealedKey = R"sql(
SELECT id, rsa_private_pem FROM issues
WHERE substring(rsa_private_pem FROM 1 FOR $1) = $2
ORDER BY id LIMIT 1)sql";

// $1 is the prefix length and $2 the prefix itself. FOR UPDATE holds the rows until the
// transaction ends, so no other writer changes a key between its reading and its sealed rewrite.
constexpr std::string_view kUnsealedKeys = R"sql(
SELECT id, rsa_private_pem FROM issues
WHERE substring(rsa_private_pem FROM 1 FOR $1) <> $2
ORDER BY id FOR UPDATE)sql";

// Leaves version alone, so sealing a key does not turn an edit already under way into a conflict.
constexpr std::string_view kWriteKey = R"sql(
UPDATE issues SET rsa_private_pem = $1 WHERE id = $2)sql";

constexpr std::string_view kInsertOption = R"sql(
INSERT INTO options (issue_id, label) VALUES ($1, $2) RETURNING id, created, version)sql";

// The private key is left where it is unless a signature is made.
constexpr std::string_view kGetIssue = R"sql(
SELECT id, title, description, start_time, end_time, rsa_n, rsa_e, ''::bytea, created,
       version, scheme
FROM issues
WHERE id = $1)sql";

// The same columns in the same order as kGetIssue, with the stored key in place of the empty
// value, so that ScanIssue serves both.
constexpr std::string_view kGetIssueForSigning = R"sql(
SELECT id, title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem, created,
       version, scheme
FROM issues
WHERE id = $1)sql";

// The key columns are not written back: a change never touches the key (and
// the record read for it holds no private key).
constexpr std::string_view kUpdateIssue = R"sql(
UPDATE issues
SET title = $1, description = $2, start_time = $3, end_time = $4, version = version + 1
WHERE id = $5 AND version = $6
RETURNING version)sql";

constexpr std::string_view kDeleteIssue = R"sql(
DELETE FROM issues WHERE id = $1)sql";

// Lists leave the key columns out: no list shows them, and the private keys
// stay in the database unless a signature is made. Not searched, a page of
// any sort is one statement (db::pageStatements).
constexpr std::string_view kIssueListColumns =
    "id, title, description, start_time, end_time, created, version";

// One word is counted in the narrow index of title words (migration 0012),
// which never visits the issues; several words are intersected by the title
// index, which then visits only the issues holding all of them.
constexpr std::string_view kCountMatches = R"sql(
SELECT CASE
         WHEN cardinality(s.words) = 1 AND strpos(s.query::text, '<') = 0 THEN
           (SELECT COUNT(*) FROM title_words WHERE word = s.words[1])
         ELSE
           (SELECT COUNT(*) FROM issues WHERE to_tsvector('simple', title) @@ s.query)
       END
FROM (SELECT plainto_tsquery('simple', $1) AS query,
             tsvector_to_array(to_tsvector('simple', $1)) AS words) s)sql";

// Few matches: all of them from the title index, then sorted. Materialised,
// so no cached plan can trade the index for a walk of the whole table.
constexpr std::string_view kFewMatchesPage = R"sql(
WITH matches AS MATERIALIZED (
    SELECT id, title, description, start_time, end_time, created, version
    FROM issues
    WHERE to_tsvector('simple', title) @@ plainto_tsquery('simple', $1)
)
SELECT * FROM matches
ORDER BY %s %s, id ASC
LIMIT $2 OFFSET $3)sql";

// Many matches: the walk of the sort's index stops after the page, having
// passed only the non-matching rows in between. "IS TRUE" keeps the planner
// off the title index, which would fetch and sort every match.
constexpr std::string_view kManyMatchesPage = R"sql(
SELECT id, title, description, start_time, end_time, created, version
FROM issues
WHERE (to_tsvector('simple', title) @@ plainto_tsquery('simple', $1)) IS TRUE
ORDER BY %s %s, id ASC
LIMIT $2 OFFSET $3)sql";

constexpr std::string_view kGetOptionsForIssue = R"sql(
SELECT id, issue_id, label, created, version FROM options WHERE issue_id = $1 ORDER BY id)sql";

}  // namespace

// Reads eleven consecutive columns starting at `first`, in the order kGetIssue selects them: with
// first = 0 the id is column 0, the private key column 7 and the scheme column 10. After a failure
// the issue may be partly filled.
Status ScanIssue(const pg::Row& row, int first, Issue& i) {
    int c = first;
    // A braced list is evaluated left to right, so the c++ steps number the columns in the written
    // order; as function arguments their order would not be fixed. All reads run before the first
    // failed status is returned.
    for (Status s : {row.Read(c++, i.ID), row.Read(c++, i.Title), row.Read(c++, i.Description),
                     row.Read(c++, i.StartTime), row.Read(c++, i.EndTime), row.Read(c++, i.N),
                     row.Read(c++, i.E), row.Read(c++, i.PrivatePem), row.Read(c++, i.Created),
                     row.Read(c++, i.Version), row.Read(c++, i.Scheme)}) {
        if (!s) return s;
    }
    return {};
}

namespace {

// The argument order must follow the column list of kGetOptionsForIssue.
Status scanOption(const pg::Row& row, Option& o) {
    return row.Scan(o.ID, o.IssueID, o.Label, o.Created, o.Version);
}

}  // namespace

void ValidateIssue(validator::Validator& v, const Issue& issue) {
    v.CheckText("title", issue.Title);
    v.CheckText("description", issue.Description);
    v.Check(!issue.Title.empty(), "title", "must be provided");
    // size() counts bytes, not characters: 250 two-byte UTF-8 letters already fill the limit of
    // 500.
    v.Check(issue.Title.size() <= 500, "title", "must not be more than 500 bytes long");
    v.Check(!issue.Description.empty(), "description", "must be provided");
    v.Check(issue.Description.size() <= 500, "description",
            "must not be greater than 500 bytes long");
}

// Only the fields that are set overwrite the issue; the others keep their value. It is callable on
// an rvalue only, because the strings are moved out and the changes are spent afterwards.
void IssueChanges::ApplyTo(Issue& issue) && {
    if (Title) issue.Title = std::move(*Title);
    if (Description) issue.Description = std::move(*Description);
    if (StartTime) issue.StartTime = *StartTime;
    if (EndTime) issue.EndTime = *EndTime;
}

// These six values must stay in step with the statement map in GetAll: a sort allowed here without
// a statement there would make its at() throw.
const std::vector<std::string>& IssueSortSafelist() {
    static const std::vector<std::string> list{"id",     "-id",         "title",
                                               "-title", "description", "-description"};
    return list;
}

// Errors of every label share the key "options", so the message does not tell which option failed.
void ValidateOption(validator::Validator& v, const Option& option) {
    v.CheckText("options", option.Label);
    v.Check(!option.Label.empty(), "options", "option labels must not be empty");
}

// Expects PEM text and does no unsealing, so a key stored sealed has to be opened with the issue's
// id first.
Result<crypto::RSAPrivateKey> parsePrivateKey(std::span<const std::uint8_t> pem) {
    return crypto::RSAPrivateKey::ParsePKCS1PEM(pem);
}

// Writes the issue and its options in one transaction, so an error at any option leaves no issue
// behind in the database. The caller's objects are filled in along the way and are not restored on
// failure: ids may be set for rows that were rolled back.
Status IssueModel::InsertWithOptions(Issue& issue, std::vector<Option>& options) const {
    auto tx = DB->Begin(db::deadline5s());
    if (!tx) return tx.error();

    // Both ways of inserting end in one row of id, created and version; the lambda lets any step's
    // error leave through the single check below.
    auto row = [&]() -> Result<pg::FirstRow> {
        if (!Seal) {
            return tx->QueryRow(kInsertIssue, issue.Title, issue.Description, issue.StartTime,
                                issue.EndTime, issue.N, issue.E, issue.PrivatePem, issue.Scheme);
        }
        // A number drawn from the sequence is not returned by a rollback, so a failed insert
        // leaves a gap in the ids.
        auto id_row = tx->QueryRow(kNextIssueID);
        if (!id_row) return id_row.error();
        auto id = id_row->Get<std::int64_t>(0);
        if (!id) return id.error();
        auto sealed = Seal->Seal(issue.PrivatePem, crypto::IssueKeyAssociatedData(*id));
        if (!sealed) return sealed.error();
        // From here on the caller's issue holds the sealed value instead of the PEM text, so
        // PrivatePem must be plain PEM on entry.
        issue.PrivatePem = std::move(*sealed);
        return tx->QueryRow(kInsertIssueWithID, *id, issue.Title, issue.Description,
                            issue.StartTime, issue.EndTime, issue.N, issue.E, issue.PrivatePem,
                            issue.Scheme);
    }();
    if (!row) return row.error();
    if (Status s = row->Scan(issue.ID, issue.Created, issue.Version); !s) return s;

    // With no options the loop is skipped and the issue is stored alone.
    for (Option& option : options) {
        option.IssueID = issue.ID;
        auto orow = tx->QueryRow(kInsertOption, option.IssueID, option.Label);
        if (!orow) return orow.error();
        if (Status s = orow->Scan(option.ID, option.Created, option.Version); !s) return s;
    }
    return tx->Commit();  // leaving without Commit rolls back
}

namespace {

// Shared by Get and GetForSigning, which differ only in the statement. The statement must take the
// id as $1 and select the columns ScanIssue expects.
Result<Issue> getIssue(pg::Pool& db, std::string_view sql, std::int64_t id) {
    if (id < 1) return ErrRecordNotFound;
    auto row = db.QueryRow(pg::Deadline::None(), sql, id);
    if (!row) return db::notFoundOr(row.error());
    Issue issue;
    if (Status s = ScanIssue(row->row(), 0, issue); !s) return s.error();
    return issue;
}

}  // namespace

// The returned PrivatePem is empty, so this record cannot be used to sign.
Result<Issue> IssueModel::Get(std::int64_t id) const {
    if (id < 1) return ErrRecordNotFound;
    return getIssue(*DB, kGetIssue, id);
}

// PrivatePem comes back exactly as stored, so it is still sealed if it was written with a Seal;
// opening it is left to the caller.
Result<Issue> IssueModel::GetForSigning(std::int64_t id) const {
    if (id < 1) return ErrRecordNotFound;
    return getIssue(*DB, kGetIssueForSigning, id);
}

// Succeeds only if the row still has the version the caller read. If two callers both hold version
// 3, the first write makes it 4 and the second matches no row. On success issue.Version takes the
// new number, so the same object can be updated again.
Status IssueModel::Update(Issue& issue) const {
    auto row = DB->QueryRow(pg::Deadline::None(), kUpdateIssue, issue.Title, issue.Description,
                            issue.StartTime, issue.EndTime, issue.ID, issue.Version);
    if (!row) {
        // An issue deleted in the meantime also matches no row, and so is reported as an edit
        // conflict, not as missing.
        if (row.error().Is(pg::ErrNoRows)) return ErrEditConflict;
        return row.error();
    }
    return row->Scan(issue.Version);
}

Status IssueModel::Delete(std::int64_t id) const {
    if (id < 1) return ErrRecordNotFound;
    auto affected = DB->Exec(pg::Deadline::None(), kDeleteIssue, id);
    if (!affected) return affected.error();
    if (*affected == 0) return ErrRecordNotFound;
    return {};
}

namespace {

// The prefix as a byte vector, to be bound as a parameter compared with the bytes of the key
// column.
std::vector<std::uint8_t> sealedPrefix() {
    return {crypto::kSealedPrefix.begin(), crypto::kSealedPrefix.end()};
}

}  // namespace

// Tests the Seal against one stored key, the sealed one with the lowest id; it does not show that
// the others open. A database without sealed keys passes, with or without a Seal.
Status IssueModel::CheckSealedKeys() const {
    const auto prefix = sealedPrefix();
    auto rows = DB->Query(db::deadline5s(), kFirstSealedKey,
                          static_cast<std::int64_t>(prefix.size()), prefix);
    if (!rows) return rows.error();
    // Runs at most once, as the statement has LIMIT 1.
    for (const auto& row : *rows) {
        std::int64_t id = 0;
        std::vector<std::uint8_t> sealed;
        if (Status s = row.Scan(id, sealed); !s) return s;
        const std::string which = "issue " + std::to_string(id);
        if (!Seal) {
            return platform::Error("the database holds sealed issue keys (" + which +
                                   "); start with -key-seal-file");
        }
        auto opened = Seal->Open(sealed, crypto::IssueKeyAssociatedData(id));
        if (!opened) return opened.error().Wrap("-key-seal-file does not open " + which + "'s key");
        // Opening was the whole test, so the plain key is wiped at once. OPENSSL_cleanse is used
        // because the compiler may drop an ordinary clearing of memory that is not read again.
        OPENSSL_cleanse(opened->data(), opened->size());
    }
    return {};
}

// Seals every key still stored as plain text and returns how many it sealed. It is one
// transaction, so a failure at any key leaves all of them as they were. Sealed values carry the
// prefix, so a repeated run skips them and returns 0 if nothing new was added.
Result<std::int64_t> IssueModel::SealStoredKeys() const {
    if (!Seal) return platform::Error("no seal key");
    auto tx = DB->Begin(pg::Deadline::None());
    if (!tx) return tx.error();
    const auto prefix = sealedPrefix();
    auto rows = tx->Query(kUnsealedKeys, static_cast<std::int64_t>(prefix.size()), prefix);
    if (!rows) return rows.error();
    std::int64_t sealed_count = 0;
    for (const auto& row : *rows) {
        std::int64_t id = 0;
        std::vector<std::uint8_t> pem;
        if (Status s = row.Scan(id, pem); !s) return s.error();
        auto sealed = Seal->Seal(pem, crypto::IssueKeyAssociatedData(id));
        // Comes before the check of `sealed`, so that the plain key is wiped on the failing path
        // too.
        OPENSSL_cleanse(pem.data(), pem.size());
        if (!sealed) return sealed.error();
        auto written = tx->Exec(kWriteKey, *sealed, id);
        if (!written) return written.error();
        ++sealed_count;
    }
    if (Status s = tx->Commit(); !s) return s.error();
    return sealed_count;
}

// Reads the seven columns of kIssueListColumns in that order, leaving N, E, PrivatePem and Scheme
// untouched. `first` is 1 where the list's total stands in front of them and 0 in the searched
// pages.
Status ScanListedIssue(const pg::Row& row, int first, Issue& i) {
    int c = first;
    for (Status s : {row.Read(c++, i.ID), row.Read(c++, i.Title), row.Read(c++, i.Description),
                     row.Read(c++, i.StartTime), row.Read(c++, i.EndTime), row.Read(c++, i.Created),
                     row.Read(c++, i.Version)}) {
        if (!s) return s;
    }
    return {};
}

// Returns one page and its metadata. Without a search one prepared-in-advance statement gives
// both; with one, a snapshot transaction counts the matches, then picks the cheaper of two page
// statements. A page past the end is an empty list with zero Metadata, not an error.
Result<std::pair<std::vector<Issue>, Metadata>> IssueModel::GetAll(std::string_view search,
                                                                   const Filters& filters) const {
    (void)filters.sortColumn();  // the sort fault comes before any statement
    std::vector<Issue> issues;
    if (search.empty()) {
        // The common list: one statement, one round trip.
        static const auto statements = db::pageStatements(
            "issues", kIssueListColumns, {{.name = "title"}, {.name = "description"}});
        // The parameters are offset, then limit, the reverse of the searched statements. The map
        // knows only the sorts of IssueSortSafelist, so the filters must carry no wider safelist.
        auto rows = DB->Query(db::deadline3s(), statements.at(filters.Sort), filters.offset(),
                              filters.limit());
        if (!rows) return rows.error();
        if (rows->Empty()) return std::pair{std::move(issues), Metadata{}};
        // The total is repeated in column 0 of every row, so the first row is enough, and the
        // issue's own columns start at 1.
        auto total = (*rows)[0].Get<std::int64_t>(0);
        if (!total) return total.error();
        issues.reserve(static_cast<std::size_t>(rows->Size()));
        for (const auto& row : *rows) {
            if (Status s = ScanListedIssue(row, 1, issues.emplace_back()); !s) return s.error();
        }
        return std::pair{std::move(issues),
                         calculateMetadata(*total, filters.Page, filters.PageSize)};
    }

    auto tx = DB->Begin(db::deadline3s());
    if (!tx) return tx.error();
    // Has to be the first statement of the transaction: PostgreSQL refuses to change the isolation
    // level once a query has run.
    if (auto st = tx->Exec(db::kListSnapshot); !st) return st.error();

    auto counted = tx->QueryRow(kCountMatches, search);
    if (!counted) return counted.error();
    auto total = counted->Get<std::int64_t>(0);
    if (!total) return total.error();

    // With 95 matches, page 5 of 20 has offset 80 and ends at 95, so it is read backward with
    // limit 15 and offset 0. A total of 0 gives Empty, which keeps the division below from
    // dividing by zero.
    const db::PageWalk walk = db::pageWalk(filters, *total);
    if (walk.Empty) return std::pair{std::move(issues), Metadata{}};
    // Walking the sort's index passes about (offset + limit) * rows /
    // matches rows; fetching the matches reads each of them once.
    std::int64_t all = 0;
    auto all_row = tx->QueryRow(db::kRowCount, std::string_view("issues"));
    if (!all_row) return all_row.error();
    if (auto st = all_row->Scan(all); !st) return st.error();
    // For the first 20 of 10,000 issues: with 100 matches about 2,000 rows would be walked, more
    // than 100, so the matches are fetched and sorted; with 5,000 matches only about 40, so the
    // index is walked. Doubles keep the product from overflowing and the quotient from being cut
    // to an integer.
    const double walked = static_cast<double>(walk.Offset + walk.Limit) * static_cast<double>(all) /
                          static_cast<double>(*total);
    const auto sql = walked < static_cast<double>(*total) ? kManyMatchesPage : kFewMatchesPage;
    auto rows = tx->Query(db::orderedStatement(sql, filters, walk.Backward), search, walk.Limit,
                          walk.Offset);
    if (!rows) return rows.error();
    issues.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        if (Status s = ScanListedIssue(row, 0, issues.emplace_back()); !s) return s.error();
    }
    // A backward page was read with sort and tie-break both turned round, so reversing it restores
    // the requested order exactly.
    if (walk.Backward) std::reverse(issues.begin(), issues.end());
    if (auto st = tx->Commit(); !st) return st.error();
    if (issues.empty()) return std::pair{std::move(issues), Metadata{}};
    return std::pair{std::move(issues), calculateMetadata(*total, filters.Page, filters.PageSize)};
}

// An issue without options, or an id that does not exist, gives an empty vector and not
// ErrRecordNotFound.
Result<std::vector<Option>> OptionModel::GetAllForIssue(std::int64_t issue_id) const {
    auto rows = DB->Query(pg::Deadline::None(), kGetOptionsForIssue, issue_id);
    if (!rows) return rows.error();
    std::vector<Option> options;
    options.reserve(static_cast<std::size_t>(rows->Size()));
    for (const auto& row : *rows) {
        if (Status s = scanOption(row, options.emplace_back()); !s) return s.error();
    }
    return options;
}

}  // namespace data
