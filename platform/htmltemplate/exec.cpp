/*
 * Executes a parsed template against a data value and gathers the output for a sink. Run builds
 * one Executor; walk goes through a body, node acts on each node, and pipelines pass through pipe,
 * command and arg down to function or chain. Calls share one variable stack, on which frame_ marks
 * where the running template's variables start, and a second stack for arguments. A failure is
 * recorded once and then travels up as false or Flow::kStop, so a caller must return at once when
 * it sees either. Step, depth and nesting counters limit the run.
 */
#include "platform/htmltemplate/exec.hpp"

#include <algorithm>
#include <deque>
#include <functional>

#include "platform/htmltemplate/escapers.hpp"
#include "platform/htmltemplate/funcs.hpp"

namespace platform::htmltemplate::detail {

namespace {

using Kind = Value::Kind;

constexpr int kMaxDepth = 100;       // template calls in progress
constexpr int kMaxNesting = 1000;    // bodies in progress, across calls: bounds the stack
constexpr size_t kFlushAt = 8192;    // bytes gathered before the sink sees them
constexpr size_t kMadeBlock = 4096;  // text an execution makes, kept in blocks of this size

// Serves a single run: its counters, stacks and errors are not reset. It keeps references to the
// environment and the sink, so both must outlive it.
class Executor {
  public:
    Executor(const ExecEnv& env, Sink& sink)
        : env_(env),
          sink_(sink),
          direct_(sink.Gathered() != nullptr),
          buf_(direct_ ? *sink.Gathered() : own_buf_) {
        // Twice the flush mark, so that a piece of text that crosses the mark usually fits without
        // growing the buffer.
        if (!direct_) buf_.reserve(kFlushAt * 2);
        vars_.reserve(32);
        args_.reserve(16);
        if (env.bound != nullptr) {
            for (const auto& [name, f] : *env.bound) {
                // Resolves bound names to addresses once, so that a call compares pointers instead
                // of looking up names. Names the set does not have are skipped. Neither map may
                // change during the run, since pointers into both are kept.
                if (auto it = env.funcs.find(name); it != env.funcs.end()) {
                    bound_.emplace_back(&it->second, &f);
                }
            }
        }
    }

    Status Run(const Template& t, const Value& data) {
        tmpl_ = &t;
        // The root data is the first entry, at index 0, where frame_ starts too.
        vars_.emplace_back("$", data);
        walk(t.body, data);
        // Also done after an evaluation error, so the output made before the failure still reaches
        // the sink. After a write error nothing more is sent.
        if (!write_err_) {
            if (auto s = flush(); !s) write_err_ = s.error();
        }
        // A write error takes precedence over an evaluation error.
        if (write_err_) return write_err_;
        if (err_) return err_;
        return {};
    }

  private:
    // kBreak and kContinue travel up to the nearest range. kStop means that err_ or write_err_ is
    // set and the run must end.
    enum class Flow : uint8_t { kNormal, kBreak, kContinue, kStop };

    // The arguments of one call, evaluated onto the shared stack `args_` and
    // taken off it when the call is done.
    class ArgFrame {
      public:
        // Keeps an index, not a pointer, because the stack may move when a nested call grows it.
        explicit ArgFrame(std::vector<Value>& stack) : stack_(stack), base_(stack.size()) {}
        // Runs on early returns as well, so a failed call leaves no arguments behind. Frames must
        // end in reverse order of their creation.
        ~ArgFrame() { stack_.resize(base_); }
        ArgFrame(const ArgFrame&) = delete;
        ArgFrame& operator=(const ArgFrame&) = delete;
        void Push(Value v) { stack_.push_back(std::move(v)); }
        // The span holds until the stack next grows, so take it after the last Push.
        [[nodiscard]] std::span<const Value> Values() const {
            return {stack_.data() + base_, stack_.size() - base_};
        }

      private:
        std::vector<Value>& stack_;
        size_t base_;
    };

    Status flush() {
        // In direct mode the text is already in the sink's string, and clearing the buffer would
        // erase it.
        if (direct_ || buf_.empty()) return {};
        Status s = sink_.Write(buf_);
        buf_.clear();
        return s;
    }

