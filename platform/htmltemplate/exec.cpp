/*
 * Runs a template tree against a data value and sends the result to a sink in chunks. Walking a
 * body visits its nodes; a node evaluates its pipeline, whose commands call functions or follow
 * field names, and the resulting value goes through the escapers into a shared buffer. Variables
 * live on one stack that blocks cut back to its earlier size and template calls swap out. Failures
 * are recorded once in the executor, while the methods just return false or a stop signal that
 * unwinds the whole walk. Depth, nesting and step counters span the entire run.
 */
#include "platform/htmltemplate/exec.hpp"

#include "platform/htmltemplate/escapers.hpp"
#include "platform/htmltemplate/funcs.hpp"

namespace platform::htmltemplate::detail {

namespace {

using Kind = Value::Kind;

constexpr int kMaxDepth = 100;     // template calls in progress
constexpr int kMaxNesting = 1000;  // bodies in progress, across calls: bounds the stack
constexpr size_t kFlushAt = 8192;  // bytes gathered before the sink sees them

// Serves a single run: the variables, errors and counters are not reset.
class Executor {
  public:
    Executor(const ExecEnv& env, Sink& sink) : env_(env), sink_(sink) {
        // The size is checked after text is appended, so the buffer can pass the limit by one
        // piece; double room spares a reallocation for pieces up to that size.
        buf_.reserve(kFlushAt * 2);
    }

    Status Run(const Template& t, const Value& data) {
        tmpl_ = &t;
        // "$" is the lowest entry on the stack, so it stays visible from every block of this
        // template.
        vars_.emplace_back("$", data);
        walk(t.body, data);
        // Output made before an execution error is still sent, so a sink may hold part of a page
        // when Run returns an error. After a failed write nothing more is sent.
        if (!write_err_) {
            if (auto s = flush(); !s) write_err_ = s.error();
        }
        // A failed write hides an execution error if both occurred.
        if (write_err_) return write_err_;
        if (err_) return err_;
        return {};
    }

  private:
    // kBreak and kContinue unwind to the nearest range; kStop unwinds everything and means that
    // err_ or write_err_ is set.
    enum class Flow : uint8_t { kNormal, kBreak, kContinue, kStop };

    Status flush() {
        if (buf_.empty()) return {};
        Status s = sink_.Write(buf_);
        // Cleared even after a failed write, so the same bytes are not sent twice.
        buf_.clear();
        return s;
    }

    bool fail(int line, std::string_view at, const std::string& msg) {
        // The first error wins, as later ones may just follow from it. The result is false in
        // either case, so callers can write `return fail(...)`.
        if (!err_) {
            // The reported name ends before the first '$': "page$x" is shown as "page". Without a
            // '$', find gives npos and the name stays whole.
            std::string name = tmpl_->name.substr(0, tmpl_->name.find('$'));
            err_ =
                Error::Of(ErrExecute, "template: " + env_.files[static_cast<size_t>(tmpl_->file)] +
                                          ":" + std::to_string(line) + ": executing \"" + name +
                                          "\" at <" + std::string(at) + ">: " + msg);
        }
        return false;
    }

    bool tick(int line) {
        // Counts nodes and commands together. With a limit of 2 the first two ticks pass and the
        // third fails.
        if (++steps_ <= env_.max_steps) return true;
        return fail(line, "", "execution exceeded its step limit");
    }

    Value* findVar(std::string_view name) {
        // Searches from the newest entry so that an inner declaration hides an outer one. The
        // pointer is good only until vars_ grows or shrinks.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
            if (it->first == name) return &it->second;
        }
        return nullptr;
    }

    Flow walk(const NodeList& list, const Value& dot) {
        // Returns before the counter goes up, so the count stays balanced. An empty list has no
        // node to take a line from and reports 0.
        if (nesting_ >= kMaxNesting) {
            fail(list.empty() ? 0 : list[0]->line, "", "template nesting too deep");
            return Flow::kStop;
        }
        ++nesting_;
        Flow f = Flow::kNormal;
        for (const auto& n : list) {
            f = node(*n, dot);
            // Anything but kNormal skips the remaining nodes and goes to the caller, which knows
            // whether it is a loop.
            if (f != Flow::kNormal) break;
        }
        --nesting_;
        return f;
    }

