#pragma once
// Writing values as JSON: Encode(value) for records (see types.hpp), bool,
// integers, enums (as their number), float/double, text, std::optional (null
// when empty), pointers and shared_ptr (null when null), vectors, std::map
// with text keys (keys in byte order), Bytes (base64), platform::Time
// (RFC 3339, nanoseconds), Raw, boost::json::value and Any / Object.
//
// Output is appended to one string: records are walked through their field
// lists, without an intermediate tree. Code that holds boost::json::value
// includes <boost/json/value.hpp> itself; this header only declares it.
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/escape.hpp"
#include "platform/json/types.hpp"

namespace platform::json {

// kTabs is the layout of an indented answer: one tab per level, a space after
// each colon, empty containers as {} and [].
enum class Indent { kCompact, kTabs };

class Any;

namespace detail {

class Writer {
  public:
    Writer(std::string& out, Indent indent) : out_(out), indent_(indent == Indent::kTabs) {}

    void Null() { out_.append("null"); }
    void Bool(bool b) { out_.append(b ? "true" : "false"); }
    void Int(int64_t v);
    void Uint(uint64_t v);
    void Double(double v);
    void Float(float v);
    void String(std::string_view s) { AppendQuoted(out_, s); }
    void Base64(std::span<const uint8_t> bytes);
    void Time(const platform::Time& t);
    void RawText(std::string_view json);  // checked, re-indented, strings re-escaped
    void RawNumber(std::string_view text) { out_.append(text); }
    void Dom(const boost::json::value& v);  // object members in their stored order

    // Containers: Open, then Next before each member (Key for objects), Close.
    void Open(char bracket) {
        out_.push_back(bracket);
        ++depth_;
    }
    void Next(bool first) {
        if (!first) out_.push_back(',');
        if (indent_) newline();
    }
    void Key(std::string_view name) {
        AppendQuoted(out_, name);
        out_.append(indent_ ? ": " : ":");
    }
    void Close(char bracket, bool empty) {
        --depth_;
        if (indent_ && !empty) newline();
        out_.push_back(bracket);
    }

    void Fail(Error error) {
        if (!error_) error_ = std::move(error);
    }
    [[nodiscard]] const Error& error() const { return error_; }

  private:
    std::string& out_;
    bool indent_;
    int depth_ = 0;
    Error error_;

    void newline() {
        out_.push_back('\n');
        out_.append(static_cast<size_t>(depth_), '\t');
    }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
void Write(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return v == T{};
    } else if constexpr (std::is_pointer_v<T> || IsSharedPtr<T>::value) {
        return v == nullptr;
    } else if constexpr (IsOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<T, Raw>) {
        return v.text.empty();
    } else if constexpr (std::is_same_v<T, Any>) {
        return v.IsNull();
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();  // text, vectors, maps, Bytes
    } else {
        return false;  // records and times are never empty
    }
}

template <Record T>
void WriteRecord(Writer& w, const T& v) {
    w.Open('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                if (f.flags & kNotWritten) return;
                const auto& member = v.*(f.member);
                if ((f.flags & kOmitEmpty) && IsEmpty(member)) return;
                w.Next(first);
                first = false;
                w.Key(f.name);
                Write(w, member);
            };
            (one(field), ...);
        },
        FieldsOf<T>());
    w.Close('}', first);
}