    // Keeps the first error and drops later ones. It returns false in each case, so a bool method
    // can end with `return fail(...)`.
    bool fail(int line, std::string_view at, const std::string& msg) {
        if (!err_) {
            // Copies made for a context are named with "$" and the context after the name; cutting
            // there reports the name the template was written under. Without a '$' the whole name
            // stays.
            std::string name = tmpl_->name.substr(0, tmpl_->name.find('$'));
            err_ =
                Error::Of(ErrExecute, "template: " + env_.files[static_cast<size_t>(tmpl_->file)] +
                                          ":" + std::to_string(line) + ": executing \"" + name +
                                          "\" at <" + std::string(at) + ">: " + msg);
        }
        return false;
    }

    // A copy of `s` that lives as long as the execution, for values to borrow.
    std::string_view keep(std::string_view s) {
        // Starts a new block when the free room is too small: with 4090 of 4096 bytes used, a text
        // of 20 gets a new block, and a text of 5000 gets one reserved for its own size. The deque
        // leaves existing blocks in place when it grows, so earlier views stay valid.
        if (made_.empty() || made_.back().capacity() - made_.back().size() < s.size()) {
            made_.emplace_back().reserve(std::max(kMadeBlock, s.size()));
        }
        std::string& block = made_.back();  // never grows past its capacity: stays in place
        size_t at = block.size();
        block.append(s);
        return std::string_view(block).substr(at);
    }

    // Counts nodes and commands together. A run may take exactly max_steps; the next step fails.
    bool tick(int line) {
        if (++steps_ <= env_.max_steps) return true;
        return fail(line, "", "execution exceeded its step limit");
    }

    // Variables of the template being run: those above its frame's start.
    Value* findVar(std::string_view name) {
        // Searches from the newest entry down, so an inner declaration hides an outer one of the
        // same name. Stopping at frame_ hides the caller's variables. The pointer returned is
        // valid until the stack grows.
        for (size_t i = vars_.size(); i > frame_; --i) {
            if (vars_[i - 1].first == name) return &vars_[i - 1].second;
        }
        return nullptr;
    }

    Flow walk(const NodeList& list, const Value& dot) {
        // Tested before the increment, so this return leaves the counter balanced. An empty body
        // has no node to take a line from and reports 0.
        if (nesting_ >= kMaxNesting) {
            fail(list.empty() ? 0 : list[0]->line, "", "template nesting too deep");
            return Flow::kStop;
        }
        ++nesting_;
        Flow f = Flow::kNormal;
        for (const auto& n : list) {
            f = node(*n, dot);
            // Leaves by break, not return, so that the decrement below still runs.
            if (f != Flow::kNormal) break;
        }
        --nesting_;
        return f;
    }

