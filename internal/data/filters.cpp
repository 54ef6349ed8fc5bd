/*
 * Checks page requests, turns their sort value into an ORDER BY column and direction, and computes
 * the page description returned with a list. ValidateFilters has to pass before sortColumn runs,
 * which throws on a value outside the safelist.
 */
#include "internal/data/filters.hpp"

#include <cmath>
#include <stdexcept>

namespace data {

std::string_view Filters::sortColumn() const {
    if (!validator::In(Sort, SortSafelist)) {
        throw std::logic_error("unsafe sort parameter: " + Sort);
    }
    // A view into Sort, so it lasts only as long as this object; "-title" gives "title".
    std::string_view column = Sort;
    if (column.starts_with('-')) column.remove_prefix(1);
    return column;
}

std::string_view Filters::sortDirection() const { return Sort.starts_with('-') ? "DESC" : "ASC"; }

void ValidateFilters(validator::Validator& v, const Filters& f) {
    v.Check(f.Page > 0, "page", "must be greater than zero");
    v.Check(f.Page <= 10'000'000, "page", "must be a maximum of 10 million");
    v.Check(f.PageSize > 0, "page_size", "must be greater than zero");
    v.Check(f.PageSize <= 100, "page_size", "must be a maximum of 100");
    v.Check(validator::In(f.Sort, f.SortSafelist), "sort", "invalid sort value");
}

Metadata calculateMetadata(std::int64_t total_records, std::int64_t page, std::int64_t page_size) {
    if (total_records == 0) return {};
    // Dividing as doubles keeps the fraction for ceil: 41 records at 20 a page give 3 pages.
    return Metadata{
        .CurrentPage = page,
        .PageSize = page_size,
        .FirstPage = 1,
        .LastPage = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(total_records) / static_cast<double>(page_size))),
        .TotalRecords = total_records,
    };
}

}  // namespace data
