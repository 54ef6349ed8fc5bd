#pragma once
// The data-store conventions shared by the model files of both programs:
// deadlines, the mapping of database errors to the named errors, and the
// paged-list statement. Not for handlers.
#include <chrono>
#include <string>
#include <string_view>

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
inline std::string orderedStatement(std::string_view sql, const Filters& f) {
    const std::string_view column = f.sortColumn();
    const std::string_view direction = f.sortDirection();
    constexpr std::string_view kSlot = "%s %s";
    const auto at = sql.find(kSlot);
    std::string out;
    out.reserve(sql.size() + column.size() + direction.size());
    out.append(sql.substr(0, at));
    out.append(column);
    out.push_back(' ');
    out.append(direction);
    out.append(sql.substr(at + kSlot.size()));
    return out;
}

}  // namespace data::db