template <class T>
void Write(Writer& w, const T& v) {
    // Before text: nullptr converts to string_view.
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
        w.Null();
    } else if constexpr (std::is_same_v<T, bool>) {
        w.Bool(v);
    } else if constexpr (std::is_enum_v<T>) {
        Write(w, static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.Int(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.Uint(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.Float(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.Double(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.String(v);
    } else if constexpr (std::is_same_v<T, platform::Time>) {
        w.Time(v);
    } else if constexpr (std::is_same_v<T, Raw>) {
        w.RawText(v.text);
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
        w.Dom(v);
    } else if constexpr (IsOptional<T>::value || std::is_pointer_v<T> || IsSharedPtr<T>::value) {
        if (v) {
            Write(w, *v);
        } else {
            w.Null();
        }
    } else if constexpr (IsVector<T>::value) {
        if constexpr (std::is_same_v<typename T::value_type, uint8_t>) {
            w.Base64(v);
        } else {
            w.Open('[');
            bool first = true;
            for (const auto& item : v) {
                w.Next(first);
                first = false;
                Write(w, item);
            }
            w.Close(']', first);
        }
    } else if constexpr (IsTextMap<T>::value) {
        static_assert(std::is_same_v<typename T::key_compare, std::less<>> ||
                          std::is_same_v<typename T::key_compare, std::less<std::string>>,
                      "keys are written in byte order");
        w.Open('{');
        bool first = true;
        for (const auto& [key, item] : v) {
            w.Next(first);
            first = false;
            w.Key(key);
            Write(w, item);
        }
        w.Close('}', first);
    } else if constexpr (Record<T>) {
        WriteRecord(w, v);
    } else if constexpr (requires { v.WriteJSON(w); }) {
        v.WriteJSON(w);  // Any
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

}  // namespace detail

// A value of any encodable type, for envelopes. Small trivially copyable values
// (numbers, bools, pointers, string_views and C strings, which stay views) are
// stored inline; others are moved into shared storage once, so copying an Any
// never copies the value. A shared_ptr is shared, and Any::Ref refers to a
// value the caller keeps alive, with no copy at all. Only a default or nullptr
// Any is null (and so dropped by omit-empty).
class Any {
  public:
    Any() noexcept = default;        // null
    Any(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Any>)
        Any(T&& value) {  // NOLINT(google-explicit-constructor): envelopes read best unwrapped
        using V = std::decay_t<T>;
        if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
            setInline(std::string_view(value));
        } else if constexpr (std::is_trivially_copyable_v<V> && sizeof(V) <= kInline &&
                             alignof(V) <= alignof(std::max_align_t)) {
            setInline(V(value));
        } else if constexpr (IsSharedPtrValue<V>::value) {
            write_ = &writeAs<typename V::element_type>;
            ptr_ = value.get();
            owned_ = std::forward<T>(value);
            if (ptr_ == nullptr) write_ = nullptr;
        } else {
            auto owned = std::make_shared<const V>(std::forward<T>(value));
            ptr_ = owned.get();
            owned_ = std::move(owned);
            write_ = &writeAs<V>;
        }
    }

    // Refers to `value` without copying it; `value` must outlive every copy.
    template <class T>
    static Any Ref(const T& value) {
        Any a;
        a.ptr_ = &value;
        a.write_ = &writeAs<T>;
        return a;
    }

    Any(const Any& other) { *this = other; }
    Any(Any&& other) noexcept { *this = std::move(other); }
    Any& operator=(const Any& other) {
        if (this != &other) {
            copyPlain(other);
            owned_ = other.owned_;
        }
        return *this;
    }
    Any& operator=(Any&& other) noexcept {
        if (this != &other) {
            copyPlain(other);
            owned_ = std::move(other.owned_);
        }
        return *this;
    }
    ~Any() = default;

    // Null is the only "empty" Any: omit-empty keeps a held zero or "".
    [[nodiscard]] bool IsNull() const { return write_ == nullptr; }
    void WriteJSON(detail::Writer& w) const {
        if (write_ == nullptr) {
            w.Null();
        } else {
            write_(w, ptr_);
        }
    }

  private:
    static constexpr size_t kInline = 16;
    using WriteFn = void (*)(detail::Writer&, const void*);

    template <class T>
    struct IsSharedPtrValue : std::false_type {};
    template <class T>
    struct IsSharedPtrValue<std::shared_ptr<T>> : std::true_type {};

    template <class T>
    static void writeAs(detail::Writer& w, const void* p) {
        detail::Write(w, *static_cast<const T*>(p));
    }
    void copyPlain(const Any& other) {
        std::memcpy(inline_, other.inline_, kInline);
        ptr_ = other.ptr_ == other.inline_ ? inline_ : other.ptr_;
        write_ = other.write_;
    }
    template <class V>
    void setInline(V v) {
        std::memcpy(inline_, &v, sizeof(V));
        ptr_ = inline_;
        write_ = &writeAs<V>;
    }

    alignas(std::max_align_t) unsigned char inline_[kInline] = {};
    const void* ptr_ = nullptr;
    WriteFn write_ = nullptr;
    std::shared_ptr<const void> owned_;
};

// An envelope: keys are written in byte order.
using Object = std::map<std::string, Any, std::less<>>;

// Appends the JSON form of `value` to `out`. On failure (a NaN or infinite
// number) `out` is left as it was.
template <class T>
Status AppendEncoded(std::string& out, const T& value, Indent indent = Indent::kCompact) {
    const size_t size = out.size();
    detail::Writer w(out, indent);
    detail::Write(w, value);
    if (w.error()) {
        out.resize(size);
        return w.error();
    }
    return {};
}

template <class T>
Result<std::string> Encode(const T& value, Indent indent = Indent::kCompact) {
    std::string out;
    if (auto st = AppendEncoded(out, value, indent); !st) return st.error();
    return out;
}

}  // namespace platform::json
