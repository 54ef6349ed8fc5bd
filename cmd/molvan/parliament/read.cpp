// Reading the service's answers into the client's records.
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "cmd/molvan/parliament/parliament.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"

namespace parliament {

using platform::Error;
using platform::Result;
using platform::json::Value;

// `n` counts bytes, and the dots are added on top: 5,000 bytes with a limit of 200 give 203.
std::string truncate(std::string_view text, size_t n) {
    if (text.size() <= n) return std::string(text);
    std::string out(text.substr(0, n));
    out += "...";
    return out;
}

// Maps a label to its position in the header, which is also the position of the cell in each row.
ColumnIndex colIndex(const std::vector<ColMeta>& header) {
    ColumnIndex cols;
    for (size_t i = 0; i < header.size(); ++i) cols[header[i].Label] = i;  // a later label wins
    return cols;
}

// Gives an absent Value both for an unknown label and for a row that ends before the column, so
// callers need no check of their own. Each call walks the row from its start, which is why the
// list readers below use gather and cellAt instead.
Value anyCol(Value row, const ColumnIndex& cols, std::string_view label) {
    auto at = cols.find(label);
    if (at == cols.end()) return {};
    size_t i = 0;
    for (Value cell : row.Items()) {
        if (i++ == at->second) return cell;
    }
    return {};
}

// Gives a text for any kind of value and never fails. Absent and null both become empty text, so
// the caller can't tell them from an empty string.
std::string strAny(Value v) {
    switch (v.kind()) {
        case Value::Kind::kAbsent:
        case Value::Kind::kNull:
            return {};
        case Value::Kind::kString:
            return std::string(v.Text());
        case Value::Kind::kNumber: {
            // to_chars writes the shortest form that reads back as the same number, at most 24
            // characters for a double, so the buffer can't run out. It adds no terminating zero,
            // hence the length from r.ptr.
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v.Number());
            return std::string(buf, r.ptr);
        }
        case Value::Kind::kTrue:
            return "true";
        case Value::Kind::kFalse:
            return "false";
        case Value::Kind::kObject:
        case Value::Kind::kArray:
            break;
    }
    return v.Compact();
}

std::string strCol(Value row, const ColumnIndex& cols, std::string_view label) {
    return strAny(anyCol(row, cols, label));
}

// Strict on purpose of the filter and the vote count: a missing value, the text "true" and the
// number 1 are all false.
bool boolAny(Value v) { return v.IsTrue(); }

