#include "cmd/molvan/parliament/answer_reader.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <optional>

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

// The elements of an array; nothing for other kinds.
simdjson::dom::array items(std::optional<element> v) {
    simdjson::dom::array a;
    if (v && !v->get_array().get(a)) return a;
    return {};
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

}  // namespace

struct AnswerReader::Parts {
    int64_t count = 0;
    std::vector<std::string_view> labels;  // the header's, in order
    simdjson::dom::array rows;
    bool has_rows = false;

    // Column positions of `labels`; a later label wins, as in colIndex.
    template <size_t N>
    std::array<size_t, N> positions(const std::array<std::string_view, N>& wanted) const {
        std::array<size_t, N> out;
        out.fill(kMissing);
        for (size_t col = 0; col < labels.size(); ++col) {
            for (size_t i = 0; i < N; ++i) {
                if (labels[col] == wanted[i]) out[i] = col;
            }
        }
        return out;
    }
};

void AnswerReader::Reserve(size_t bytes) { body_.reserve(bytes + simdjson::SIMDJSON_PADDING); }

// The checks of FilterResponseOf; any doubt is left to the platform reader.
bool AnswerReader::parse(Parts& parts) {
    if (body_.capacity() < body_.size() + simdjson::SIMDJSON_PADDING) {
        body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
    }
    // The platform reader's nesting limit, which simdjson counts alike.
    if (parser_.capacity() < body_.size() || parser_.max_depth() != platform::json::kMaxDepth) {
        if (parser_.allocate(body_.size(), platform::json::kMaxDepth)) return false;
    }
    element root;
    if (parser_.parse(body_.data(), body_.size(), false).get(root)) return false;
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
            parts.has_rows = false;
            if (field.value.is_null()) continue;
            if (field.value.get_array().get(parts.rows)) return false;
            for (element row : parts.rows) {
                if (!row.is_null() && row.type() != element_type::ARRAY) return false;
            }
            parts.has_rows = true;
        }
    }
    return true;
}

platform::Result<std::vector<Member>> AnswerReader::Members(std::string_view period) {
    static constexpr std::array<std::string_view, 6> kLabels = {"Attribute", "Name",      "vorname",
                                                                "nachname",  "Wahlkreis", "Bio"};
    auto fast = [&]() -> std::optional<std::vector<Member>> {
        Parts parts;
        if (!parse(parts)) return std::nullopt;
        std::vector<Member> out;
        if (!parts.has_rows) return out;
        const auto pos = parts.positions(kLabels);
        Cells row;
        for (element r : parts.rows) {
            row.cells.clear();
            if (!r.is_null()) {
                for (element cell : simdjson::dom::array(r)) row.cells.push_back(cell);
            }
            auto attrs = row.at(pos[0]);
            if (!attrs || attrs->type() != element_type::OBJECT) continue;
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
            if (!isTrue(active)) continue;
            bool in_period = false;
            for (element gp : items(periods)) in_period |= isText(gp, period);
            if (!in_period) continue;
            std::string_view faction, fraction;
            for (element m : items(mandates)) {
                if (m.type() != element_type::OBJECT) continue;
                if (!isText(member(m, "gp_code"), period) ||
                    !isText(member(m, "mand_code"), "NR")) {
                    continue;
                }
                if (auto v = member(m, "wahlpartei_code"); v && v->is_string()) {
                    faction = std::string_view(*v);
                }
                if (auto v = member(m, "fraktion"); v && v->is_string()) {
                    fraction = std::string_view(*v);
                }
                break;
            }
            if (fraction.empty()) continue;
            Member& mp = out.emplace_back();
            if (!row.text(pos[1], mp.Name) || !row.text(pos[2], mp.FirstName) ||
                !row.text(pos[3], mp.LastName) || !row.text(pos[4], mp.Constituency) ||
                !row.text(pos[5], mp.Path)) {
                return std::nullopt;
            }
            mp.Faction = faction;
            mp.FractionName = fraction;
        }
        return out;
    };
    if (auto members = fast()) return std::move(*members);
    auto answer = ReadFilterResponse(std::string(body_));
    if (!answer) return answer.error();
    return MembersOf(*answer, period);
}

platform::Result<Documents> AnswerReader::Docs() {
    static constexpr std::array<std::string_view, 11> kLabels = {
        "Datum", "Betreff", "Nummer",          "GP_CODE", "Art", "THEMEN", "Abstimmung 3. Lesung",
        "Dafür", "Dagegen", "Abstimmungstext", "HIS_URL"};
    auto fast = [&]() -> std::optional<Documents> {
        Parts parts;
        if (!parse(parts)) return std::nullopt;
        Documents out;
        out.Count = parts.count;
        if (!parts.has_rows) return out;
        const auto pos = parts.positions(kLabels);
        out.Docs.reserve(parts.rows.size());
        Cells row;
        for (element r : parts.rows) {
            row.cells.clear();
            if (!r.is_null()) {
                for (element cell : simdjson::dom::array(r)) row.cells.push_back(cell);
            }
            Document& d = out.Docs.emplace_back();
            std::string* fields[] = {&d.Date,         &d.Title,    &d.Number,     &d.GPCode,
                                     &d.Type,         &d.Topics,   &d.VoteResult, &d.VotesFor,
                                     &d.VotesAgainst, &d.VoteText, &d.Path};
            for (size_t i = 0; i < kLabels.size(); ++i) {
                if (!row.text(pos[i], *fields[i])) return std::nullopt;
            }
            constexpr std::string_view kPrefix = "/gegenstand/";
            d.RouteID = d.Path.starts_with(kPrefix) ? d.Path.substr(kPrefix.size()) : d.Path;
        }
        return out;
    };
    if (auto docs = fast()) return std::move(*docs);
    auto answer = ReadFilterResponse(std::string(body_));
    if (!answer) return answer.error();
    return DocumentsOf(*answer);
}

namespace {

std::mutex kept_mu;  // held for a push or a pop
std::vector<std::unique_ptr<AnswerReader>> kept;

}  // namespace

std::unique_ptr<AnswerReader> AnswerReader::Take() {
    {
        std::lock_guard lock(kept_mu);
        if (!kept.empty()) {
            auto reader = std::move(kept.back());
            kept.pop_back();
            return reader;
        }
    }
    return std::make_unique<AnswerReader>();
}

void AnswerReader::Give(std::unique_ptr<AnswerReader> reader) {
    reader->body_.clear();
    std::lock_guard lock(kept_mu);
    if (kept.size() < kKept) kept.push_back(std::move(reader));
}

}  // namespace parliament
