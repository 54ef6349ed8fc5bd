#pragma once
// Command-line flags: -name value, -name=value, --name, booleans alone or as
// -name=true|false, parsing stops at the first non-flag argument or "--".
// Numbers follow Go's strconv rules (base prefixes 0x, 0o, 0b, 0; digit
// separators "_"), and the usage text is laid out as Go's flag package does.
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::flag {

// What Parse does when an argument is refused or help is asked for.
enum class ErrorHandling {
    ContinueOnError,  // return the error (ErrHelp for -h/-help)
    ExitOnError,      // exit with status 0 after help, 2 after any other error
};

// Returned by Parse for -h or -help when no such flag is defined.
inline constexpr ErrorKind ErrHelp{"flag: help requested"};

class FlagSet {
  public:
    // `name` heads the usage text ("Usage of <name>:"); programs pass argv[0].
    FlagSet(std::string name, ErrorHandling handling);
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // Defining a name twice is a programming fault and throws std::logic_error.
    // The pointer forms store into the caller's variable, setting it to the
    // default now; the others own the variable and return it (stable address).
    void IntVar(int64_t* p, std::string name, int64_t value, std::string usage);
    int64_t* Int(std::string name, int64_t value, std::string usage);
    void Int64Var(int64_t* p, std::string name, int64_t value, std::string usage) {
        IntVar(p, std::move(name), value, std::move(usage));
    }
    int64_t* Int64(std::string name, int64_t value, std::string usage) {
        return Int(std::move(name), value, std::move(usage));
    }
    void Float64Var(double* p, std::string name, double value, std::string usage);
    double* Float64(std::string name, double value, std::string usage);
    void StringVar(std::string* p, std::string name, std::string value, std::string usage);
    std::string* String(std::string name, std::string value, std::string usage);
    void BoolVar(bool* p, std::string name, bool value, std::string usage);
    bool* Bool(std::string name, bool value, std::string usage);
    // Calls `fn` with the value each time the flag appears; an error it
    // returns is reported as an invalid value.
    void Func(std::string name, std::string usage, std::function<Status(std::string_view)> fn);

    // Parses the arguments after the program name. With ContinueOnError the
    // error (already printed with the usage) is returned; with ExitOnError
    // the process exits instead.
    Status Parse(std::vector<std::string> arguments);
    [[nodiscard]] bool Parsed() const { return parsed_; }
    // Arguments left after the flags.
    [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }

    // Where usage and errors go; standard error unless set.
    void SetOutput(std::ostream& out) { output_ = &out; }
    [[nodiscard]] std::ostream& Output() const;
    // Replaces the usage text printed on errors and for help.
    void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
    // One entry per flag, sorted by name.
    void PrintDefaults() const;
    [[nodiscard]] const std::string& Name() const { return name_; }

  private:
    enum class Kind { Bool, Int, Float, String, Func };
    struct Flag {
        Kind kind;
        std::string usage;
        std::string def_value;  // the default as text
        std::function<Status(std::string_view)> set;
    };

    void define(std::string name, Flag flag);
    Status parseOne(size_t& i, bool& done);
    Error failf(std::string message);
    void usage() const;

    std::string name_;
    ErrorHandling handling_;
    std::ostream* output_ = nullptr;
    std::function<void()> usage_;
    std::map<std::string, Flag, std::less<>> formal_;
    std::deque<std::variant<int64_t, double, std::string, bool>> owned_;
    std::vector<std::string> args_;
    bool parsed_ = false;
};

}  // namespace platform::flag
