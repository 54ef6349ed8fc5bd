#pragma once
// Values on their way to the server (Param) and back (Row, Rows, FirstRow).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/pg/codec.hpp"

struct pg_result;  // libpq's PGresult

namespace platform::pg {

// One statement parameter. Made implicitly from the supported C++ types; a
// Param made from a view (text, bytes) refers to the caller's data and must
// not outlive it.
class Param {
  public:
    Param(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): SQL NULL
    Param(std::nullopt_t) {}  // NOLINT
    // An empty view may hold no pointer; libpq would read that as NULL.
    Param(std::string_view text)
        : kind_(Kind::kView),
          view_(text.data() != nullptr ? text.data() : ""),
          len_(text.size()) {}                                         // NOLINT
    Param(const std::string& text) : Param(std::string_view(text)) {}  // NOLINT
    Param(const char* text) : Param(std::string_view(text)) {}         // NOLINT
    Param(bool value);                                                 // NOLINT
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Param(T value) {  // NOLINT
        if constexpr (std::is_signed_v<T>) {
            setInteger(static_cast<int64_t>(value));
        } else {
            setUnsigned(static_cast<uint64_t>(value));
        }
    }
    Param(double value);                    // NOLINT
    Param(std::span<const uint8_t> bytes);  // NOLINT: bytea
    Param(const std::vector<uint8_t>& bytes) : Param(std::span<const uint8_t>(bytes)) {}  // NOLINT
    template <size_t N>
    Param(const std::array<uint8_t, N>& bytes)
        : Param(std::span<const uint8_t>(bytes)) {}  // NOLINT
    Param(const Time& time);                         // NOLINT: timestamptz
    Param(std::span<const std::string> list);        // NOLINT: text[]
    Param(const std::vector<std::string>& list)
        : Param(std::span<const std::string>(list)) {}  // NOLINT
    template <class T>
    Param(const std::optional<T>& value) {  // NOLINT: NULL when empty
        if (value) *this = Param(*value);
    }

    [[nodiscard]] bool IsNull() const { return kind_ == Kind::kNull; }
    [[nodiscard]] const char* Data() const;
    [[nodiscard]] int Length() const { return static_cast<int>(len_); }
    [[nodiscard]] bool Binary() const { return binary_; }
    [[nodiscard]] unsigned Type() const { return type_; }  // 0: the server infers it

  private:
    enum class Kind : uint8_t { kNull, kView, kInline, kOwned };
    void setInteger(int64_t value);
    void setUnsigned(uint64_t value);

    Kind kind_ = Kind::kNull;
    bool binary_ = false;
    unsigned type_ = 0;
    const char* view_ = nullptr;
    size_t len_ = 0;
    char inline_[40]{};
    std::string owned_;
};

// A view of one row of a result; valid while the Rows it came from lives.
class Row {
  public:
    Row(const pg_result* result, int index) : result_(result), index_(index) {}

    [[nodiscard]] int Columns() const;
    [[nodiscard]] std::string_view ColumnName(int col) const;
    [[nodiscard]] bool IsNull(int col) const;
    // The column's text as the server sent it (empty for NULL); in a binary
    // result (Pool::QueryBinary), its binary form.
    [[nodiscard]] std::string_view Text(int col) const;
    // The column came in binary form.
    [[nodiscard]] bool Binary(int col) const;
    // The column's type OID.
    [[nodiscard]] unsigned Type(int col) const;

    // Reads column `col` as T: std::string, std::string_view (a view into the
    // result), int64_t, int32_t, bool, double, std::vector<uint8_t> (bytea),
    // Time (timestamptz, timestamp, date), std::vector<std::string> (text[]),
    // std::vector<std::optional<std::string>>, or std::optional of any of these.
    template <class T>
    [[nodiscard]] Result<T> Get(int col) const {
        T out{};
        if (Status s = Read(col, out); !s) return s.error();
        return out;
    }
    // Reads the columns in order into `out...`; their number must match.
    template <class... T>
    Status Scan(T&... out) const {
        if (Status s = checkArity(sizeof...(T)); !s) return s;
        int col = 0;
        Status s;
        (void)((s = Read(col++, out)).ok() && ...);
        return s;
    }
    template <class T>
    Status Read(int col, T& out) const {
        if (Status s = checkColumn(col); !s) return s;
        if constexpr (IsOptional<T>::value) {
            if (IsNull(col)) {
                out.reset();
                return {};
            }
            typename T::value_type value{};
            if (Status s = decode(col, value); !s) return scanError(col, s.error());
            out = std::move(value);
            return {};
        } else {
            if (IsNull(col)) return nullError(col);
            if (Status s = decode(col, out); !s) return scanError(col, s.error());
            return {};
        }
    }

  private:
    template <class T>
    struct IsOptional : std::false_type {};
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {};

    template <class T>
    Status decode(int col, T& out) const {
        if (!Binary(col)) return Decode(Text(col), out);
        if constexpr (requires { DecodeBinary(0U, std::string_view(), out); }) {
            return DecodeBinary(Type(col), Text(col), out);
        } else {
            return binaryUnsupported();
        }
    }
    [[nodiscard]] static Error binaryUnsupported();
    [[nodiscard]] Status checkArity(size_t n) const;
    [[nodiscard]] Status checkColumn(int col) const;
    [[nodiscard]] Error nullError(int col) const;
    [[nodiscard]] Error scanError(int col, const Error& cause) const;

    const pg_result* result_;
    int index_;
};

// The complete result of a query; iterate it for its rows.
class Rows {
  public:
    Rows() = default;
    explicit Rows(pg_result* result) : result_(result) {}

    [[nodiscard]] int Size() const;
    [[nodiscard]] bool Empty() const { return Size() == 0; }
    // Rows the command inserted, updated, deleted or returned.
    [[nodiscard]] int64_t RowsAffected() const;
    [[nodiscard]] Row operator[](int i) const { return Row(result_.get(), i); }

    class Iterator {
      public:
        Iterator(const pg_result* r, int i) : r_(r), i_(i) {}
        Row operator*() const { return Row(r_, i_); }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

      private:
        const pg_result* r_;
        int i_;
    };
    [[nodiscard]] Iterator begin() const { return {result_.get(), 0}; }
    [[nodiscard]] Iterator end() const { return {result_.get(), Size()}; }

  private:
    struct Clear {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Clear> result_;
};

// The one row QueryRow found (further rows are ignored, as in database/sql).
class FirstRow {
  public:
    explicit FirstRow(Rows rows) : rows_(std::move(rows)) {}
    [[nodiscard]] Row row() const { return rows_[0]; }
    template <class T>
    [[nodiscard]] Result<T> Get(int col) const {
        return row().Get<T>(col);
    }
    template <class... T>
    Status Scan(T&... out) const {
        return row().Scan(out...);
    }
    [[nodiscard]] bool IsNull(int col) const { return row().IsNull(col); }

  private:
    Rows rows_;
};

}  // namespace platform::pg
