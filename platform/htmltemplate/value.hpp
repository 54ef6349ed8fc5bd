#pragma once
// The values templates read: null, bool, integers, floats, text, lists, maps
// with text keys (walked in key order), records with named fields and
// zero-argument methods, points in time and functions. C++ records and
// vectors are exposed by reference, so a render copies no object graph; the
// data must outlive the execution.
#include <cstdint>
#include <functional>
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

namespace platform::htmltemplate {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Func = std::function<Result<Value>(std::span<const Value> args)>;

// Text that the program vouches for as safe in one context; the escaper lets
// it through there instead of escaping it.
enum class Trust : uint8_t { kNone, kHTML, kHTMLAttr, kURL, kJS, kCSS };

// The named fields of one C++ record type, built once per type.
class RecordType {
  public:
    using Getter = std::function<Value(const void* object)>;
    struct Member {
        std::string name;
        Getter get;
        bool is_method;  // methods stay out of JSON forms
    };

    explicit RecordType(std::string name) : name_(std::move(name)) {}
    [[nodiscard]] const std::string& Name() const { return name_; }
    [[nodiscard]] const Member* Find(std::string_view name) const;
    [[nodiscard]] const std::vector<Member>& Members() const { return members_; }
    void Add(std::string name, Getter get, bool is_method) {
        members_.push_back({std::move(name), std::move(get), is_method});
    }

  private:
    std::string name_;
    std::vector<Member> members_;
};

// A sequence read element by element without being copied.
struct ListType {
    size_t (*size)(const void* list);
    Value (*at)(const void* list, size_t index);
};

class Value {
  public:
    enum class Kind : uint8_t {
        kNull,
        kBool,
        kInt,
        kFloat,
        kText,
        kList,
        kMap,
        kRecord,
        kTime,
        kFunc
    };

    Value() : i_(0) {}
    Value(std::nullptr_t) : Value() {}            // NOLINT(google-explicit-constructor)
    Value(bool b) : kind_(Kind::kBool), b_(b) {}  // NOLINT
    template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
        Value(I i)
        : kind_(Kind::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT
    Value(double f) : kind_(Kind::kFloat), f_(f) {}          // NOLINT
    Value(float f) : Value(static_cast<double>(f)) {}        // NOLINT
    // Text is owned unless made with Borrow.
    Value(std::string s);                                 // NOLINT
    Value(const char* s) : Value(std::string_view(s)) {}  // NOLINT
    Value(std::string_view s);                            // NOLINT: one allocation, a copy
    Value(List list);                                     // NOLINT
    Value(Map map);                                       // NOLINT
    Value(const Time& t);                                 // NOLINT
    Value(Func f);                                        // NOLINT

    // Text that lives elsewhere (a record's field); nothing is copied.
    static Value Borrow(std::string_view s, Trust trust = Trust::kNone);
    // Owned text marked as safe for a context.
    static Value Trusted(std::string s, Trust trust);
    static Value HTML(std::string s) { return Trusted(std::move(s), Trust::kHTML); }
    static Value Record(const void* object, const RecordType& type);
    static Value ListView(const void* list, const ListType& type);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] Trust trust() const { return trust_; }
    [[nodiscard]] bool IsNull() const { return kind_ == Kind::kNull; }
    [[nodiscard]] bool AsBool() const { return b_; }
    [[nodiscard]] int64_t AsInt() const { return i_; }
    [[nodiscard]] double AsFloat() const { return f_; }
    [[nodiscard]] std::string_view AsText() const { return {s_.p, s_.n}; }
    [[nodiscard]] Time AsTime() const { return Time::FromUnixNanos(t_.ns, t_.offset); }
    [[nodiscard]] const Map& AsMap() const { return *static_cast<const Map*>(r_.object); }
    [[nodiscard]] const Func& AsFunc() const { return *static_cast<const Func*>(r_.object); }
    [[nodiscard]] const RecordType& AsRecordType() const {
        return *static_cast<const RecordType*>(r_.type);
    }
    [[nodiscard]] const void* AsRecordObject() const { return r_.object; }
    [[nodiscard]] size_t ListSize() const {
        return static_cast<const ListType*>(r_.type)->size(r_.object);
    }
    [[nodiscard]] Value ListAt(size_t i) const {
        return static_cast<const ListType*>(r_.type)->at(r_.object, i);
    }
    // A record's field or method value, or nullopt when it has none by that name.
    [[nodiscard]] std::optional<Value> Field(std::string_view name) const;