    Flow node(const Node& n, const Value& dot) {
        if (!tick(n.line)) return Flow::kStop;
        switch (n.kind) {
            case Node::Kind::kText:
                // Text from the template itself is written as it stands; only values go through
                // escapers.
                buf_ += n.text;
                return maybeFlush();
            case Node::Kind::kAction: {
                Value v;
                if (!pipe(*n.pipe, dot, v, true)) return Flow::kStop;
                // An action that declares or assigns a variable prints nothing.
                if (!n.pipe->decls.empty()) return Flow::kNormal;
                ApplyEscapers(v, n.pipe->escapers, buf_, scratch_);
                return maybeFlush();
            }
            case Node::Kind::kIf:
            case Node::Kind::kWith: {
                // Taken before the pipeline runs, so a variable declared in the condition is
                // visible in both branches and removed after them.
                size_t mark = vars_.size();
                Value v;
                if (!pipe(*n.pipe, dot, v, true)) return Flow::kStop;
                Flow f;
                if (v.Truth()) {
                    // `with` makes the value the new dot; its else branch keeps the old one.
                    f = walk(n.list, n.kind == Node::Kind::kWith ? v : dot);
                } else {
                    f = walk(n.else_list, dot);
                }
                vars_.resize(mark);
                return f;
            }
            case Node::Kind::kRange:
                return range(n, dot);
            case Node::Kind::kTemplate:
                return call(n, dot);
            case Node::Kind::kBreak:
                return Flow::kBreak;
            case Node::Kind::kContinue:
                return Flow::kContinue;
        }
        return Flow::kNormal;
    }

    Flow maybeFlush() {
        if (buf_.size() < kFlushAt) return Flow::kNormal;
        if (auto s = flush(); !s) {
            // Kept apart from err_ because a write failure has no place in the template to report.
            write_err_ = s.error();
            return Flow::kStop;
        }
        return Flow::kNormal;
    }

    Flow range(const Node& n, const Value& dot) {
        size_t mark = vars_.size();
        Value v;
        // Binding is off because the variables take a new value on each pass, not the whole
        // collection.
        if (!pipe(*n.pipe, dot, v, false)) return Flow::kStop;
        const auto& decls = n.pipe->decls;
        auto body = [&](Value key, const Value& elem) {
            // Drops the variables of the previous pass, including those declared inside the body,
            // so the stack does not grow with the number of items.
            vars_.resize(mark);
            // A single variable receives the element, not the index; with two, the key or index
            // comes first.
            if (decls.size() == 1) vars_.emplace_back(decls[0], elem);
            if (decls.size() == 2) {
                vars_.emplace_back(decls[0], std::move(key));
                vars_.emplace_back(decls[1], elem);
            }
            return walk(n.list, elem);
        };
        size_t count = 0;
        Flow f = Flow::kNormal;
        switch (v.kind()) {
            case Kind::kList:
                count = v.ListSize();
                for (size_t i = 0; i < count; ++i) {
                    f = body(Value(static_cast<int64_t>(i)), v.ListAt(i));
                    // kContinue needs no test: the walk has already left the body, and the loop
                    // just goes on.
                    if (f == Flow::kBreak || f == Flow::kStop) break;
                }
                break;
            case Kind::kMap:
                count = v.AsMap().size();
                for (const auto& [k, e] : v.AsMap()) {
                    f = body(Value(k), e);  // a copy: a variable may outlive this map
                    if (f == Flow::kBreak || f == Flow::kStop) break;
                }
                break;
            case Kind::kInt:
                if (decls.size() == 2) {
                    fail(n.line, "range", "can't use two variables ranging over an integer");
                    return Flow::kStop;
                }
                // Zero and negative numbers give no passes and lead to the else branch; 3 gives 0,
                // 1 and 2.
                count = v.AsInt() > 0 ? static_cast<size_t>(v.AsInt()) : 0;
                for (size_t i = 0; i < count; ++i) {
                    f = body(Value(), Value(static_cast<int64_t>(i)));
                    if (f == Flow::kBreak || f == Flow::kStop) break;
                }
                break;
            // Null acts like an empty list: `count` stays 0 and the else branch runs.
            case Kind::kNull:
                break;
            default:
                fail(n.line, "range", "range can't iterate over " + v.Text());
                return Flow::kStop;
        }
        vars_.resize(mark);
        if (f == Flow::kStop) return f;
        // Depends on the size and not on completed passes, so a break on the first element does
        // not run the else branch.
        if (count == 0) {
            // The result is returned as it is, since a break inside the else branch belongs to an
            // enclosing loop.
            f = walk(n.else_list, dot);
            vars_.resize(mark);
            return f;
        }
        // The loop's own break or continue ends here and must not reach an outer loop.
        return Flow::kNormal;
    }

