/*
 * Turns C++ values into what libpq sends as statement parameters, and reads its results back by
 * row and column. A Param keeps its text inline, in its own string or as a view of the caller's
 * data, and Data() finds it by kind. Row reads cells by index from a result it does not own, while
 * Rows owns that result and frees it through Clear. The check and error helpers serve the Scan and
 * Read templates in the header, which test arity, column range and NULL before decoding.
 */
#include <libpq-fe.h>

#include <charconv>
#include <string>

#include "platform/pg/pg.hpp"

namespace platform::pg {

namespace {
constexpr unsigned kByteaOid = 17;
constexpr unsigned kTextArrayOid = 1009;
}  // namespace

Param::Param(bool value) : kind_(Kind::kInline), len_(1) { inline_[0] = value ? 't' : 'f'; }

void Param::setInteger(int64_t value) {
    kind_ = Kind::kInline;
    // At most 20 characters, as in -9223372036854775808, so the 40-byte buffer cannot overflow.
    // The unwritten tail stays zero from the initializer and ends the text.
    auto r = std::to_chars(inline_, inline_ + sizeof inline_, value);
    len_ = static_cast<size_t>(r.ptr - inline_);
}

void Param::setUnsigned(uint64_t value) {
    kind_ = Kind::kInline;
    auto r = std::to_chars(inline_, inline_ + sizeof inline_, value);
    len_ = static_cast<size_t>(r.ptr - inline_);
}

Param::Param(double value) : kind_(Kind::kInline) {
    // The shortest text that reads back as the same double.
    auto r = std::to_chars(inline_, inline_ + sizeof inline_, value);
    len_ = static_cast<size_t>(r.ptr - inline_);
}

Param::Param(std::span<const uint8_t> bytes)
    : kind_(Kind::kView),
      binary_(true),
      type_(kByteaOid),
      view_(reinterpret_cast<const char*>(bytes.data())),
      len_(bytes.size()) {
    if (view_ == nullptr) view_ = "";  // an empty bytea, not NULL
}

Param::Param(const Time& time) : kind_(Kind::kInline) { len_ = FormatTimestamp(time, inline_); }

Param::Param(std::span<const std::string> list)
    : kind_(Kind::kOwned), type_(kTextArrayOid), owned_(FormatArray(list)) {
    // len_ is declared before owned_ and so initialized first; the size can only be taken here,
    // once owned_ exists.
    len_ = owned_.size();
}

// The pointer is worked out on each call, not stored, so a copied Param points at its own buffer
// and not at the source's.
const char* Param::Data() const {
    switch (kind_) {
        case Kind::kNull:
            return nullptr;
        case Kind::kView:
            return view_;
        case Kind::kInline:
            return inline_;
        case Kind::kOwned:
            return owned_.data();
    }
    return nullptr;
}

int Row::Columns() const { return PQnfields(result_); }

std::string_view Row::ColumnName(int col) const {
    const char* name = PQfname(result_, col);
    return name ? std::string_view(name) : std::string_view();
}

bool Row::IsNull(int col) const { return PQgetisnull(result_, index_, col) != 0; }

// The view points into the result and dies with it. The explicit length keeps zero bytes inside a
// binary value.
std::string_view Row::Text(int col) const {
    return {PQgetvalue(result_, index_, col),
            static_cast<size_t>(PQgetlength(result_, index_, col))};
}

bool Row::Binary(int col) const { return PQfformat(result_, col) == 1; }

unsigned Row::Type(int col) const { return PQftype(result_, col); }

// Reached from decode when no DecodeBinary overload takes the type; Read then adds the column
// through scanError.
Error Row::binaryUnsupported() {
    return Error("pg: this C++ type is not read from a binary result");
}

// Scan calls this before reading, so a wrong count leaves every destination untouched.
Status Row::checkArity(size_t n) const {
    if (static_cast<int>(n) == Columns()) return {};
    return Error("sql: expected " + std::to_string(Columns()) +
                 " destination arguments in Scan, not " + std::to_string(n));
}

Status Row::checkColumn(int col) const {
    if (col >= 0 && col < Columns()) return {};
    return Error("sql: column index " + std::to_string(col) + " out of range");
}

Error Row::nullError(int col) const {
    return Error("sql: Scan error on column index " + std::to_string(col) + ", name \"" +
                 std::string(ColumnName(col)) + "\": converting NULL is unsupported");
}

Error Row::scanError(int col, const Error& cause) const {
    return cause.Wrap("sql: Scan error on column index " + std::to_string(col) + ", name \"" +
                      std::string(ColumnName(col)) + "\"");
}

void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }

// A default-made Rows holds no result and counts as empty, so its begin and end are equal.
int Rows::Size() const { return result_ ? PQntuples(result_.get()) : 0; }

int64_t Rows::RowsAffected() const {
    if (!result_) return 0;
    int64_t n = 0;
    // libpq gives the count as text, empty for commands without one, which yields 0. For "42", n
    // goes 4, then 42.
    for (const char* p = PQcmdTuples(result_.get()); *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
    }
    return n;
}

}  // namespace platform::pg