    Flow node(const Node& n, const Value& dot) {
        if (!tick(n.line)) return Flow::kStop;
        switch (n.kind) {
            case Node::Kind::kText:
                buf_ += n.text;
                return maybeFlush();
            case Node::Kind::kAction: {
                Value v;
                if (!pipe(*n.pipe, dot, v, true)) return Flow::kStop;
                // A pipeline that declares or assigns variables prints nothing: {{$x := 1}} leaves
                // no output.
                if (!n.pipe->decls.empty()) return Flow::kNormal;
                ApplyEscapers(v, n.pipe->escapers, buf_, scratch_);
                return maybeFlush();
            }
            case Node::Kind::kIf:
            case Node::Kind::kWith: {
                // Variables of the condition and of either branch lie above this mark and are
                // dropped together at the end.
                size_t mark = vars_.size();
                Value v;
                if (!pipe(*n.pipe, dot, v, true)) return Flow::kStop;
                Flow f;
                if (v.Truth()) {
                    // `with` makes the value the new dot. The body gets a reference to it, so v
                    // must live until walk returns.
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
        // Output is handed over between nodes, once at least kFlushAt bytes have gathered. In
        // direct mode there is nothing to hand over.
        if (direct_ || buf_.size() < kFlushAt) return Flow::kNormal;
        if (auto s = flush(); !s) {
            write_err_ = s.error();
            return Flow::kStop;
        }
        return Flow::kNormal;
    }

    Flow range(const Node& n, const Value& dot) {
        size_t mark = vars_.size();
        Value v;
        // Binding is off because the loop variables take a new value for each element; `body`
        // declares them.
        if (!pipe(*n.pipe, dot, v, false)) return Flow::kStop;
        const auto& decls = n.pipe->decls;
        auto body = [&](Value key, const Value& elem) {
            // Drops the previous element's variables, including those its body declared, so the
            // stack does not grow with the number of elements.
            vars_.resize(mark);
            // One variable gets the element, two get the key or index and then the element.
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
                // v holds the list for the whole loop, so assigning to the variable it came from
                // does not end it early.
                count = v.ListSize();
                for (size_t i = 0; i < count; ++i) {
                    f = body(Value(static_cast<int64_t>(i)), v.ListAt(i));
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
                // Zero and negative numbers count as empty and run the else branch. For 3 the
                // elements are 0, 1 and 2, each as dot and as the single variable.
                count = v.AsInt() > 0 ? static_cast<size_t>(v.AsInt()) : 0;
                for (size_t i = 0; i < count; ++i) {
                    f = body(Value(), Value(static_cast<int64_t>(i)));
                    if (f == Flow::kBreak || f == Flow::kStop) break;
                }
                break;
            // Null counts as empty, not as an error: count stays 0 and the else branch runs.
            case Kind::kNull:
                break;
            default:
                fail(n.line, "range", "range can't iterate over " + v.Text());
                return Flow::kStop;
        }
        vars_.resize(mark);
        if (f == Flow::kStop) return f;
        // Tests the size, not the passes made, so a break at the first element does not run the
        // else branch.
        if (count == 0) {
            f = walk(n.else_list, dot);
            vars_.resize(mark);
            // Passed on as it is: a break inside the else branch belongs to an enclosing range.
            // One from the loop body ends here and becomes kNormal below.
            return f;
        }
        return Flow::kNormal;
    }

    Flow call(const Node& n, const Value& dot) {
        if (n.callee == nullptr) {
            fail(n.line, "template", "no such template \"" + n.text + "\"");
            return Flow::kStop;
        }
        Value arg;
        // Evaluated before the frame changes, since the argument may use the caller's variables.
        // Without a pipeline the callee gets null.
        if (n.pipe && !pipe(*n.pipe, dot, arg, true)) return Flow::kStop;
        // Up to 100 calls can be in progress; the next one fails, which ends a template that calls
        // itself forever.
        if (depth_ >= kMaxDepth) {
            fail(n.line, "template",
                 "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
            return Flow::kStop;
        }
        // the callee sees its own variables only, starting with $
        size_t mark = vars_.size();
        size_t caller_frame = frame_;
        frame_ = mark;
        vars_.emplace_back("$", arg);
        const Template* caller = tmpl_;
        // From here on fail() names the callee, so tmpl_ must change together with the frame and
        // be put back with it.
        tmpl_ = n.callee;
        ++depth_;
        Flow f = walk(n.callee->body, arg);
        --depth_;
        tmpl_ = caller;
        vars_.resize(mark);
        frame_ = caller_frame;
        // A break or continue does not cross a template call, so an enclosing range in the caller
        // goes on.
        return f == Flow::kStop ? f : Flow::kNormal;
    }

    // Evaluates a pipeline into `out`; declares or assigns its variables.
    bool pipe(const Pipe& p, const Value& dot, Value& out, bool bind) {
        // Holds the previous command's result, which the next command takes as its last argument.
        // The new result goes to a separate v because the command still reads this one while it
        // runs.
        Value final;
        bool has_final = false;
        for (const auto& cmd : p.cmds) {
            Value v;
            if (!command(cmd, dot, has_final ? &final : nullptr, v)) return false;
            final = std::move(v);
            has_final = true;
        }
        out = std::move(final);
        // Assignment changes the existing variable in place. A declaration pushes a new entry even
        // when the name exists, and the older value shows again when the block ends.
        if (bind && !p.decls.empty()) {
            if (p.is_assign) {
                if (Value* var = findVar(p.decls[0])) *var = out;
            } else {
                vars_.emplace_back(p.decls[0], out);
            }
        }
        return true;
    }

    // A command has at least one argument, the one that decides what it does. A null `final` means
    // that no result was piped in; a piped null value is a pointer to a null Value and still
    // counts as an argument.
    bool command(const Command& cmd, const Value& dot, const Value* final, Value& out) {
        if (!tick(cmd.args[0].line)) return false;
        const Arg& first = cmd.args[0];
        std::span<const Arg> rest(cmd.args.data() + 1, cmd.args.size() - 1);
        switch (first.kind) {
            case Arg::Kind::kFunc:
                return function(first, rest, dot, final, out);
            case Arg::Kind::kField:
                return chain(first, dot, rest, dot, final, out);
            case Arg::Kind::kVariable: {
                Value* var = findVar(first.text);
                if (var == nullptr) return fail(first.line, first.text, "undefined variable");
                // A variable without field names goes on to the check below, which refuses
                // arguments, and is then read by arg.
                if (first.names.empty()) break;
                Value base = *var;  // the arguments may declare variables and move it
                return chain(first, base, rest, dot, final, out);
            }
            case Arg::Kind::kPipe: {
                Value base;
                if (!pipe(*first.pipe, dot, base, true)) return false;
                if (first.names.empty()) {
                    // A parenthesized pipeline gives a value, not a function, so neither written
                    // nor piped arguments can follow it.
                    if (!rest.empty() || final) {
                        return fail(first.line, ArgText(first),
                                    "can't give argument to non-function");
                    }
                    out = std::move(base);
                    return true;
                }
                return chain(first, base, rest, dot, final, out);
            }
            case Arg::Kind::kLiteral:
                if (first.text == "nil") return fail(first.line, "nil", "nil is not a command");
                break;
            case Arg::Kind::kDot:
                break;
        }
        // What is left are plain operands, which take no arguments: {{3 4}} and {{1 | 2}} both end
        // here.
        if (!rest.empty() || final) {
            return fail(first.line, ArgText(first),
                        "can't give argument to non-function " + ArgText(first));
        }
        return arg(first, dot, out);
    }

    // An operand's value; a function named without a command is called with no arguments.
    bool arg(const Arg& a, const Value& dot, Value& out) {
        switch (a.kind) {
            case Arg::Kind::kDot:
                out = dot;
                return true;
            case Arg::Kind::kLiteral:
                // Borrowed: the template outlives the execution, and a shared
                // count would be written by every thread that runs the set.
                out =
                    a.literal.kind() == Kind::kText ? Value::Borrow(a.literal.AsText()) : a.literal;
                return true;
            case Arg::Kind::kField:
                return chain(a, dot, {}, dot, nullptr, out);
            case Arg::Kind::kVariable: {
                Value* var = findVar(a.text);
                if (var == nullptr) return fail(a.line, a.text, "undefined variable");
                if (a.names.empty()) {
                    out = *var;
                    return true;
                }
                // No copy is needed, unlike in command: without arguments nothing can declare a
                // variable while the reference is in use.
                return chain(a, *var, {}, dot, nullptr, out);
            }
            case Arg::Kind::kPipe: {
                Value base;
                if (!pipe(*a.pipe, dot, base, true)) return false;
                if (a.names.empty()) {
                    out = std::move(base);
                    return true;
                }
                return chain(a, base, {}, dot, nullptr, out);
            }
            case Arg::Kind::kFunc:
                return function(a, {}, dot, nullptr, out);
        }
        return false;
    }

    // The set's function, or the one this execution binds in its place.
    const Func& userFunc(const Func* f) const {
        // Compares addresses, so `f` must be the entry in the set's own map that the constructor
        // recorded. A function with no binding is returned as it is.
        for (const auto& [from, to] : bound_) {
            if (from == f) return *to;
        }
        return *f;
    }

    // Evaluates `args` (and `final` after them) onto `frame`.
    bool evalArgs(std::span<const Arg> args, const Value& dot, const Value* final,
                  ArgFrame& frame) {
        for (const auto& a : args) {
            // Evaluated into a local first: a nested call uses the same stack above this frame and
            // takes its arguments off again before this push, which keeps the frame's values next
            // to each other.
            Value v;
            if (!arg(a, dot, v)) return false;
            frame.Push(std::move(v));
        }
        // The piped value goes last: `x | f a` calls f with a, then x.
        if (final) frame.Push(*final);
        return true;
    }

    bool function(const Arg& fn, std::span<const Arg> args, const Value& dot, const Value* final,
                  Value& out) {
        const Callee& c = fn.callee;
        if (c.kind == Callee::Kind::kAnd || c.kind == Callee::Kind::kOr) {
            // stops at the first argument that decides
            bool is_and = c.kind == Callee::Kind::kAnd;
            size_t n = args.size() + (final ? 1 : 0);
            if (n == 0)
                return fail(fn.line, fn.text,
                            "wrong number of args for " + fn.text + ": want at least 1 got 0");
            for (size_t i = 0; i < n; ++i) {
                if (i < args.size()) {
                    if (!arg(args[i], dot, out)) return false;
                } else {
                    out = *final;
                }
                // `and` stops at the first false value and `or` at the first true one, leaving the
                // rest unevaluated: `or 0 5 7` gives 5. If none decides, the result is the last
                // argument's value.
                if (out.Truth() != is_and) return true;
            }
            return true;
        }
        ArgFrame frame(args_);
        if (!evalArgs(args, dot, final, frame)) return false;
        // The span is taken after all arguments are in place, and the frame lives until the
        // function has returned its result.
        Result<Value> r = c.kind == Callee::Kind::kUser      ? userFunc(c.user)(frame.Values())
                          : c.kind == Callee::Kind::kBuiltin ? c.builtin(frame.Values())
                                                             : Result<Value>(Error("not defined"));
        if (!r)
            return fail(fn.line, fn.text, "error calling " + fn.text + ": " + r.error().Message());
        out = std::move(r).value();
        return true;
    }

    // start.A.B… along `where`'s names, the last name taking `args` and
    // `final` when it is a method.
    bool chain(const Arg& where, const Value& start, std::span<const Arg> args, const Value& dot,
               const Value* final, Value& out) {
        const auto& names = where.names;
        // Points at the start value for the first name and at `cur` from then on, so the start is
        // not copied.
        const Value* recv = &start;
        Value cur;
        for (size_t i = 0; i < names.size(); ++i) {
            ArgFrame frame(args_);
            // Arguments belong to the last name alone: in `.A.B x`, A is read without any and B
            // gets x.
            if (i + 1 == names.size() && !evalArgs(args, dot, final, frame)) return false;
            // A separate result, because recv may point into `cur`, which field is still reading.
            Value next;
            if (!field(where, *recv, names[i], frame.Values(), next)) return false;
            cur = std::move(next);
            recv = &cur;
        }
        out = std::move(cur);
        return true;
    }

    // The member of `type` named `f`, by the place's hint when it still fits.
    static const RecordType::Member* member(const RecordType& type, const FieldName& f) {
        const auto& members = type.Members();
        // Relaxed order is enough because the hint is checked before use; a stale one just costs a
        // call of Find.
        const RecordType::Member* hint = f.member.load(std::memory_order_relaxed);
        // The hint may come from another type's table. It is read only after the range test places
        // it in this one, and std::less is used because plain comparison gives no dependable order
        // for pointers into unrelated arrays.
        if (hint != nullptr && std::less_equal<>()(members.data(), hint) &&
            std::less<>()(hint, members.data() + members.size()) && hint->name == f.name) {
            return hint;
        }
        const RecordType::Member* m = type.Find(f.name);
        // A failed lookup stores nothing and keeps the earlier hint for the type it fits.
        if (m != nullptr) f.member.store(m, std::memory_order_relaxed);
        return m;
    }

    bool field(const Arg& where, const Value& recv, const FieldName& f, std::span<const Value> args,
               Value& out) {
        const std::string& name = f.name;
        auto noArgs = [&]() {
            if (args.empty()) return true;
            return fail(where.line, ArgText(where), name + " is not a method but has arguments");
        };
        switch (recv.kind()) {
            case Kind::kRecord: {
                const auto* m = member(recv.AsRecordType(), f);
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
                // A missing key gives null and lets the run go on, unlike an unknown field of a
                // record, which is an error.
                out = it == recv.AsMap().end() ? Value() : it->second;
                return true;
            }
            case Kind::kTime:
                return timeMethod(where, recv.AsTime(), f, args, out);
            case Kind::kNull:
                return fail(where.line, ArgText(where), "nil pointer evaluating " + name);
            default:
                return fail(
                    where.line, ArgText(where),
                    "can't evaluate field " + name + " in type " + std::string(recv.KindName()));
        }
    }

    bool timeMethod(const Arg& where, const Time& t, const FieldName& f,
                    std::span<const Value> args, Value& out) {
        // Handled first because it is the one method here that takes an argument; the check below
        // refuses arguments for the others.
        if (f.time == TimeMethod::kFormat) {
            if (args.size() != 1 || args[0].kind() != Kind::kText) {
                return fail(where.line, ArgText(where), "Format takes one layout text");
            }
            // Formatted in a reused buffer and then copied by keep(), because the borrowed value
            // may sit in a variable long after the next Format call overwrites this buffer.
            text_.clear();
            AppendTime(text_, t, args[0].AsText());
            out = Value::Borrow(keep(text_));
            return true;
        }
        if (!args.empty()) return fail(where.line, ArgText(where), f.name + " has no arguments");
        if (f.time == TimeMethod::kNone) {
            return fail(where.line, ArgText(where),
                        "can't evaluate field " + f.name + " in type time");
        }
        switch (f.time) {
            case TimeMethod::kUnix:
                out = Value(t.Unix());
                break;
            case TimeMethod::kIsZero:
                out = Value(t.IsZero());
                break;
            case TimeMethod::kUTC:
                out = Value(t.InUTC());
                break;
            case TimeMethod::kNumber:
                // The number is read back from formatted text, so the layout must produce decimal
                // digits. A leading zero does no harm: "08" gives 8.
                out = Value(std::stoll(FormatTime(t, f.number_layout)));
                break;
            // Both have returned above.
            case TimeMethod::kNone:
            case TimeMethod::kFormat:
                break;
        }
        return true;
    }

    const ExecEnv& env_;
    Sink& sink_;
    // Must stay declared before buf_: members are initialized in this order, and buf_ is chosen by
    // reading it.
    bool direct_;          // writing straight into the sink's own string
    std::string own_buf_;  // otherwise gathered here, handed over in pieces
    std::string& buf_;
    EscapeScratch scratch_;
    std::string text_;              // a formatted time before it is kept
    std::deque<std::string> made_;  // text made by this execution, see keep()
    // The names are views, so the template text they point to must outlive the entries. Pushing
    // may move entries, so do not hold a pointer from findVar across an evaluation.
    std::vector<std::pair<std::string_view, Value>> vars_;
    size_t frame_ = 0;         // where the running template's variables start
    std::vector<Value> args_;  // arguments of the calls in progress
    std::vector<std::pair<const Func*, const Func*>> bound_;  // the set's function -> this run's
    const Template* tmpl_ = nullptr;
    // The first evaluation error; write_err_ is kept apart so that Run can prefer it.
    Error err_;
    Error write_err_;
    int depth_ = 0;
    int nesting_ = 0;
    uint64_t steps_ = 0;
};

}  // namespace

// Each call starts with fresh counters and stacks. Text kept by the Executor goes away on return,
// after the last of the output has been handed over, so values borrowed from it must not outlast
// the call.
Status Run(const ExecEnv& env, const Template& t, const Value& data, Sink& sink) {
    Executor e(env, sink);
    return e.Run(t, data);
}

}  // namespace platform::htmltemplate::detail