    // Go's truth: false, 0, empty text, empty list or map and null are false.
    [[nodiscard]] bool Truth() const;
    // The ordinary text form ("3", "true", "[a b]", "map[k:v]").
    void AppendText(std::string& out) const;
    [[nodiscard]] std::string Text() const {
        std::string s;
        AppendText(s);
        return s;
    }
    // A JSON form safe to embed in HTML and scripts (no raw <, >, & or U+2028).
    void AppendJSON(std::string& out) const;
    [[nodiscard]] std::string_view KindName() const;

  private:
    struct TextRep {
        const char* p;
        size_t n;
    };
    struct RefRep {
        const void* object;
        const void* type;
    };
    struct TimeRep {
        int64_t ns;
        int32_t offset;
    };
    Kind kind_ = Kind::kNull;
    Trust trust_ = Trust::kNone;
    union {
        bool b_;
        int64_t i_;
        double f_;
        TextRep s_;
        RefRep r_;
        TimeRep t_;
    };
    std::shared_ptr<const void> keep_;  // owner of text, lists, maps, functions
};

// Converting C++ data. A record type T takes part by an ADL-visible
//   const RecordType& TemplateRecord(const T*);
// built with Fields<T>.
template <class T>
concept TemplateRecordType = requires(const T* p) {
    { TemplateRecord(p) } -> std::same_as<const RecordType&>;
};

template <class T>
Value ToValue(const T& v);

inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(const std::string& s) { return Value::Borrow(s); }
inline Value ToValue(std::string&& s) { return Value(std::move(s)); }
inline Value ToValue(std::string_view s) { return Value::Borrow(s); }
inline Value ToValue(const char* s) { return Value::Borrow(s); }
inline Value ToValue(const Time& t) { return Value(t); }

template <class T>
const ListType& ListTypeOf() {
    static const ListType type{
        [](const void* l) { return static_cast<const std::vector<T>*>(l)->size(); },
        [](const void* l, size_t i) {
            return ToValue((*static_cast<const std::vector<T>*>(l))[i]);
        }};
    return type;
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
Value ToValue(const T& v) {
    if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, List>) {
        return Value::ListView(&v, ListTypeOf<Value>());
    } else if constexpr (IsVector<T>::value) {
        return Value::ListView(&v, ListTypeOf<typename T::value_type>());
    } else if constexpr (requires {
                             v.has_value();
                             *v;
                         }) {  // optional
        return v.has_value() ? ToValue(*v) : Value();
    } else if constexpr (std::is_pointer_v<T> || requires {
                             v.get();
                             *v;
                         }) {  // pointers
        return v == nullptr ? Value() : ToValue(*v);
    } else if constexpr (requires {
                             typename T::mapped_type;
                             v.begin()->first;
                         }) {
        Map m;
        for (const auto& [k, e] : v) m.emplace(std::string(k), ToValue(e));
        return Value(std::move(m));
    } else {
        static_assert(TemplateRecordType<T>, "give the type a TemplateRecord(const T*) function");
        return Value::Record(&v, TemplateRecord(static_cast<const T*>(nullptr)));
    }
}

// Builds the RecordType of T: Fields<T>("User").Field("Name", &User::Name)
//   .Method("IsAnonymous", &User::IsAnonymous).
template <class T>
class Fields {
  public:
    explicit Fields(std::string name) : type_(std::move(name)) {}
    template <class M>
    Fields&& Field(std::string name, M T::*member) && {
        type_.Add(
            std::move(name),
            [member](const void* o) { return ToValue(static_cast<const T*>(o)->*member); }, false);
        return std::move(*this);
    }
    template <class R>
    Fields&& Method(std::string name, R (T::*method)() const) && {
        type_.Add(
            std::move(name),
            [method](const void* o) { return ToValue((static_cast<const T*>(o)->*method)()); },
            true);
        return std::move(*this);
    }
    // A value computed from the record.
    Fields&& Computed(std::string name, std::function<Value(const T&)> fn) && {
        type_.Add(
            std::move(name),
            [fn = std::move(fn)](const void* o) { return fn(*static_cast<const T*>(o)); }, true);
        return std::move(*this);
    }
    operator RecordType() && { return std::move(type_); }  // NOLINT(google-explicit-constructor)

  private:
    RecordType type_;
};

// Go's reference time layout ("2006-01-02 15:04:05", "02.01.2006", "Jan 2").
std::string FormatTime(const Time& t, std::string_view layout);
void AppendTime(std::string& out, const Time& t, std::string_view layout);

}  // namespace platform::htmltemplate
