#pragma once
// The data-store conventions shared by the model files of both programs:
// deadlines, the mapping of database errors to the named errors, and the
// paged-list statement. Not for handlers.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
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

// Fills the @slots of a statement template with the caller's constants,
// never outside input.
inline std::string fillSlots(
    std::string_view sql,
    std::initializer_list<std::pair<std::string_view, std::string_view>> slots) {
    std::string out(sql);
    for (const auto& [slot, value] : slots) {
        for (auto at = out.find(slot); at != std::string::npos;
             at = out.find(slot, at + value.size())) {
            out.replace(at, slot.size(), value);
        }
    }
    return out;
}

// kIdPage for `table` and its `columns`: the caller's constants, never
// outside input. Built once per statement by the caller.
inline std::string idPageStatement(std::string_view table, std::string_view columns,
                                   bool descending) {
    // Ascending from the block's first id; descending from below the id past its last.
    const std::string_view bound =
        descending ? "id < (start.block + 1) * 4096" : "id >= start.block * 4096";
    return fillSlots(kIdPage, {{"@table", table},
                               {"@columns", columns},
                               {"@bound", bound},
                               {"@dir", descending ? "DESC" : "ASC"}});
}

// A page sorted by another column than id, and the list's total, in one
// statement: the row counts per range of (column, id) keys (sort_blocks,
// migration 0016; the keys compare in the column's collation, as the list
// does) give the range that holds the page's first row, and at most a walk
// of that range finds it. Parameters and rows as kIdPage. The blocks and the
// rows before them, ascending:
inline constexpr std::string_view kSortBlocks = R"sql(
WITH blocks AS MATERIALIZED (
    SELECT lo, lo_id, n, SUM(n) OVER (ORDER BY lo, lo_id) - n AS before FROM (
        SELECT b.@key AS lo, b.lo_id, COALESCE(SUM(c.n), 0)::bigint AS n
        FROM sort_blocks b LEFT JOIN sort_block_counts c ON c.block = b.block
        WHERE b.sort = '@table.@column'
        GROUP BY b.block
    ) x
), total AS (
    SELECT COALESCE(SUM(n), 0)::bigint AS n FROM blocks
))sql";

// Ascending (ties by id, ascending): the row at the offset, then the page from it.
inline constexpr std::string_view kSortedPageAscending = R"sql(, first AS (
    SELECT t.v, t.id FROM (
        SELECT lo, lo_id, before FROM blocks WHERE before + n > $1::bigint
        ORDER BY lo, lo_id LIMIT 1
    ) s, LATERAL (
        SELECT @column AS v, id FROM @table WHERE (@column, id) >= (s.lo, s.lo_id)
        ORDER BY @column, id OFFSET $1::bigint - s.before LIMIT 1
    ) t
)
SELECT total.n, page.* FROM total, first, LATERAL (
    SELECT @columns FROM @table WHERE (@column, id) >= (first.v, first.id)
    ORDER BY @column, id LIMIT $2::bigint
) page)sql";

// Descending, ties still by ascending id, so not the ascending order turned
// round: the value at the offset is the value of the row as far from the
// other end ascending (`pivot`); the rows below that value and up to it
// (`rank`) place the offset within the rows of that value, which come by
// id; the page is the rest of those, then the lower values. The counts
// walk the ascending index (so ordered) and end on the value alone: a row
// bound ends a B-tree walk only at a new value, and ties can be many.
inline constexpr std::string_view kSortedPageDescending = R"sql(, pivot AS (
    SELECT t.v FROM total, LATERAL (
        SELECT lo, lo_id, before FROM blocks
        WHERE before + n > total.n - 1 - $1::bigint AND $1::bigint < total.n
        ORDER BY lo, lo_id LIMIT 1
    ) s, LATERAL (
        SELECT @column AS v FROM @table WHERE (@column, id) >= (s.lo, s.lo_id)
        ORDER BY @column, id OFFSET total.n - 1 - $1::bigint - s.before LIMIT 1
    ) t
), rank AS (
    SELECT (SELECT s.before + (
                SELECT count(*) FROM (
                    SELECT FROM @table
                    WHERE (@column, id) >= (s.lo, s.lo_id) AND @column < pivot.v
                    ORDER BY @column, id) w)
            FROM blocks s WHERE (s.lo, s.lo_id) <= (pivot.v, 0::bigint)
            ORDER BY s.lo DESC, s.lo_id DESC LIMIT 1) AS below,
           (SELECT s.before + (
                SELECT count(*) FROM (
                    SELECT FROM @table
                    WHERE (@column, id) >= (s.lo, s.lo_id) AND @column <= pivot.v
                    ORDER BY @column, id) w)
            FROM blocks s WHERE (s.lo, s.lo_id) <= (pivot.v, 9223372036854775807::bigint)
            ORDER BY s.lo DESC, s.lo_id DESC LIMIT 1) AS upto
    FROM pivot
), first AS (
    SELECT t.v, t.id FROM total, rank, LATERAL (
        SELECT lo, lo_id, before FROM blocks
        WHERE before + n > rank.below + $1::bigint - (total.n - rank.upto)
        ORDER BY lo, lo_id LIMIT 1
    ) s, LATERAL (
        SELECT @column AS v, id FROM @table WHERE (@column, id) >= (s.lo, s.lo_id)
        ORDER BY @column, id
        OFFSET rank.below + $1::bigint - (total.n - rank.upto) - s.before LIMIT 1
    ) t
)
SELECT total.n, page.* FROM total, first, LATERAL (
    SELECT @columns FROM (
        (SELECT 0 AS part, @columns FROM @table WHERE @column = first.v AND id >= first.id
         ORDER BY id LIMIT $2::bigint)
        UNION ALL
        (SELECT 1 AS part, @columns FROM @table WHERE @column < first.v
         ORDER BY @column DESC, id LIMIT $2::bigint)
    ) u
    ORDER BY part, @column DESC, id LIMIT $2::bigint
) page)sql";

// The sorted page for `table`'s `column` (kept in sort_blocks' lo_time when
// a timestamp, else lo_text) and its `columns`: the caller's constants.
inline std::string sortedPageStatement(std::string_view table, std::string_view column,
                                       bool time_column, std::string_view columns,
                                       bool descending) {
    std::string sql(kSortBlocks);
    sql += descending ? kSortedPageDescending : kSortedPageAscending;
    return fillSlots(sql, {{"@table", table},
                           {"@columns", columns},
                           {"@column", column},
                           {"@key", time_column ? "lo_time" : "lo_text"}});
}

// The statements of a table's unsearched pages by sort ("name", "-name",
// ...): by id through kIdPage, by each of `sorted` through its sort blocks.
struct SortedColumn {
    std::string_view name;
    bool time = false;  // a timestamp column
};
inline std::map<std::string, std::string, std::less<>> pageStatements(
    std::string_view table, std::string_view columns, std::initializer_list<SortedColumn> sorted) {
    std::map<std::string, std::string, std::less<>> out;
    for (const bool descending : {false, true}) {
        const std::string prefix = descending ? "-" : "";
        out.emplace(prefix + "id", idPageStatement(table, columns, descending));
        for (const SortedColumn& c : sorted) {
            out.emplace(prefix + std::string(c.name),
                        sortedPageStatement(table, c.name, c.time, columns, descending));
        }
    }
    return out;
}

// The rows of a table from the counters its inserts and deletes keep.
inline constexpr std::string_view kRowCount =
    "SELECT COALESCE(SUM(n), 0)::bigint FROM row_counts WHERE table_name = $1";

}  // namespace data::db
