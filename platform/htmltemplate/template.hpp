#pragma once
// Template sets in Go's template syntax. A set holds named templates parsed
// from one or more files, so templates defined in any of them can call each
// other, and a function table. In HTML mode every value is escaped for the
// place in the markup where it lands; text mode writes values as they are.
//
// A set is filled by Parse / ParseFile from one thread; afterwards Execute
// may run from many threads at once.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/value.hpp"

namespace platform::htmltemplate {

extern const ErrorKind ErrParse;       // the template text is malformed
extern const ErrorKind ErrEscape;      // the markup leaves a value's context ambiguous
extern const ErrorKind ErrExecute;     // executing failed (missing field, function error, …)
extern const ErrorKind ErrNoTemplate;  // no template by the name asked for

using FuncMap = std::map<std::string, Func, std::less<>>;

// Where execution writes. A failed Write stops the execution.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual Status Write(std::string_view bytes) = 0;
    // A sink that gathers everything in one string may name it: execution
    // then appends to it directly instead of handing over pieces.
    virtual std::string* Gathered() { return nullptr; }
};

class StringSink final : public Sink {
  public:
    Status Write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string* Gathered() override { return &out; }
    std::string out;
};

enum class Mode : uint8_t { kHTML, kText };

class Set {
  public:
    explicit Set(std::string name, FuncMap funcs = {}, Mode mode = Mode::kHTML);
    ~Set();
    Set(Set&&) noexcept;
    Set& operator=(Set&&) noexcept;

    [[nodiscard]] const std::string& Name() const;

    // Parses `text`; its top level becomes the template `file_name` and its
    // {{define}}s join the set. A later non-empty definition replaces an
    // earlier one, so a page read last overrides the layout's blocks.
    Status Parse(std::string_view file_name, std::string_view text);
    // Reads and parses a file; its base name names it in errors.
    Status ParseFile(const std::string& path);

    [[nodiscard]] bool Has(std::string_view name) const;

    // Runs the named template with `data`, writing into `sink` as it goes.
    // On error, what was produced before it has been written.
    Status Execute(Sink& sink, std::string_view name, const Value& data) const;
    // The same with functions bound to this one execution (a request's own
    // state, say), found before the set's functions of the same name. The set
    // must have been parsed with a function of each such name.
    Status Execute(Sink& sink, std::string_view name, const Value& data,
                   const FuncMap* bound) const;
    [[nodiscard]] Result<std::string> ExecuteToString(std::string_view name,
                                                      const Value& data) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::htmltemplate
