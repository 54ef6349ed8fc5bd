/*
 * Reads a parsed JSON value straight from its flat token list, where a Value is only a pointer to
 * the token stream plus an index. Lookup, iteration and output step over whole subtrees through
 * each token's `next` index, so no tree is built. Document and DocumentReader both fill a
 * heap-held State with the text and its tokens, the first in one scan, the second piece by piece.
 * Values, and the text views taken from them, stay usable only while that State lives.
 */
#include "platform/json/view.hpp"

#include <charconv>

#include "platform/json/escape.hpp"

namespace platform::json {

using detail::TokenKind;

Value::Kind Value::kind() const {
    // Must come before tok(), which dereferences ts_.
    if (ts_ == nullptr) return Kind::kAbsent;
    switch (tok().kind) {
        case TokenKind::kObject:
            return Kind::kObject;
        case TokenKind::kArray:
            return Kind::kArray;
        case TokenKind::kString:
            return Kind::kString;
        case TokenKind::kNumber:
            return Kind::kNumber;
        case TokenKind::kTrue:
            return Kind::kTrue;
        case TokenKind::kFalse:
            return Kind::kFalse;
        case TokenKind::kNull:
            break;
    }
    return Kind::kNull;
}

std::string_view Value::Text() const {
    if (!IsString() && !IsNumber()) return {};
    return ts_->Text(tok());
}

double Value::Number() const {
    if (!IsNumber()) return 0;
    std::string_view t = Text();
    double d = 0;
    // The tokenizer refuses exponents beyond double's range; what is left
    // out of range is too small to tell from zero.
    if (std::from_chars(t.data(), t.data() + t.size(), d).ec != std::errc()) return 0;
    return d;
}

std::optional<int64_t> Value::Int() const {
    if (!IsNumber()) return std::nullopt;
    std::string_view t = Text();
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole literal has to be consumed: "12" gives 12, but "1.0" and "1e3" stop after the
    // first digit and give nullopt, although their values are whole.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

template <class Match>
Value Value::find(Match match) const {
    if (!IsObject()) return {};
    Value found;
    // Steps from key to key by jumping over each value. For {"a":[1,2],"b":3} the keys are tokens
    // 1 and 5: the array at 2 has next 5, the 3 at token 6 has next 7, which is the object's own
    // next and ends the loop.
    for (uint32_t key = i_ + 1; key < tok().next; key = ts_->tokens[key + 1].next) {
        // No early exit on a match, so a later duplicate overwrites an earlier one; with GetFold,
        // {"ID":1,"id":2} yields 2 for "Id".
        if (match(ts_->Text(ts_->tokens[key]))) found = Value(ts_, key + 1);
    }
    return found;
}

Value Value::Get(std::string_view key) const {
    return find([key](std::string_view k) { return k == key; });
}

Value Value::GetFold(std::string_view key) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return find([&](std::string_view k) {
        if (k.size() != key.size()) return false;
        for (size_t i = 0; i < k.size(); ++i) {
            if (lower(k[i]) != lower(key[i])) return false;
        }
        return true;
    });
}

Value::Iterator& Value::Iterator::operator++() {
    i_ = ts_->tokens[i_].next;
    return *this;
}

Value::Range Value::Items() const {
    // Equal indices make the range empty, so the null stream is never dereferenced.
    if (!IsArray()) return {Iterator(nullptr, 0), Iterator(nullptr, 0)};
    return {Iterator(ts_, i_ + 1), Iterator(ts_, tok().next)};
}

void Value::AppendCompact(std::string& out) const {
    if (ts_ == nullptr) return;
    const detail::Token& t = tok();
    switch (t.kind) {
        case TokenKind::kObject: {
            out.push_back('{');
            for (uint32_t key = i_ + 1; key < t.next; key = ts_->tokens[key + 1].next) {
                if (key != i_ + 1) out.push_back(',');
                AppendQuoted(out, ts_->Text(ts_->tokens[key]));
                out.push_back(':');
                Value(ts_, key + 1).AppendCompact(out);
            }
            out.push_back('}');
            return;
        }
        case TokenKind::kArray: {
            out.push_back('[');
            for (uint32_t item = i_ + 1; item < t.next; item = ts_->tokens[item].next) {
                if (item != i_ + 1) out.push_back(',');
                Value(ts_, item).AppendCompact(out);
            }
            out.push_back(']');
            return;
        }
        case TokenKind::kString:
            AppendQuoted(out, ts_->Text(t));
            return;
        case TokenKind::kNumber:
            // Copied digit for digit, so 1.50 or an integer too wide for int64_t loses nothing.
            out.append(ts_->Text(t));
            return;
        case TokenKind::kTrue:
            out.append("true");
            return;
        case TokenKind::kFalse:
            out.append("false");
            return;
        case TokenKind::kNull:
            out.append("null");
            return;
    }
}

std::string Value::Compact() const {
    std::string out;
    AppendCompact(out);
    return out;
}

Result<Document> Document::Parse(std::string text, size_t max_depth) {
    Document doc;
    doc.state_ = std::make_unique<State>();
    // The text must reach its final place before Scan, because the stream keeps a view of it and
    // moving a short string can change its address.
    doc.state_->text = std::move(text);
    auto end = detail::Scan(doc.state_->text, doc.state_->ts, max_depth);
    if (!end) return end.error();
    doc.state_->end = *end;
    return doc;
}

DocumentReader::DocumentReader(size_t max_depth)
    : state_(std::make_unique<Document::State>()),
      scan_(std::make_unique<detail::PieceScan>(state_->text, state_->ts, max_depth)) {}

DocumentReader::~DocumentReader() = default;

void DocumentReader::Reserve(size_t n) {
    if (state_->text.empty()) state_->text.reserve(n);
}

void DocumentReader::Append(std::string_view piece) { scan_->Append(piece); }

Result<Document> DocumentReader::Finish() {
    auto end = scan_->Finish();
    // The scan holds references into *state_, so it goes before the state is handed to the
    // Document. The reader can't be used after this.
    scan_.reset();
    if (!end) return end.error();
    state_->end = *end;
    Document doc;
    doc.state_ = std::move(state_);
    return doc;
}

}  // namespace platform::json
