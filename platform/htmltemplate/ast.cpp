/*
 * Turns operands back into template text for messages, recognises time methods by name when a
 * field chain is built, and makes deep copies of parse trees. Cloning a list copies its nodes, a
 * node copies its pipe and both branches, and an operand copies its nested pipe, so a copied tree
 * can be rewritten without touching its source. The targets of callee pointers stay shared.
 */
#include "platform/htmltemplate/ast.hpp"

namespace platform::htmltemplate::detail {

std::string ArgText(const Arg& a) {
    std::string s;
    switch (a.kind) {
        case Arg::Kind::kDot:
            s.push_back('.');
            break;
        case Arg::Kind::kVariable:
        case Arg::Kind::kFunc:
            s.append(a.text);
            break;
        case Arg::Kind::kPipe:
            s.append("(...)");
            break;
        case Arg::Kind::kLiteral:
            // A literal that carries no source text is written from its value instead.
            if (a.text.empty()) {
                a.literal.AppendText(s);
            } else {
                s.append(a.text);
            }
            break;
        case Arg::Kind::kField:
            break;
    }
    // Names follow whatever was written above: $x with names A and B gives "$x.A.B", while a
    // kField operand starts at the dot.
    for (const auto& n : a.names) {
        s.push_back('.');
        s.append(n.name);
    }
    return s;
}

namespace {

struct TimeMethodName {
    std::string_view name;
    TimeMethod method;
    std::string_view number_layout;
};

constexpr TimeMethodName kTimeMethods[] = {
    {"Format", TimeMethod::kFormat, ""},   {"Unix", TimeMethod::kUnix, ""},
    {"IsZero", TimeMethod::kIsZero, ""},   {"UTC", TimeMethod::kUTC, ""},
    {"Year", TimeMethod::kNumber, "2006"}, {"Month", TimeMethod::kNumber, "1"},
    {"Day", TimeMethod::kNumber, "2"},     {"Hour", TimeMethod::kNumber, "15"},
    {"Minute", TimeMethod::kNumber, "4"}};

}  // namespace

FieldName::FieldName(std::string_view n) : name(n) {
    // The match is by name alone, so a record member called Year is marked too. number_layout
    // views a string literal and stays valid.
    for (const auto& m : kTimeMethods) {
        if (m.name == n) {
            time = m.method;
            number_layout = m.number_layout;
        }
    }
}

Arg::Arg(const Arg& o)
    : kind(o.kind),
      text(o.text),
      names(o.names),
      literal(o.literal),
      pipe(o.pipe ? std::make_unique<Pipe>(*o.pipe) : nullptr),
      callee(o.callee),
      line(o.line) {}

Node::Node(const Node& o)
    : kind(o.kind),
      line(o.line),
      text(o.text),
      pipe(o.pipe ? std::make_unique<Pipe>(*o.pipe) : nullptr),
      list(Clone(o.list)),
      else_list(Clone(o.else_list)),
      callee(o.callee) {}

std::unique_ptr<Pipe> Clone(const Pipe& p) { return std::make_unique<Pipe>(p); }

std::unique_ptr<Node> Clone(const Node& n) { return std::make_unique<Node>(n); }

NodeList Clone(const NodeList& l) {
    NodeList c;
    c.reserve(l.size());
    for (const auto& n : l) c.push_back(Clone(*n));
    return c;
}

}  // namespace platform::htmltemplate::detail
