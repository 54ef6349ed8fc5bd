#pragma once
// Page requests of the paged lists and the description of the page returned.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/validator/validator.hpp"
#include "platform/json/types.hpp"

namespace data {

struct Filters {
    std::int64_t Page = 0;  // counted from 1
    std::int64_t PageSize = 0;
    std::string Sort{};                       // a column key, "-" first for descending
    std::vector<std::string> SortSafelist{};  // the allowed Sort values, with and without "-"

    // The column to order by. A Sort outside the safelist breaks the caller's
    // contract (it must run ValidateFilters first) and throws std::logic_error:
    // the value would otherwise be spliced into SQL.
    [[nodiscard]] std::string_view sortColumn() const;
    [[nodiscard]] std::string_view sortDirection() const;  // "DESC" or "ASC"
    [[nodiscard]] std::int64_t limit() const { return PageSize; }
    [[nodiscard]] std::int64_t offset() const { return (Page - 1) * PageSize; }
};

// Every field zero when no row matched.
struct Metadata {
    std::int64_t CurrentPage = 0;
    std::int64_t PageSize = 0;
    std::int64_t FirstPage = 0;
    std::int64_t LastPage = 0;
    std::int64_t TotalRecords = 0;

    friend bool operator==(const Metadata&, const Metadata&) = default;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(
            json::Field("current_page", &Metadata::CurrentPage, json::kOmitEmpty),
            json::Field("page_size", &Metadata::PageSize, json::kOmitEmpty),
            json::Field("first_page", &Metadata::FirstPage, json::kOmitEmpty),
            json::Field("last_page", &Metadata::LastPage, json::kOmitEmpty),
            json::Field("total_records", &Metadata::TotalRecords, json::kOmitEmpty));
    }
};

void ValidateFilters(validator::Validator& v, const Filters& f);

[[nodiscard]] Metadata calculateMetadata(std::int64_t total_records, std::int64_t page,
                                         std::int64_t page_size);

}  // namespace data
