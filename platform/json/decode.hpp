#pragma once
// Reading one JSON value into a destination: a record (see types.hpp) or any
// kind that encode.hpp writes, except Any. The whole value is checked for
// syntax before anything is bound, so a syntax error anywhere wins; binding
// stops at the first failure and leaves the destination partly filled.
//
//   Issue in;
//   auto used = json::Decode(body, in);            // bytes taken by the value
//   if (!used) ... used.error().Is(json::ErrUnknownField) ...
//   if (!json::OnlyWhitespace(body.substr(*used))) ... trailing data ...
//
// Keys match field names exactly, else without regard to ASCII letter case.
// A JSON null leaves its destination unchanged (an optional stays empty),
// except that Raw takes the text null and boost::json::value becomes null; a
// field whose key is absent is untouched. Numbers bound to integers must be
// whole and in range; vectors are replaced, maps get the keys given added.
#include <array>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/encode.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/tokens.hpp"
#include "platform/json/types.hpp"

namespace platform::json {

struct DecodeOptions {
    bool ignore_unknown_fields = false;  // refused by default
};

// True when `rest` holds nothing but JSON white space.
bool OnlyWhitespace(std::string_view rest);

namespace detail {

class Binder {
  public:
    Binder(const TokenStream& ts, DecodeOptions options) : ts_(ts), options_(options) {}

    [[nodiscard]] const Token& At(size_t i) const { return ts_.tokens[i]; }
    [[nodiscard]] std::string_view Text(size_t i) const { return ts_.Text(ts_.tokens[i]); }
    [[nodiscard]] bool IgnoreUnknown() const { return options_.ignore_unknown_fields; }
    [[nodiscard]] const Error& error() const { return error_; }

    // Each returns false after recording the failure.
    bool TypeError(size_t i, std::string_view want);
    bool UnknownField(std::string_view key);
    bool Fail(Error e);

    void Enter(std::string_view field) { path_.push_back(field); }
    void Leave() { path_.pop_back(); }

    bool Bool(size_t i, bool& out);
    bool Signed(size_t i, int64_t min, int64_t max, int64_t& out);
    bool Unsigned(size_t i, uint64_t max, uint64_t& out);
    bool Double(size_t i, double& out);
    bool Float(size_t i, float& out);
    bool String(size_t i, std::string& out);
    bool Base64(size_t i, std::vector<uint8_t>& out);
    bool Time(size_t i, platform::Time& out);
    bool RawText(size_t i, Raw& out);
    bool Dom(size_t i, boost::json::value& out);

    // Index of the field named `key` (exact match first, then ASCII case
    // folded) among `names`, or -1.
    static int Match(std::span<const std::string_view> names, std::span<const bool> readable,
                     std::string_view key);

  private:
    const TokenStream& ts_;
    DecodeOptions options_;
    std::vector<std::string_view> path_;
    Error error_;
};

template <class T>
bool Bind(Binder& b, size_t i, T& dest);

template <Record T, size_t... I>
bool bindField(Binder& b, size_t value, T& dest, size_t index, std::index_sequence<I...>) {
    static constexpr auto fields = FieldsOf<T>();
    bool ok = true;
    ((I == index ? (ok = Bind(b, value, dest.*(std::get<I>(fields).member)), 0) : 0), ...);
    return ok;
}

template <Record T>
bool BindRecord(Binder& b, size_t i, T& dest) {
    static constexpr auto fields = FieldsOf<T>();
    static constexpr size_t kCount = std::tuple_size_v<decltype(fields)>;
    static constexpr auto names = std::apply(
        [](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; }, fields);
    static constexpr auto readable = std::apply(
        [](const auto&... f) { return std::array<bool, kCount>{(f.flags & kNotRead) == 0 ...}; },
        fields);
    const Token& t = b.At(i);
    if (t.kind != TokenKind::kObject) return b.TypeError(i, "object");
    for (size_t key = i + 1; key < t.next; key = b.At(key + 1).next) {
        const int index = Binder::Match(names, readable, b.Text(key));
        if (index < 0) {
            if (!b.IgnoreUnknown()) return b.UnknownField(b.Text(key));
            continue;
        }
        b.Enter(names[static_cast<size_t>(index)]);
        if (!bindField(b, key + 1, dest, static_cast<size_t>(index),
                       std::make_index_sequence<kCount>{})) {
            return false;
        }
        b.Leave();
    }
    return true;
}

template <class T>
bool Bind(Binder& b, size_t i, T& dest) {
    // These two take a null as a value of their own.
    if constexpr (std::is_same_v<T, Raw>) {
        return b.RawText(i, dest);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        return b.Dom(i, dest);
    }
    const Token& t = b.At(i);
    if (t.kind == TokenKind::kNull) return true;
    if constexpr (std::is_same_v<T, bool>) {
        return b.Bool(i, dest);
    } else if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> v{};
        if (!Bind(b, i, v)) return false;
        dest = static_cast<T>(v);
        return true;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        int64_t v = 0;
        if (!b.Signed(i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) {
            return false;
        }
        dest = static_cast<T>(v);
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        uint64_t v = 0;
        if (!b.Unsigned(i, std::numeric_limits<T>::max(), v)) return false;
        dest = static_cast<T>(v);
        return true;
    } else if constexpr (std::is_same_v<T, float>) {
        return b.Float(i, dest);
    } else if constexpr (std::is_same_v<T, double>) {
        return b.Double(i, dest);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return b.String(i, dest);
    } else if constexpr (std::is_same_v<T, platform::Time>) {
        return b.Time(i, dest);
    } else if constexpr (std::is_same_v<T, Raw> || std::is_same_v<T, boost::json::value>) {
        return true;  // handled above
    } else if constexpr (IsOptional<T>::value) {
        if (!dest) dest.emplace();
        return Bind(b, i, *dest);
    } else if constexpr (IsVector<T>::value) {
        if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
            return b.Base64(i, dest);
        } else {
            if (t.kind != TokenKind::kArray) return b.TypeError(i, "array");
            dest.clear();
            for (size_t item = i + 1; item < t.next; item = b.At(item).next) {
                if (!Bind(b, item, dest.emplace_back())) return false;
            }
            return true;
        }
    } else if constexpr (IsTextMap<T>::value) {
        if (t.kind != TokenKind::kObject) return b.TypeError(i, "object");
        for (size_t key = i + 1; key < t.next; key = b.At(key + 1).next) {
            typename T::mapped_type item{};
            if (!Bind(b, key + 1, item)) return false;
            dest.insert_or_assign(std::string(b.Text(key)), std::move(item));
        }
        return true;
    } else if constexpr (Record<T>) {
        return BindRecord(b, i, dest);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this type");
    }
}

}  // namespace detail

// Reads the first JSON value of `input` into `dest` and returns the offset just
// past it (leading white space included, trailing white space not); what
// follows is left for the caller to judge.
template <class T>
Result<size_t> Decode(std::string_view input, T& dest, DecodeOptions options = {}) {
    detail::TokenStream ts;
    auto end = detail::Scan(input, ts);
    if (!end) return end.error();
    detail::Binder b(ts, options);
    if (!detail::Bind(b, 0, dest)) return b.error();
    return *end;
}

}  // namespace platform::json
