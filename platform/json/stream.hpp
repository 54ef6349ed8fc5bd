#pragma once
// Writing one JSON document piece by piece, for answers too large to hold
// whole: containers are opened and closed by hand, values go through the
// encoder, and the caller drains the pending text whenever it likes.
//
//   json::StreamWriter out(json::Indent::kTabs);
//   out.Open('{');
//   out.Key("rows");
//   out.Open('[');
//   for (...) { out.Value(row); if (out.Pending().size() > 64 * 1024) send(out.Take()); }
//   out.Close();
//   out.Close();
//   send(out.Take());
//
// The text is exactly what Encode writes for the same document.
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/encode.hpp"

namespace platform::json {

class StreamWriter {
  public:
    explicit StreamWriter(Indent indent = Indent::kCompact) : w_(pending_, indent) {}
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // '{' or '['.
    void Open(char bracket) {
        beforeValue();
        w_.Open(bracket);
        open_.push_back({bracket == '{' ? '}' : ']', true});
    }
    // Closes the innermost open container.
    void Close() {
        const Level level = open_.back();
        open_.pop_back();
        w_.Close(level.closer, level.empty);
    }
    // The next member's key; only inside an object, before each value.
    void Key(std::string_view name) {
        Level& level = open_.back();
        w_.Next(level.empty);
        level.empty = false;
        w_.Key(name);
        keyed_ = true;
    }
    template <class T>
    void Value(const T& value) {
        beforeValue();
        detail::Write(w_, value);
    }

    // The first encoding failure (a NaN), if any.
    [[nodiscard]] const Error& error() const { return w_.error(); }
    // Text written and not yet taken.
    [[nodiscard]] std::string_view Pending() const { return pending_; }
    // Hands over the pending text; the buffer keeps its capacity for the next.
    std::string_view Take() {
        taken_.swap(pending_);
        pending_.clear();
        return taken_;
    }

  private:
    struct Level {
        char closer;
        bool empty;
    };
    // An array member needs its separator; an object member had it from Key.
    void beforeValue() {
        if (keyed_ || open_.empty()) {
            keyed_ = false;
            return;
        }
        Level& level = open_.back();
        w_.Next(level.empty);
        level.empty = false;
    }

    std::string pending_;
    std::string taken_;
    detail::Writer w_;
    std::vector<Level> open_;
    bool keyed_ = false;
};

}  // namespace platform::json
