#pragma once
// The parse tree shared by the parser, the escaper and the executor (private
// to this library).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/htmltemplate/value.hpp"

namespace platform::htmltemplate::detail {

struct Pipe;

using Builtin = Result<Value> (*)(std::span<const Value> args);

// What a function's name stands for, decided when the template is parsed.
struct Callee {
    enum class Kind : uint8_t { kNone, kUser, kBuiltin, kAnd, kOr };
    Kind kind = Kind::kNone;
    const Func* user = nullptr;  // the set's own function
    Builtin builtin = nullptr;
};

// The methods of a point in time that templates may call; kNumber is one of
// Year, Month, Day, Hour and Minute, read through its layout.
enum class TimeMethod : uint8_t { kNone, kFormat, kUnix, kIsZero, kUTC, kNumber };

// One name of a field chain (.A.B). The member found under it in a record
// type is kept as a hint for the next execution, shared between threads and
// checked before use, so a lookup by name happens about once per place.
struct FieldName {
    explicit FieldName(std::string_view n);
    FieldName(const FieldName& o) : name(o.name), time(o.time), number_layout(o.number_layout) {}
    FieldName& operator=(const FieldName&) = delete;

    std::string name;
    TimeMethod time = TimeMethod::kNone;
    std::string_view number_layout;  // kNumber: the layout that writes the number
    mutable std::atomic<const RecordType::Member*> member{nullptr};
};

// One operand of a command.
struct Arg {
    Arg() = default;
    Arg(const Arg& o);  // deep: a copy has its own parenthesized pipeline
    Arg(Arg&&) noexcept = default;
    Arg& operator=(Arg&&) noexcept = default;

    enum class Kind : uint8_t {
        kDot,       // .
        kField,     // .A.B  (names)
        kVariable,  // $x.A  (text = variable, names = fields)
        kFunc,      // an identifier naming a function
        kLiteral,   // string, number, bool, nil
        kPipe,      // ( pipeline ) with optional .A.B after it (names)
    };
    Kind kind = Kind::kDot;
    std::string text;
    std::vector<FieldName> names;
    Value literal;
    std::unique_ptr<Pipe> pipe;
    Callee callee;  // kFunc
    int line = 0;
};

struct Command {
    std::vector<Arg> args;
};

// How the escaper rewrites a value before it is written.
enum class Esc : uint8_t {
    kHTML,          // element text
    kAttr,          // quoted attribute values
    kRCDATA,        // title, textarea
    kHTMLNoSpace,   // unquoted attribute values
    kAttrName,      // attribute names
    kURLFilter,     // refuse unsafe schemes
    kURLNormalize,  // percent-encode what a URL may not hold raw
    kURLEscape,     // percent-encode everything but unreserved bytes
    kJSVal,         // a JavaScript literal
    kJSStr,         // inside a JavaScript string
    kJSRegexp,      // inside a JavaScript regular expression
    kCSSVal,        // a CSS value, unsafe ones refused
    kCSSStr,        // inside a CSS string
    kComment,       // inside a comment: nothing
};

struct Pipe {
    std::vector<std::string> decls;  // variables declared ($x := ...) or assigned
    bool is_assign = false;          // $x = ...
    std::vector<Command> cmds;
    std::vector<Esc> escapers;  // added by the escaper, applied to the output
    int line = 0;
};

struct Template;

struct Node {
    Node() = default;
    Node(const Node& o);  // deep, keeping the callee
    enum class Kind : uint8_t {
        kText,
        kAction,
        kIf,
        kRange,
        kWith,
        kTemplate,
        kBreak,
        kContinue,
    };
    Kind kind = Kind::kText;
    int line = 0;
    std::string text;                         // text, or the called template's name
    std::unique_ptr<Pipe> pipe;               // action, if/range/with condition, template argument
    std::vector<std::unique_ptr<Node>> list;  // body
    std::vector<std::unique_ptr<Node>> else_list;  // else branch
    const Template* callee = nullptr;              // resolved on first execution
};

using NodeList = std::vector<std::unique_ptr<Node>>;

struct Template {
    std::string name;
    int file = 0;  // index into the set's file names
    NodeList body;
    uint32_t end_context = 0;  // escaped copies: the context the template ends in (packed)
};

// How an operand reads in the template ("$x.Name", ".A.B"), for messages.
std::string ArgText(const Arg& a);

std::unique_ptr<Pipe> Clone(const Pipe& p);
std::unique_ptr<Node> Clone(const Node& n);
NodeList Clone(const NodeList& l);

}  // namespace platform::htmltemplate::detail
