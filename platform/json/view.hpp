#pragma once
// Walking a JSON value without building a tree. The value is checked and
// tokenised once; strings without escapes stay where they are in the input,
// so a large answer is read without copying its texts.
//
//   auto doc = json::Document::Parse(std::move(body));
//   if (!doc) ... doc.error() ...
//   for (json::Value row : doc->Root().Get("rows").Items()) ...
//
// Invalid UTF-8 inside strings reads as U+FFFD, as in Decode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/json/tokens.hpp"

namespace platform::json {

class Value {
  public:
    enum class Kind : uint8_t { kAbsent, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

    Value() = default;  // absent

    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool IsAbsent() const { return ts_ == nullptr; }
    [[nodiscard]] bool IsNull() const { return kind() == Kind::kNull; }
    [[nodiscard]] bool IsObject() const { return kind() == Kind::kObject; }
    [[nodiscard]] bool IsArray() const { return kind() == Kind::kArray; }
    [[nodiscard]] bool IsString() const { return kind() == Kind::kString; }
    [[nodiscard]] bool IsNumber() const { return kind() == Kind::kNumber; }
    [[nodiscard]] bool IsTrue() const { return kind() == Kind::kTrue; }
    [[nodiscard]] bool IsBool() const { return IsTrue() || kind() == Kind::kFalse; }

    // The text of a string or the literal of a number; empty for other kinds.
    [[nodiscard]] std::string_view Text() const;
    // A number as double (0 for other kinds); Int only for whole numbers in range.
    [[nodiscard]] double Number() const;
    [[nodiscard]] std::optional<int64_t> Int() const;

    // An object's member of that name (the last one when repeated); absent
    // for other kinds and unknown names. GetFold ignores ASCII letter case.
    [[nodiscard]] Value Get(std::string_view key) const;
    [[nodiscard]] Value GetFold(std::string_view key) const;

    // The elements of an array; empty for other kinds.
    class Iterator {
      public:
        Value operator*() const { return {ts_, i_}; }
        Iterator& operator++();
        bool operator!=(const Iterator& o) const { return i_ != o.i_; }

      private:
        friend class Value;
        Iterator(const detail::TokenStream* ts, uint32_t i) : ts_(ts), i_(i) {}
        const detail::TokenStream* ts_;
        uint32_t i_;
    };
    struct Range {
        Iterator b, e;
        [[nodiscard]] Iterator begin() const { return b; }
        [[nodiscard]] Iterator end() const { return e; }
    };
    [[nodiscard]] Range Items() const;

    // Compact JSON text of the value (strings re-escaped); empty when absent.
    [[nodiscard]] std::string Compact() const;
    void AppendCompact(std::string& out) const;

  private:
    friend class Document;
    Value(const detail::TokenStream* ts, uint32_t i) : ts_(ts), i_(i) {}
    [[nodiscard]] const detail::Token& tok() const { return ts_->tokens[i_]; }
    template <class Match>
    Value find(Match match) const;

    const detail::TokenStream* ts_ = nullptr;
    uint32_t i_ = 0;
};

// One parsed value with the text it came from. Movable; Values point into it.
class Document {
  public:
    // Reads the first JSON value of `text`; whatever follows it is ignored.
    // Fails with the errors of Decode (ErrSyntax, ErrUnexpectedEnd, ErrEmpty),
    // also for nesting deeper than `max_depth`.
    static Result<Document> Parse(std::string text, size_t max_depth = kMaxDepth);

    [[nodiscard]] Value Root() const { return {&state_->ts, 0}; }
    // The text as given, before parsing.
    [[nodiscard]] std::string_view Input() const { return state_->text; }
    // The offset just past the value (trailing white space not included).
    [[nodiscard]] size_t End() const { return state_->end; }

  private:
    friend class DocumentReader;
    struct State {
        std::string text;
        detail::TokenStream ts;
        size_t end = 0;
    };
    std::unique_ptr<State> state_;  // stable address for the Values
};

// Builds a Document from text that arrives in pieces (a network answer),
// tokenising each piece as it comes instead of all at the end.
class DocumentReader {
  public:
    explicit DocumentReader(size_t max_depth = kMaxDepth);
    ~DocumentReader();
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    // Room for `n` bytes of text (a hint, such as a Content-Length).
    void Reserve(size_t n);
    void Append(std::string_view piece);
    // The text so far.
    [[nodiscard]] std::string_view Text() const { return state_->text; }
    // What Document::Parse of the whole text gives. Call once.
    Result<Document> Finish();

  private:
    std::unique_ptr<Document::State> state_;
    std::unique_ptr<detail::PieceScan> scan_;
};

}  // namespace platform::json
