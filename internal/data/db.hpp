#pragma once
// The data-store conventions shared by the model files of both programs:
// deadlines, the mapping of database errors to the named errors, and the
// paged-list statement. Not for handlers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/data/errors.hpp"
#include "internal/data/filters.hpp"
#include "platform/pg/pg.hpp"

namespace data::db {

namespace pg = platform::pg;

inline pg::Deadline deadline3s() { return pg::Deadline::After(std::chrono::seconds(3)); }
inline pg::Deadline deadline5s() { return pg::Deadline::After(std::chrono::seconds(5)); }

inline constexpr std::string_view kUniqueViolation = "23505";
// Both schemas name the unique e-mail constraint so.
inline constexpr std::string_view kUsersEmailKey = "users_email_key";

// True for a unique violation; with a constraint, only on that constraint.
inline bool isUniqueViolation(const platform::Error& err, std::string_view constraint = {}) {
    const auto* server = err.As<pg::ServerError>();
    return server != nullptr && server->sqlstate == kUniqueViolation &&
           (constraint.empty() || server->constraint == constraint);
}

// A single-row read that found nothing becomes ErrRecordNotFound.
inline platform::Error notFoundOr(const platform::Error& err) {
    if (err.Is(pg::ErrNoRows)) return ErrRecordNotFound;
    return err;
}

// Runs a "DELETE ... WHERE id = $1" statement without deadline; no row
// deleted (or an id below 1) is ErrRecordNotFound.
inline platform::Status deleteByID(pg::Pool& pool, std::string_view sql, std::int64_t id) {
    if (id < 1) return ErrRecordNotFound;
    auto affected = pool.Exec(pg::Deadline::None(), sql, id);
    if (!affected) return affected.error();
    if (*affected == 0) return ErrRecordNotFound;
    return {};
}

// The paged-list statement: "%s %s" of `sql` becomes the safelisted column and
// direction (sortColumn throws before any statement for anything else).
// Backward, both the sort and the ", id ASC" after it are turned round, for a
// page read from the list's end.
inline std::string orderedStatement(std::string_view sql, const Filters& f, bool backward = false) {
    const std::string_view column = f.sortColumn();
    std::string_view direction = f.sortDirection();
    if (backward) direction = direction == "ASC" ? "DESC" : "ASC";
    constexpr std::string_view kSlot = "%s %s";
    constexpr std::string_view kTie = ", id ASC";
    const auto at = sql.find(kSlot);
    std::string out;
    out.reserve(sql.size() + column.size() + direction.size() + 1);
    out.append(sql.substr(0, at));
    out.append(column);
    out.push_back(' ');
    out.append(direction);
    std::string_view rest = sql.substr(at + kSlot.size());
    if (backward && rest.starts_with(kTie)) {
        out.append(", id DESC");
        rest.remove_prefix(kTie.size());
    }
    out.append(rest);
    return out;
}

// Where a page of a list of `total` rows lies: past the end (no statement
// needed), or read from the start, or, in the back half, from the end (the
// rows then come in reverse). No page walks more than half of the list.
struct PageWalk {
    bool Empty = false;
    bool Backward = false;
    std::int64_t Limit = 0;
    std::int64_t Offset = 0;
};
inline PageWalk pageWalk(const Filters& f, std::int64_t total) {
    const std::int64_t offset = f.offset();
    if (offset >= total) return {.Empty = true};
    const std::int64_t end = std::min(offset + f.limit(), total);
    if (offset <= total - end) return {.Limit = f.limit(), .Offset = offset};
    return {.Backward = true, .Limit = end - offset, .Offset = total - end};
}

// Lists read their total and their page in one snapshot, so that the two
// agree while others write.
inline constexpr std::string_view kListSnapshot =
    "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY";

// A page sorted by id and the list's total, in one statement, so in one
// snapshot without a transaction: the row counts per block of 4,096 ids
// (migration 0012) give the block that holds the page's first row and the
// rows of the blocks before it; the page then walks at most one block.
// Parameters: $1 the offset, $2 the limit. Each row is the total, then the
// columns. No row when the offset lies past the end.
inline constexpr std::string_view kIdPage = R"sql(
WITH total AS (
    SELECT COALESCE(SUM(n), 0)::bigint AS n FROM row_counts WHERE table_name = '@table'
), start AS (
    SELECT block, before FROM (
        SELECT block, n, SUM(n) OVER (ORDER BY block @dir) - n AS before
        FROM (SELECT block, SUM(n) AS n FROM id_blocks WHERE table_name = '@table' GROUP BY block) b
    ) c
    WHERE before + n > $1::bigint
    ORDER BY block @dir
    LIMIT 1
)
SELECT total.n, page.* FROM total, start, LATERAL (
    SELECT @columns FROM @table
    WHERE @bound
    ORDER BY id @dir
    LIMIT $2::bigint OFFSET $1::bigint - start.before
) page)sql";

// kIdPage for `table` and its `columns`: the caller's constants, never
// outside input. Built once per statement by the caller.
inline std::string idPageStatement(std::string_view table, std::string_view columns,
                                   bool descending) {
    // Ascending from the block's first id; descending from below the id past its last.
    const std::string_view bound =
        descending ? "id < (start.block + 1) * 4096" : "id >= start.block * 4096";
    const std::pair<std::string_view, std::string_view> slots[] = {
        {"@table", table},
        {"@columns", columns},
        {"@bound", bound},
        {"@dir", descending ? "DESC" : "ASC"}};
    std::string out(kIdPage);
    for (const auto& [slot, value] : slots) {
        for (auto at = out.find(slot); at != std::string::npos;
             at = out.find(slot, at + value.size())) {
            out.replace(at, slot.size(), value);
        }
    }
    return out;
}

// The rows of a table from the counters its inserts and deletes keep.
inline constexpr std::string_view kRowCount =
    "SELECT COALESCE(SUM(n), 0)::bigint FROM row_counts WHERE table_name = $1";

}  // namespace data::db