    Flow call(const Node& n, const Value& dot) {
        if (n.callee == nullptr) {
            fail(n.line, "template", "no such template \"" + n.text + "\"");
            return Flow::kStop;
        }
        Value arg;
        // Evaluated before the variables are swapped out, because it may use the caller's. Without
        // a pipeline the argument stays null.
        if (n.pipe && !pipe(*n.pipe, dot, arg, true)) return Flow::kStop;
        // Lets 100 calls be in progress and refuses the next one, which turns endless recursion
        // into an error.
        if (depth_ >= kMaxDepth) {
            fail(n.line, "template",
                 "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
            return Flow::kStop;
        }
        std::vector<std::pair<std::string_view, Value>> saved;
        // The called template starts with an empty stack and sees just its own "$", which is its
        // argument and not the data of the whole run.
        saved.swap(vars_);
        vars_.emplace_back("$", arg);
        const Template* caller = tmpl_;
        // fail takes the file and template name from here, so errors inside the call name the
        // called template.
        tmpl_ = n.callee;
        ++depth_;
        Flow f = walk(n.callee->body, arg);
        --depth_;
        tmpl_ = caller;
        vars_.swap(saved);
        // A break or continue left over from the called body does not affect a loop in the caller.
        return f == Flow::kStop ? f : Flow::kNormal;
    }

    // Evaluates a pipeline into `out`; declares or assigns its variables.
    bool pipe(const Pipe& p, const Value& dot, Value& out, bool bind) {
        Value final;
        bool has_final = false;
        for (const auto& cmd : p.cmds) {
            Value v;
            // Each result is passed on as the last argument of the next command: `.X | f 1` calls
            // f with 1 and then X.
            if (!command(cmd, dot, has_final ? &final : nullptr, v)) return false;
            final = std::move(v);
            has_final = true;
        }
        out = final;
        if (bind && !p.decls.empty()) {
            if (p.is_assign) {
                // Assigning changes the existing entry, so the change outlasts the current block;
                // declaring adds a new entry that disappears with the block.
                if (Value* var = findVar(p.decls[0])) *var = out;
            } else {
                vars_.emplace_back(p.decls[0], out);
            }
        }
        return true;
    }

    bool command(const Command& cmd, const Value& dot, const Value* final, Value& out) {
        // A command must have at least one argument, as the first is read here without a check.
        if (!tick(cmd.args[0].line)) return false;
        const Arg& first = cmd.args[0];
        std::span<const Arg> rest(cmd.args.data() + 1, cmd.args.size() - 1);
        switch (first.kind) {
            case Arg::Kind::kFunc:
                return function(first, rest, dot, final, out);
            case Arg::Kind::kField:
                return chain(first, dot, first.names, rest, dot, final, out);
            case Arg::Kind::kVariable: {
                Value* var = findVar(first.text);
                if (var == nullptr) return fail(first.line, first.text, "undefined variable");
                // Without field names a variable is a plain value and falls to the check below,
                // which refuses arguments.
                if (first.names.empty()) break;
                Value base = *var;
                return chain(first, base, first.names, rest, dot, final, out);
            }
            case Arg::Kind::kPipe: {
                Value base;
                if (!pipe(*first.pipe, dot, base, true)) return false;
                if (first.names.empty()) {
                    if (!rest.empty() || final) {
                        return fail(first.line, ArgText(first),
                                    "can't give argument to non-function");
                    }
                    out = std::move(base);
                    return true;
                }
                return chain(first, base, first.names, rest, dot, final, out);
            }
            case Arg::Kind::kLiteral:
                // nil is refused as a command on its own but allowed as an operand, where arg
                // returns it like other literals.
                if (first.text == "nil") return fail(first.line, "nil", "nil is not a command");
                break;
            case Arg::Kind::kDot:
                break;
        }
        // Reached by plain values alone; a value piped into one counts as an argument too.
        if (!rest.empty() || final) {
            return fail(first.line, ArgText(first),
                        "can't give argument to non-function " + ArgText(first));
        }
        return arg(first, dot, out);
    }

    // An operand's value; a function named without a command is called with no arguments.
    bool arg(const Arg& a, const Value& dot, Value& out) {
        // Operands take no arguments of their own, so fields and functions are evaluated with an
        // empty list and no piped value.
        switch (a.kind) {
            case Arg::Kind::kDot:
                out = dot;
                return true;
            case Arg::Kind::kLiteral:
                out = a.literal;
                return true;
            case Arg::Kind::kField:
                return chain(a, dot, a.names, {}, dot, nullptr, out);
            case Arg::Kind::kVariable: {
                Value* var = findVar(a.text);
                if (var == nullptr) return fail(a.line, a.text, "undefined variable");
                if (a.names.empty()) {
                    out = *var;
                    return true;
                }
                Value base = *var;
                return chain(a, base, a.names, {}, dot, nullptr, out);
            }
            case Arg::Kind::kPipe: {
                Value base;
                if (!pipe(*a.pipe, dot, base, true)) return false;
                if (a.names.empty()) {
                    out = std::move(base);
                    return true;
                }
                return chain(a, base, a.names, {}, dot, nullptr, out);
            }
            case Arg::Kind::kFunc:
                return function(a, {}, dot, nullptr, out);
        }
        return false;
    }

    const Func* findFunc(std::string_view name) const {
        // Bound functions hide those of the environment with the same name; null means neither set
        // has it and a built-in may apply.
        if (env_.bound != nullptr) {
            if (auto it = env_.bound->find(name); it != env_.bound->end()) return &it->second;
        }
        auto it = env_.funcs.find(name);
        return it != env_.funcs.end() ? &it->second : nullptr;
    }

    bool function(const Arg& fn, std::span<const Arg> args, const Value& dot, const Value* final,
                  Value& out) {
        const Func* user = findFunc(fn.text);
        // Handled here because other functions get all their arguments evaluated first. A user
        // function with either name replaces this behaviour.
        if (user == nullptr && (fn.text == "and" || fn.text == "or")) {
            // stops at the first argument that decides
            bool is_and = fn.text == "and";
            size_t n = args.size() + (final ? 1 : 0);
            if (n == 0)
                return fail(fn.line, fn.text,
                            "wrong number of args for " + fn.text + ": want at least 1 got 0");
            for (size_t i = 0; i < n; ++i) {
                // The piped value comes after the written arguments, as with other functions.
                if (i < args.size()) {
                    if (!arg(args[i], dot, out)) return false;
                } else {
                    out = *final;
                }
                // A false value decides `and`, a true one decides `or`. `and 1 0 5` passes 1,
                // returns 0 and does not evaluate 5; if nothing decides, the last value is the
                // result.
                if (out.Truth() != is_and) return true;
            }
            return true;
        }
        std::vector<Value> values;
        values.reserve(args.size() + 1);
        for (const auto& a : args) {
            Value v;
            if (!arg(a, dot, v)) return false;
            values.push_back(std::move(v));
        }
        if (final) values.push_back(*final);
        // User functions come before built-ins; a name found in neither becomes an ordinary error
        // and is reported like a failed call.
        Result<Value> r = user != nullptr        ? (*user)(values)
                          : FindBuiltin(fn.text) ? FindBuiltin(fn.text)(values)
                                                 : Result<Value>(Error("not defined"));
        if (!r)
            return fail(fn.line, fn.text, "error calling " + fn.text + ": " + r.error().Message());
        out = std::move(r).value();
        return true;
    }

    // base.A.B…, the last name taking `args` and `final` when it is a method.
    bool chain(const Arg& where, Value base, const std::vector<std::string>& names,
               std::span<const Arg> args, const Value& dot, const Value* final, Value& out) {
        // `base` is a copy because evaluating arguments can declare variables and move the stack
        // it came from.
        for (size_t i = 0; i < names.size(); ++i) {
            bool last = i + 1 == names.size();
            std::vector<Value> values;
            if (last) {
                for (const auto& a : args) {
                    Value v;
                    // Arguments are evaluated against the original dot, not the value reached so
                    // far: in `.A.Format .Layout`, .Layout is looked up beside .A.
                    if (!arg(a, dot, v)) return false;
                    values.push_back(std::move(v));
                }
                if (final) values.push_back(*final);
            }
            Value next;
            if (!field(where, base, names[i], values, next)) return false;
            base = std::move(next);
        }
        out = std::move(base);
        return true;
    }

    bool field(const Arg& where, const Value& recv, const std::string& name,
               const std::vector<Value>& args, Value& out) {
        // Times are the one kind here whose names can take arguments; records and maps refuse
        // them.
        auto noArgs = [&]() {
            if (args.empty()) return true;
            return fail(where.line, ArgText(where), name + " is not a method but has arguments");
        };
        switch (recv.kind()) {
            case Kind::kRecord: {
                const auto* m = recv.AsRecordType().Find(name);
                // An unknown name is an error on a record, while a missing key in a map gives
                // null.
                if (m == nullptr) {
                    return fail(
                        where.line, ArgText(where),
                        "can't evaluate field " + name + " in type " + recv.AsRecordType().Name());
                }
                if (!noArgs()) return false;
                out = m->get(recv.AsRecordObject());
                return true;
            }
            case Kind::kMap: {
                if (!noArgs()) return false;
                auto it = recv.AsMap().find(name);
                out = it == recv.AsMap().end() ? Value() : it->second;
                return true;
            }
            case Kind::kTime:
                return timeMethod(where, recv.AsTime(), name, args, out);
            case Kind::kNull:
                // Null has no fields, so `.A.B` on a map without A gets null for A and fails at B.
                return fail(where.line, ArgText(where), "nil pointer evaluating " + name);
            default:
                return fail(
                    where.line, ArgText(where),
                    "can't evaluate field " + name + " in type " + std::string(recv.KindName()));
        }
    }

    bool timeMethod(const Arg& where, const Time& t, const std::string& name,
                    const std::vector<Value>& args, Value& out) {
        if (name == "Format") {
            // The argument count is tested first, since args[0] does not exist in an empty list.
            if (args.size() != 1 || args[0].kind() != Kind::kText) {
                return fail(where.line, ArgText(where), "Format takes one layout text");
            }
            out = Value(FormatTime(t, args[0].AsText()));
            return true;
        }
        if (!args.empty()) return fail(where.line, ArgText(where), name + " has no arguments");
        if (name == "Unix") {
            out = Value(t.Unix());
        } else if (name == "IsZero") {
            out = Value(t.IsZero());
        } else if (name == "UTC") {
            out = Value(t.InUTC());
        } else if (name == "Year") {
            // Calendar parts are read back from formatted text. Each layout has to yield digits,
            // because stoll throws on text that does not begin with a number.
            out = Value(std::stoll(FormatTime(t, "2006")));
        } else if (name == "Month") {
            out = Value(std::stoll(FormatTime(t, "1")));
        } else if (name == "Day") {
            out = Value(std::stoll(FormatTime(t, "2")));
        } else if (name == "Hour") {
            out = Value(std::stoll(FormatTime(t, "15")));
        } else if (name == "Minute") {
            out = Value(std::stoll(FormatTime(t, "4")));
        } else {
            return fail(where.line, ArgText(where),
                        "can't evaluate field " + name + " in type time");
        }
        return true;
    }

    // Environment and sink are borrowed and must outlive the executor.
    const ExecEnv& env_;
    Sink& sink_;
    std::string buf_;
    std::string scratch_;
    // Names are views that own no text, so the template tree they come from must stay in place
    // during the run.
    std::vector<std::pair<std::string_view, Value>> vars_;
    const Template* tmpl_ = nullptr;
    Error err_;
    Error write_err_;
    // Counts template calls alone, while nesting_ also counts the bodies of if, with and range.
    int depth_ = 0;
    int nesting_ = 0;
    uint64_t steps_ = 0;
};

}  // namespace

// The fresh executor gives each run its own variables, errors and step count.
Status Run(const ExecEnv& env, const Template& t, const Value& data, Sink& sink) {
    Executor e(env, sink);
    return e.Run(t, data);
}

}  // namespace platform::htmltemplate::detail
