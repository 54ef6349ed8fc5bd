#include "cmd/molvan/parliament/answer_reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "platform/base/blocking.hpp"
#include "platform/json/escape.hpp"
#include "platform/json/tokens.hpp"

namespace parliament {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr size_t kMissing = static_cast<size_t>(-1);

bool sameFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An object's member of that name, the last one when repeated (as the
// platform reader's Get); absent stays nullopt.
std::optional<element> member(element object, std::string_view key) {
    std::optional<element> found;
    simdjson::dom::object o;
    if (object.get_object().get(o)) return found;
    for (auto field : o) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// Calls `f` on the elements of an array, while it returns true; nothing for
// other kinds (a default dom::array has no document, and walking it faults).
template <class F>
void eachItem(std::optional<element> v, F&& f) {
    simdjson::dom::array a;
    if (!v || v->get_array().get(a)) return;
    for (element item : a) {
        if (!f(item)) return;
    }
}

bool isText(std::optional<element> v, std::string_view text) {
    std::string_view s;
    return v && !v->get_string().get(s) && s == text;
}

bool isTrue(std::optional<element> v) {
    bool b = false;
    return v && !v->get_bool().get(b) && b;
}

// strAny: the text of a cell. False where the platform reader could show
// other text: a number's text is known only to it, except for whole
// numbers other than zero ("-0" and "0" read alike here).
bool appendText(element v, std::string& out);

bool appendNumber(element v, std::string& out) {
    double d = 0;
    if (v.type() == element_type::INT64) {
        int64_t n = 0;
        if (v.get_int64().get(n) || n == 0) return false;
        d = static_cast<double>(n);
    } else if (v.type() == element_type::UINT64) {
        uint64_t n = 0;
        if (v.get_uint64().get(n)) return false;
        d = static_cast<double>(n);
    } else {
        return false;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
    return true;
}

// Compact JSON of a list or an object, as Value::AppendCompact writes it;
// false where it holds a number.
bool appendCompact(element v, std::string& out) {
    switch (v.type()) {
        case element_type::ARRAY: {
            out.push_back('[');
            bool first = true;
            for (element item : simdjson::dom::array(v)) {
                if (!first) out.push_back(',');
                first = false;
                if (!appendCompact(item, out)) return false;
            }
            out.push_back(']');
            return true;
        }
        case element_type::OBJECT: {
            out.push_back('{');
            bool first = true;
            for (auto field : simdjson::dom::object(v)) {
                if (!first) out.push_back(',');
                first = false;
                platform::json::AppendQuoted(out, field.key);
                out.push_back(':');
                if (!appendCompact(field.value, out)) return false;
            }
            out.push_back('}');
            return true;
        }
        case element_type::STRING:
            platform::json::AppendQuoted(out, std::string_view(v));
            return true;
        case element_type::BOOL:
            out.append(bool(v) ? "true" : "false");
            return true;
        case element_type::NULL_VALUE:
            out.append("null");
            return true;
        default:
            return false;  // a number: its text as written is not kept
    }
}

bool appendText(element v, std::string& out) {
    switch (v.type()) {
        case element_type::NULL_VALUE:
            return true;
        case element_type::STRING:
            out.append(std::string_view(v));
            return true;
        case element_type::BOOL:
            out.append(bool(v) ? "true" : "false");
            return true;
        case element_type::ARRAY:
        case element_type::OBJECT:
            return appendCompact(v, out);
        default:
            return appendNumber(v, out);
    }
}

// A row's cells, gathered once so that each column costs one index.
struct Cells {
    std::vector<element> cells;
    [[nodiscard]] std::optional<element> at(size_t pos) const {
        if (pos >= cells.size()) return std::nullopt;
        return cells[pos];
    }
    // The cell's text into `out`; false when the platform reader must tell.
    bool text(size_t pos, std::string& out) const {
        out.clear();
        auto v = at(pos);
        return !v || appendText(*v, out);
    }
};

std::mutex kept_mu;  // held for a push or a pop
std::vector<std::unique_ptr<AnswerReader>> kept;

}  // namespace

namespace {

// The root object's parts, as FilterResponseOf reads them.
struct Root {
    int64_t count = 0;
    std::vector<std::string_view> labels;  // the header's, in order
    simdjson::dom::array rows;
    bool has_rows = false;
    int rows_keys = 0;  // how often a rows' list was named

    // Column positions of `wanted`; a later label wins, as in colIndex.
    [[nodiscard]] std::vector<size_t> positions(std::span<const std::string_view> wanted) const {
        std::vector<size_t> out(wanted.size(), kMissing);
        for (size_t col = 0; col < labels.size(); ++col) {
            for (size_t i = 0; i < wanted.size(); ++i) {
                if (labels[col] == wanted[i]) out[i] = col;
            }
        }
        return out;
    }
};

constexpr std::array<std::string_view, 6> kMemberLabels = {"Attribute", "Name",      "vorname",
                                                           "nachname",  "Wahlkreis", "Bio"};
constexpr std::array<std::string_view, 11> kDocumentLabels = {
    "Datum", "Betreff", "Nummer",          "GP_CODE", "Art", "THEMEN", "Abstimmung 3. Lesung",
    "Dafür", "Dagegen", "Abstimmungstext", "HIS_URL"};

std::span<const std::string_view> labelsOf(AnswerReader::Kind kind) {
    if (kind == AnswerReader::Kind::kMembers) return kMemberLabels;
    return kDocumentLabels;
}

// A parser and room for the text it reads, kept between parts: fresh ones
// cost page faults as much as the parse.
struct Scratch {
    simdjson::dom::parser parser;
    std::string text;

    // Parses `text` (padded here), nested at most `depth` levels.
    simdjson::simdjson_result<element> parse(size_t depth) {
        text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        if (parser.capacity() < text.size() || parser.max_depth() != depth) {
            // Parts differ in size by a row or so: grown by doubling, not each time.
            if (auto e = parser.allocate(std::bit_ceil(std::max(text.size(), size_t{64})), depth)) {
                return e;
            }
        }
        return parser.parse(text.data(), text.size(), false);
    }
};

std::mutex scratch_mu;  // held for a push or a pop
std::vector<std::unique_ptr<Scratch>> kept_scratch;

std::unique_ptr<Scratch> takeScratch() {
    {
        std::lock_guard lock(scratch_mu);
        if (!kept_scratch.empty()) {
            auto s = std::move(kept_scratch.back());
            kept_scratch.pop_back();
            return s;
        }
    }
    return std::make_unique<Scratch>();
}

// Keeps a few, and none that grew for a whole answer.
void giveScratch(std::unique_ptr<Scratch> s) {
    constexpr size_t kKeptScratch = 8;
    if (s->parser.capacity() > 4 * AnswerReader::kPartBytes) return;  // one answer read whole
    s->text.clear();
    std::lock_guard lock(scratch_mu);
    if (kept_scratch.size() < kKeptScratch) kept_scratch.push_back(std::move(s));
}

// The checks of FilterResponseOf on a parsed root; false for any doubt.
bool rootParts(element root, Root& parts);

// One member's record from a row; false when the platform reader must tell.
bool readMember(element r, const std::vector<size_t>& pos, std::string_view period,
                std::vector<Member>& out) {
    Cells row;
    if (!r.is_null()) {
        for (element cell : simdjson::dom::array(r)) row.cells.push_back(cell);
    }
    auto attrs = row.at(pos[0]);
    if (!attrs || attrs->type() != element_type::OBJECT) return true;
    // One walk over the attributes, the last of a repeated name kept.
    std::optional<element> active, periods, mandates;
    for (auto field : simdjson::dom::object(*attrs)) {
        if (field.key == "aktiv") {
            active = field.value;
        } else if (field.key == "gp_code") {
            periods = field.value;
        } else if (field.key == "mandate_detail") {
            mandates = field.value;
        }
    }
    if (!isTrue(active)) return true;
    bool in_period = false;
    eachItem(periods, [&](element gp) { return !(in_period = isText(gp, period)); });
    if (!in_period) return true;
    std::string_view faction, fraction;
    eachItem(mandates, [&](element m) {
        if (m.type() != element_type::OBJECT || !isText(member(m, "gp_code"), period) ||
            !isText(member(m, "mand_code"), "NR")) {
            return true;
        }
        if (auto v = member(m, "wahlpartei_code"); v && v->is_string()) {
            faction = std::string_view(*v);
        }
        if (auto v = member(m, "fraktion"); v && v->is_string()) {
            fraction = std::string_view(*v);
        }
        return false;  // the first mandate of the period
    });
    if (fraction.empty()) return true;
    Member& mp = out.emplace_back();
    if (!row.text(pos[1], mp.Name) || !row.text(pos[2], mp.FirstName) ||
        !row.text(pos[3], mp.LastName) || !row.text(pos[4], mp.Constituency) ||
        !row.text(pos[5], mp.Path)) {
        return false;
    }
    mp.Faction = faction;
    mp.FractionName = fraction;
    return true;
}

// One document's record from a row; false when the platform reader must tell.
bool readDocument(element r, const std::vector<size_t>& pos, std::vector<Document>& out) {
    Cells row;
    if (!r.is_null()) {
        for (element cell : simdjson::dom::array(r)) row.cells.push_back(cell);
    }
    Document& d = out.emplace_back();
    std::string* fields[] = {&d.Date,         &d.Title,    &d.Number,     &d.GPCode,
                             &d.Type,         &d.Topics,   &d.VoteResult, &d.VotesFor,
                             &d.VotesAgainst, &d.VoteText, &d.Path};
    for (size_t i = 0; i < kDocumentLabels.size(); ++i) {
        if (!row.text(pos[i], *fields[i])) return false;
    }
    constexpr std::string_view kPrefix = "/gegenstand/";
    d.RouteID = d.Path.starts_with(kPrefix) ? d.Path.substr(kPrefix.size()) : d.Path;
    return true;
}

bool rootParts(element root, Root& parts) {
    if (root.is_null()) return true;
    simdjson::dom::object object;
    if (root.get_object().get(object)) return false;
    for (auto field : object) {
        if (sameFold(field.key, "pages") || sameFold(field.key, "count")) {
            int64_t n = 0;
            const element_type kind = field.value.type();
            if (kind != element_type::NULL_VALUE &&
                (kind != element_type::INT64 || field.value.get_int64().get(n))) {
                return false;
            }
            if (sameFold(field.key, "count")) parts.count = n;
        } else if (sameFold(field.key, "header")) {
            parts.labels.clear();
            if (field.value.is_null()) continue;
            simdjson::dom::array header;
            if (field.value.get_array().get(header)) return false;
            for (element col : header) {
                std::string_view& label = parts.labels.emplace_back();
                if (col.is_null()) continue;
                simdjson::dom::object c;
                if (col.get_object().get(c)) return false;
                for (auto attr : c) {
                    const element_type kind = attr.value.type();
                    if (sameFold(attr.key, "label")) {
                        if (kind == element_type::STRING) {
                            label = std::string_view(attr.value);
                        } else if (kind == element_type::NULL_VALUE) {
                            label = {};
                        } else {
                            return false;
                        }
                    } else if (sameFold(attr.key, "hidden") && kind != element_type::BOOL &&
                               kind != element_type::NULL_VALUE) {
                        return false;
                    }
                }
            }
        } else if (sameFold(field.key, "rows")) {
            ++parts.rows_keys;
            parts.has_rows = false;
            if (field.value.is_null()) continue;
            if (field.value.get_array().get(parts.rows)) return false;
            parts.has_rows = true;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<AnswerReader> AnswerReader::Take(Kind kind, std::string_view period,
                                                 size_t part_bytes) {
    std::unique_ptr<AnswerReader> reader;
    {
        std::lock_guard lock(kept_mu);
        if (!kept.empty()) {
            reader = std::move(kept.back());
            kept.pop_back();
        }
    }
    if (!reader) reader = std::make_unique<AnswerReader>();
    reader->reset(kind, period, part_bytes);
    return reader;
}

void AnswerReader::Give(std::unique_ptr<AnswerReader> reader) {
    reader->AwaitParts();
    reader->reset(Kind::kMembers, {}, kPartBytes);
    std::lock_guard lock(kept_mu);
    if (kept.size() < kKept) kept.push_back(std::move(reader));
}

AnswerReader::~AnswerReader() { AwaitParts(); }

void AnswerReader::reset(Kind kind, std::string_view period, size_t part_bytes) {
    kind_ = kind;
    period_ = period;
    part_bytes_ = std::max<size_t>(part_bytes, 1);
    body_.clear();
    retired_.clear();
    searched_ = list_ = next_ = scanned_ = 0;
    streaming_ = true;
    cols_.clear();
    parts_.clear();
}

void AnswerReader::Reserve(size_t bytes) {
    if (parts_.empty()) body_.reserve(bytes + simdjson::SIMDJSON_PADDING);
}

void AnswerReader::Append(std::string_view piece) {
    if (body_.size() + piece.size() + simdjson::SIMDJSON_PADDING > body_.capacity() &&
        !parts_.empty()) {
        // Parts still read the old buffer: it stays until the answer is read.
        std::string grown;
        grown.reserve(2 * (body_.size() + piece.size()) + simdjson::SIMDJSON_PADDING);
        grown.append(body_);
        retired_.push_back(std::move(body_));
        body_ = std::move(grown);
    }
    body_.append(piece);
    if (!streaming_) return;
    if (list_ == 0) findRows();
    if (list_ != 0) cutPart();
}

// The rows' list opens after the header, in the service's order of keys:
// `"rows":[`. Whether that is the root's list shows when the text before it
// with an empty list reads as the root object.
void AnswerReader::findRows() {
    constexpr std::string_view kRows = "\"rows\":[";
    constexpr size_t kMaxHead = 1 << 20;  // beyond this the answer is read whole
    const size_t from = searched_ >= kRows.size() ? searched_ - kRows.size() + 1 : 0;
    const size_t at = std::string_view(body_).find(kRows, from);
    searched_ = body_.size();
    if (at == std::string_view::npos) {
        if (searched_ > kMaxHead) streaming_ = false;
        return;
    }
    const size_t list = at + kRows.size() - 1;
    auto scratch = takeScratch();
    scratch->text.assign(body_, 0, list);
    scratch->text.append("[]}");
    element root;
    Root parts;
    if (scratch->parse(platform::json::kMaxDepth).get(root) || !rootParts(root, parts) ||
        parts.rows_keys != 1 || !parts.has_rows) {
        streaming_ = false;
    } else {
        cols_ = parts.positions(labelsOf(kind_));
        list_ = list;
        next_ = scanned_ = list + 1;
    }
    giveScratch(std::move(scratch));
}

// Starts a part once a part's worth of rows has arrived: up to the last
// `],[` seen, a row's end if the part reads as a list of rows (else the rows
// from that part on are read after the last byte).
void AnswerReader::cutPart() {
    if (body_.size() - next_ < part_bytes_) return;
    const std::string_view body(body_);
    const size_t from = std::max(next_, scanned_);
    size_t end = std::string_view::npos;
    for (size_t i = body.size(); i-- > from + 2;) {
        if (body[i] == '[' && body[i - 1] == ',' && body[i - 2] == ']') {
            end = i - 1;
            break;
        }
    }
    scanned_ = body.size() >= 2 ? body.size() - 2 : 0;
    if (end == std::string_view::npos || end <= next_) return;
    Part& part = parts_.emplace_back(Part{this, body.substr(next_, end - next_), next_});
    next_ = end + 1;
    scanned_ = next_;
    {
        std::lock_guard lock(mu_);
        ++running_;
    }
    if (!platform::StartBlocking(&AnswerReader::runPart, &part)) runPart(&part);
}

void AnswerReader::runPart(void* p) {
    auto& part = *static_cast<Part*>(p);
    AnswerReader& self = *part.owner;
    self.readPart(part);
    platform::Parking* waiter = nullptr;
    {
        std::lock_guard lock(self.mu_);
        if (--self.running_ == 0) waiter = std::exchange(self.waiter_, nullptr);
    }
    // The reader may be gone once running_ is seen at zero.
    if (waiter != nullptr) waiter->Wake();
}

void AnswerReader::readPart(Part& part) const {
    auto scratch = takeScratch();
    scratch->text.clear();
    scratch->text.reserve(part.text.size() + 2);
    scratch->text.push_back('[');
    scratch->text.append(part.text);
    scratch->text.push_back(']');
    // Inside the root and its rows' list: the list around them is one level.
    element root;
    simdjson::dom::array rows;
    part.ok = !scratch->parse(platform::json::kMaxDepth - 1).get(root) &&
              !root.get_array().get(rows) && readRows(rows, part);
    giveScratch(std::move(scratch));
}

bool AnswerReader::readRows(simdjson::dom::array rows, Part& into) const {
    for (element r : rows) {
        if (!r.is_null() && r.type() != element_type::ARRAY) return false;
        if (kind_ == Kind::kMembers ? !readMember(r, cols_, period_, into.members)
                                    : !readDocument(r, cols_, into.docs)) {
            return false;
        }
    }
    return true;
}

void AnswerReader::AwaitParts() {
    {
        std::lock_guard lock(mu_);
        if (running_ == 0) return;
    }
    auto parking = platform::NewParking();
    {
        std::lock_guard lock(mu_);
        if (running_ == 0) return;
        waiter_ = parking.get();
    }
    if (parking) {
        parking->AwaitWake();
        std::lock_guard lock(mu_);  // the parts' records, seen from here
        return;
    }
    for (;;) {  // nowhere to park: look now and then
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard lock(mu_);
        if (running_ == 0) return;
    }
}

// The parts read well in a row from the start, then the rest of the body
// after the text before the list: together the whole answer, read once.
bool AnswerReader::finish(Part& out) {
    size_t tail = list_ + 1;
    size_t read = 0;
    for (const Part& p : parts_) {
        if (!p.ok) break;
        tail = p.begin + p.text.size() + 1;  // after the comma
        ++read;
    }
    auto scratch = takeScratch();
    element root;
    Root parts;
    bool ok = false;
    if (read == 0) {
        std::swap(scratch->text, body_);  // the whole answer: read in place
        ok = !scratch->parse(platform::json::kMaxDepth).get(root) && rootParts(root, parts);
    } else {
        scratch->text.assign(body_, 0, list_ + 1);
        scratch->text.append(body_, tail);
        // Nothing after the list may change the header or name other rows.
        ok = !scratch->parse(platform::json::kMaxDepth).get(root) && rootParts(root, parts) &&
             parts.rows_keys == 1 && parts.has_rows && parts.positions(labelsOf(kind_)) == cols_;
    }
    if (ok && read == 0) cols_ = parts.positions(labelsOf(kind_));
    out.members.clear();
    out.docs.clear();
    for (size_t i = 0; ok && i < read; ++i) {
        Part& p = parts_[i];
        std::move(p.members.begin(), p.members.end(), std::back_inserter(out.members));
        std::move(p.docs.begin(), p.docs.end(), std::back_inserter(out.docs));
    }
    if (ok && parts.has_rows) ok = readRows(parts.rows, out);
    out.ok = ok;
    if (read == 0) std::swap(scratch->text, body_);
    if (ok) count_ = parts.count;
    giveScratch(std::move(scratch));
    return ok;
}

platform::Result<std::vector<Member>> AnswerReader::Members() {
    Part out{this, {}, 0};
    if (finish(out)) return std::move(out.members);
    auto answer = ReadFilterResponse(std::string(body_));
    if (!answer) return answer.error();
    return MembersOf(*answer, period_);
}

platform::Result<Documents> AnswerReader::Docs() {
    Part out{this, {}, 0};
    if (finish(out)) return Documents{std::move(out.docs), count_};
    auto answer = ReadFilterResponse(std::string(body_));
    if (!answer) return answer.error();
    return DocumentsOf(*answer);
}

}  // namespace parliament