namespace {

Error notJSON(std::string_view body) {
    return Error("unexpected response (not JSON): " + truncate(body, 200));
}

// An integer field of the answer: whole and in range, or null.
bool readInt(Value v, int64_t& out) {
    // A missing or null field leaves `out` at the value it had. Only a value that is present and
    // wrong, such as 1.5, rejects the answer.
    if (v.IsAbsent() || v.IsNull()) return true;
    auto n = v.Int();
    if (!n) return false;
    out = *n;
    return true;
}

bool readHeader(Value v, std::vector<ColMeta>& out) {
    if (v.IsAbsent() || v.IsNull()) return true;
    if (!v.IsArray()) return false;
    for (Value item : v.Items()) {
        // The entry is added before the item is looked at, so a null item still takes up a
        // position. Skipping it would shift the later labels against the cells of the rows.
        ColMeta& col = out.emplace_back();
        if (item.IsNull()) continue;
        if (!item.IsObject()) return false;
        // GetFold ignores the letter case of the key, so "LABEL" is found as well.
        Value label = item.GetFold("label");
        Value hidden = item.GetFold("hidden");
        if (label.IsString()) {
            col.Label = std::string(label.Text());
        } else if (!label.IsAbsent() && !label.IsNull()) {
            return false;
        }
        if (hidden.IsBool()) {
            col.Hidden = hidden.IsTrue();
        } else if (!hidden.IsAbsent() && !hidden.IsNull()) {
            return false;
        }
    }
    return true;
}

// Checks only that each row is a list or null. The cells may be of any kind and are turned into
// text later.
bool readRows(Value v, std::vector<Value>& out) {
    if (v.IsAbsent() || v.IsNull()) return true;
    if (!v.IsArray()) return false;
    for (Value row : v.Items()) {
        if (row.IsNull()) {
            // An absent Value stands for a null row, so the number of rows stays the same. It has
            // no cells, and DocumentsOf makes a document with empty fields from it.
            out.emplace_back();
        } else if (row.IsArray()) {
            out.push_back(row);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<FilterResponse> ReadFilterResponse(std::string body) {
    // Taken before the body is moved into the parser. It is one byte longer than the 200 that are
    // quoted, so that truncate still sees there was more and adds the dots.
    std::string head = body.substr(0, 201);  // enough for the error text
    return FilterResponseOf(platform::json::Document::Parse(std::move(body)), head);
}

// Takes a parsed document, or the parser's error, together with the start of the body. `head` is
// needed because after a failed parse there is no document left to quote from.
Result<FilterResponse> FilterResponseOf(Result<platform::json::Document> doc,
                                        std::string_view head) {
    // The parser stops at the end of the first value, so what follows has to be checked here. Only
    // white space may come after it.
    if (!doc || !platform::json::OnlyWhitespace(doc->Input().substr(doc->End()))) {
        return notJSON(head);
    }
    FilterResponse fr;
    // The document is moved into the response first and the root taken from there, because the
    // rows are Values read from it and must travel with it.
    fr.Doc = std::move(*doc);
    Value root = fr.Doc.Root();
    // A bare null counts as an empty answer, with the counts at their defaults and no rows.
    if (root.IsNull()) return fr;
    if (!root.IsObject() || !readInt(root.GetFold("pages"), fr.Pages) ||
        !readInt(root.GetFold("count"), fr.Count) ||
        !readHeader(root.GetFold("header"), fr.Header) ||
        !readRows(root.GetFold("rows"), fr.Rows)) {
        return notJSON(fr.Doc.Input());
    }
    return fr;
}

namespace {

// The largest size_t is never below the size of a row, so the bounds check in cellAt also covers a
// column the header lacks.
constexpr size_t kMissing = static_cast<size_t>(-1);

// Column positions of `labels`, looked up once per answer; cells of a row
// gathered once, so that each column costs one index.
template <size_t N>
std::array<size_t, N> positions(const ColumnIndex& cols,
                                const std::array<std::string_view, N>& labels) {
    // Position i belongs to label i, so callers address a column by its index in their own list of
    // labels.
    std::array<size_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        auto at = cols.find(labels[i]);
        out[i] = at == cols.end() ? kMissing : at->second;
    }
    return out;
}

// Clears the vector but lets it keep its memory, so one vector serves all rows of an answer.
void gather(Value row, std::vector<Value>& cells) {
    cells.clear();
    for (Value cell : row.Items()) cells.push_back(cell);
}

Value cellAt(const std::vector<Value>& cells, size_t pos) {
    return pos < cells.size() ? cells[pos] : Value();
}

}  // namespace

Documents DocumentsOf(const FilterResponse& answer) {
    // The numbers passed to `col` below are indexes into this list. Inserting or moving a label
    // means changing those numbers too.
    static constexpr std::array<std::string_view, 11> kLabels = {
        "Datum", "Betreff", "Nummer",          "GP_CODE", "Art", "THEMEN", "Abstimmung 3. Lesung",
        "Dafür", "Dagegen", "Abstimmungstext", "HIS_URL"};
    const auto pos = positions(colIndex(answer.Header), kLabels);
    Documents out;
    out.Count = answer.Count;
    out.Docs.reserve(answer.Rows.size());
    std::vector<Value> cells;
    for (Value row : answer.Rows) {
        gather(row, cells);
        auto col = [&](size_t i) { return strAny(cellAt(cells, pos[i])); };
        Document& d = out.Docs.emplace_back();
        d.Date = col(0);
        d.Title = col(1);
        d.Number = col(2);
        d.GPCode = col(3);
        d.Type = col(4);
        d.Topics = col(5);
        d.VoteResult = col(6);
        d.VotesFor = col(7);
        d.VotesAgainst = col(8);
        d.VoteText = col(9);
        d.Path = col(10);
        constexpr std::string_view kPrefix = "/gegenstand/";
        // "/gegenstand/XXVIII/I/251" becomes "XXVIII/I/251". A path without the prefix is used
        // unchanged.
        d.RouteID = d.Path.starts_with(kPrefix) ? d.Path.substr(kPrefix.size()) : d.Path;
    }
    return out;
}

// Keeps a row only if it is active, lists the period and has an NR mandate in that period with a
// group name. Any other row is skipped silently and is no error.
std::vector<Member> MembersOf(const FilterResponse& answer, std::string_view period) {
    static constexpr std::array<std::string_view, 6> kLabels = {"Attribute", "Name",      "vorname",
                                                                "nachname",  "Wahlkreis", "Bio"};
    const auto pos = positions(colIndex(answer.Header), kLabels);
    std::vector<Member> out;
    std::vector<Value> cells;
    for (Value row : answer.Rows) {
        gather(row, cells);
        Value attrs = cellAt(cells, pos[0]);
        if (!attrs.IsObject() || !attrs.Get("aktiv").IsTrue()) continue;
        bool in_period = false;
        // The list may name several periods, and one match is enough. The mandates are checked for
        // the period again below, because a member can have held other ones earlier.
        for (Value gp : attrs.Get("gp_code").Items()) {
            in_period = in_period || (gp.IsString() && gp.Text() == period);
        }
        if (!in_period) continue;
        std::string faction, fraction;
        for (Value m : attrs.Get("mandate_detail").Items()) {
            if (!m.IsObject()) continue;
            Value gp = m.Get("gp_code"), chamber = m.Get("mand_code");
            if (!gp.IsString() || gp.Text() != period || !chamber.IsString() ||
                chamber.Text() != "NR") {
                continue;
            }
            if (Value v = m.Get("wahlpartei_code"); v.IsString()) faction = v.Text();
            if (Value v = m.Get("fraktion"); v.IsString()) fraction = v.Text();
            // The first matching mandate decides, even if it lacks the party or the group. Values
            // from a later mandate are never mixed in.
            break;
        }
        // An empty group name means that no mandate matched or that the match had no name. A
        // missing party code alone does not drop the member.
        if (fraction.empty()) continue;
        auto col = [&](size_t i) { return strAny(cellAt(cells, pos[i])); };
        Member& mp = out.emplace_back();
        mp.Name = col(1);
        mp.FirstName = col(2);
        mp.LastName = col(3);
        mp.Faction = std::move(faction);
        mp.FractionName = std::move(fraction);
        mp.Constituency = col(4);
        mp.Path = col(5);
    }
    return out;
}

Result<Detail> ReadDetail(std::string body) {
    return DetailOf(platform::json::Document::Parse(std::move(body)));
}

// Unlike FilterResponseOf, this passes the parser's error on as it is and accepts text after the
// first value.
Result<Detail> DetailOf(Result<platform::json::Document> doc) {
    if (!doc) return doc.error();
    Detail page{std::move(*doc), {}};
    Value root = page.Doc.Root();
    // Object stays unset for a null page, so DocumentVoteOf finds no content and returns no
    // detail.
    if (root.IsNull()) return page;
    if (!root.IsObject()) {
        return Error("json: cannot unmarshal " +
                     std::string(root.IsArray() ? "array" : "non-object value") +
                     " into a mapping");
    }
    page.Object = root;
    return page;
}

// Returns nothing only when there is no content object. Content without a vote still gives a
// detail, with zero seats and Passed at its default.
std::optional<DocumentVoteDetail> DocumentVoteOf(const Detail& page) {
    Value content = page.Get("content");
    // The content may come as a list, of which only the first item is used. An empty list leaves
    // `first` absent and ends in the check below.
    if (content.IsArray()) {
        Value first;
        for (Value item : content.Items()) {
            first = item;
            break;
        }
        content = first;
    }
    if (!content.IsObject()) return std::nullopt;

    DocumentVoteDetail d;
    d.Title = strAny(content.Get("title"));
    d.Description = strAny(content.Get("description"));
    d.Date = strAny(content.Get("einlangen"));
    d.DocType = strAny(content.Get("type"));
    d.Zitation = strAny(content.Get("zitation"));
    if (Value vote = content.Get("vote"); vote.IsObject()) {
        d.Passed = boolAny(vote.Get("infavor"));
        d.Summary = strAny(vote.Get("text"));
        d.Comment = strAny(vote.Get("comment"));
        for (Value r : vote.Get("result").Items()) {
            if (!r.IsObject()) continue;
            VoteFaction& f = d.Factions.emplace_back();
            if (Value seats = r.Get("fraction"); seats.IsNumber()) {
                // Cuts toward zero, so 71.9 seats count as 71.
                double n = std::trunc(seats.Number());
                // A count of seats is small; a huge one counts 0, so that the
                // sums and the percentage below cannot overflow.
                f.Seats = std::abs(n) < 1e9 ? static_cast<int64_t>(n) : 0;
            }
            f.Name = strAny(r.Get("text"));
            f.Code = strAny(r.Get("code"));
            f.Color = strAny(r.Get("color"));
            // A missing or odd flag reads as false, so the seats of that faction are added to the
            // votes against.
            f.InFavor = boolAny(r.Get("infavor"));
            (f.InFavor ? d.ForSeats : d.AgainstSeats) += f.Seats;
        }
        // Guards the division when no seats were counted. The division cuts the fraction: 92 of
        // 183 gives 50.
        if (int64_t all = d.ForSeats + d.AgainstSeats; all > 0) {
            d.ForPercent = d.ForSeats * 100 / all;
        }
    }
    for (Value g : content.Get("documents").Items()) {
        if (!g.IsObject()) continue;
        DocGroup& group = d.DocGroups.emplace_back();
        group.Title = strAny(g.Get("title"));
        for (Value f : g.Get("documents").Items()) {
            if (f.IsObject()) group.Files.push_back({strAny(f.Get("link")), strAny(f.Get("type"))});
        }
    }
    if (Value topics = content.Get("topics"); topics.IsObject()) {
        // The labels lie two levels down, and a missing level gives no items instead of an error.
        for (Value b : topics.Get("data").Get("bubbles").Items()) {
            if (b.IsObject()) d.Topics.push_back(strAny(b.Get("label")));
        }
    }
    return d;
}

// Only the fields that are set become keys, so an empty filter gives "{}". The map sorts the keys,
// which makes the body the same for equal filters.
std::string FilterBody(const DocumentFilter& filter) {
    std::map<std::string, std::vector<std::string>> body;
    if (!filter.Chamber.empty()) body["NRBR"] = filter.Chamber;
    if (!filter.Period.empty()) body["GP_CODE"] = filter.Period;
    if (!filter.Type.empty()) body["VHG"] = {filter.Type};
    if (!filter.Topics.empty()) body["THEMEN"] = filter.Topics;
    if (!filter.DateFrom.empty()) body["DATUM_VON"] = {filter.DateFrom};
    auto text = platform::json::Encode(body);
    // If the encoding fails, the body falls back to an empty filter and the caller gets no error.
    return text ? *text : "{}";
}

}  // namespace parliament
