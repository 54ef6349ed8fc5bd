/*
 * Renders operands back to source form for messages and deep-copies parse trees. The Clone
 * overloads call one another: a node copies its pipe and both lists, a list copies its nodes, and
 * a pipe copies the pipes nested in its operands. A copy owns its own nodes and pipes, so
 * rewriting it leaves the source tree as it was.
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
            // A literal with no source text is printed from its value instead.
            if (a.text.empty()) {
                a.literal.AppendText(s);
            } else {
                s.append(a.text);
            }
            break;
        case Arg::Kind::kField:
            break;
    }
    for (const auto& n : a.names) {
        s.push_back('.');
        s.append(n);
    }
    return s;
}

std::unique_ptr<Pipe> Clone(const Pipe& p) {
    auto c = std::make_unique<Pipe>();
    c->decls = p.decls;
    c->is_assign = p.is_assign;
    c->escapers = p.escapers;
    c->line = p.line;
    c->cmds.reserve(p.cmds.size());
    for (const auto& cmd : p.cmds) {
        Command cc;
        cc.args.reserve(cmd.args.size());
        for (const auto& a : cmd.args) {
            Arg ca;
            ca.kind = a.kind;
            ca.text = a.text;
            ca.names = a.names;
            ca.literal = a.literal;
            ca.line = a.line;
            // Nested pipes are owned by their operand, so they are copied recursively; operands
            // without one keep a null pipe.
            if (a.pipe) ca.pipe = Clone(*a.pipe);
            cc.args.push_back(std::move(ca));
        }
        c->cmds.push_back(std::move(cc));
    }
    return c;
}

std::unique_ptr<Node> Clone(const Node& n) {
    auto c = std::make_unique<Node>();
    c->kind = n.kind;
    c->line = n.line;
    c->text = n.text;
    if (n.pipe) c->pipe = Clone(*n.pipe);
    c->list = Clone(n.list);
    c->else_list = Clone(n.else_list);
    // The callee is not owned: source and copy point at the same template.
    c->callee = n.callee;
    return c;
}

NodeList Clone(const NodeList& l) {
    NodeList c;
    c.reserve(l.size());
    for (const auto& n : l) c.push_back(Clone(*n));
    return c;
}

}  // namespace platform::htmltemplate::detail
