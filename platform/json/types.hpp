#pragma once
// The vocabulary of the JSON layer: how a record declares its fields, and the
// few value types with a JSON form of their own (bytes, pre-encoded JSON).
//
// A record lists its fields once, in the order they are written; the same list
// drives writing and reading. Either specialise Fields:
//
//   template <> struct platform::json::Fields<Issue> {
//       static constexpr auto value = std::make_tuple(
//           json::Field("id", &Issue::ID),
//           json::Field("title", &Issue::Title, json::kOmitEmpty),
//           json::Field("n", &Issue::N, json::kNotWritten | json::kNotRead));
//   };
//
// or give the record a static member function returning the same tuple:
//
//   static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &Vote::ID)); }
//
// Fields left out of the list are neither written nor read.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace platform::json {

enum FieldFlag : unsigned {
    kOmitEmpty = 1U << 0,   // not written when false, zero, empty or absent
    kNotWritten = 1U << 1,  // never written (hashes, key material, internal ids)
    kNotRead = 1U << 2,     // a key of this name counts as unknown when reading
};

template <class C, class M>
struct FieldInfo {
    std::string_view name;
    M C::*member;
    unsigned flags;
};

template <class C, class M>
constexpr FieldInfo<C, M> Field(std::string_view name, M C::*member, unsigned flags = 0) {
    return {name, member, flags};
}

// Specialise with `static constexpr auto value = std::make_tuple(Field(...), ...);`.
template <class T>
struct Fields;

template <class T>
concept Record = requires {
    Fields<T>::value;
}
|| requires { T::JsonFields(); };

template <Record T>
constexpr auto FieldsOf() {
    if constexpr (requires { Fields<T>::value; }) {
        return Fields<T>::value;
    } else {
        return T::JsonFields();
    }
}

// A byte string; written as standard padded base64 text.
using Bytes = std::vector<uint8_t>;

// JSON text that is already encoded. Written as it stands (re-indented to fit
// and with strings re-escaped); read as the exact text of one value.
struct Raw {
    std::string text;
    friend bool operator==(const Raw&, const Raw&) = default;
};

}  // namespace platform::json
