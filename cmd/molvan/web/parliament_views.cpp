/*
 * Turns the stored member and document records into the groups, rows and party tallies that the
 * pages show. A vote list arrives as JSON text: a quick scan takes the ordinary form and leaves
 * the rest to the general decoder, and a text that is no list of texts counts as empty. For the
 * rows, dates become sortable numbers first, then one pass over the sorted positions builds the
 * views, fills the type groups and adds up the parties. Sorting of groups and parties comes last,
 * once their sizes are known. The label and colour tables are constant and shared by all callers.
 */
#include "cmd/molvan/web/parliament_views.hpp"

#include <simdjson.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "platform/json/decode.hpp"

namespace web {

// The result points at a string literal, so it stays valid for the life of the program.
std::string_view partyColor(std::string_view name) {
    // The parties of the current period, as the member and vote lists name
    // them (and the detail answers' "text"), with the colours those answers carry.
    static constexpr std::pair<std::string_view, std::string_view> kColors[] = {
        {"FPÖ", "#0052FB"},  {"ÖVP", "#62C3D0"},   {"SPÖ", "#FF0000"},
        {"NEOS", "#E3257B"}, {"GRÜNE", "#69B12E"}, {"Grüne", "#69B12E"},
    };
    // Names are compared byte for byte, without case folding, which is why both spellings of the
    // Greens stand in the table.
    for (const auto& [party, color] : kColors) {
        if (party == name) return color;
    }
    return "#6b7280";
}

namespace {

using Labels = std::unordered_map<std::string_view, std::string_view>;

// Built on the first call and kept from then on. Keys and labels are views of string literals, so
// nothing in the map can dangle.
const Labels& typeLabels() {
    static const Labels labels = {
        {"J", "Schriftliche Anfrage"},
        {"M", "Mündliche Anfrage"},
        {"JPR", "Schriftliche Anfrage an Präsidium"},
        {"ABPR", "Anfragebeantwortung Präsidium"},
        {"AB", "Anfragebeantwortung"},
        {"A", "Selbständiger Antrag"},
        {"A(E)", "Selbständiger Entschließungsantrag"},
        {"AA", "Abänderungsantrag im Plenum"},
        {"AAA", "Abänderungsantrag im Ausschuss"},
        {"AEA", "Selbständiger Ausschuss-Entschließungsantrag"},
        {"AUA", "Ausschussbegutachtung"},
        {"AUB", "Ausschussbericht"},
        {"UEA", "Unselbständiger Entschließungsantrag"},
        {"EAA", "Entschließungsantrag im Ausschuss"},
        {"E", "Entschließung"},
        {"RV", "Regierungsvorlage"},
        {"RVS", "Regierungsvorlage: Staatsvertrag"},
        {"BNR", "Beschluss des Nationalrates"},
        {"BS", "Sonstiger Beschluss"},
        {"BUA", "Bericht und Antrag"},
        {"BRG", "Bericht der Bundesregierung"},
        {"BRH", "Bericht des Rechnungshofs"},
        {"BRA", "Bundesrechnungsabschluss"},
        {"BEU", "Bericht der Bundesregierung zu EU-Themen"},
        {"BV", "Bericht der Volksanwaltschaft"},
        {"BUV", "Bericht des Unvereinbarkeitsausschusses"},
        {"BA", "Vorlage für den Budgetausschuss"},
        {"BI", "Bürgerinitiative"},
        {"PET", "Petition"},
        {"VOLKBG", "Volksbegehren"},
        {"IMM", "Immunitätsangelegenheit"},
        {"AMIN", "Selbständiger Antrag für eine Ministeranklage"},
        {"WA", "Wahlvorgang/Abstimmungsvorgang"},
        {"WF", "Wahl von Funktionsträgern"},
        {"WV", "Ernennungsvorschlag"},
        {"RGER", "Regierungserklärung im Plenum"},
        {"KOMM", "Kommuniqué"},
        {"KOMMAUS", "Kommuniqué (Ausschuss)"},
        {"AS", "Aktuelle Stunde"},
        {"ASEU", "Aktuelle Europastunde"},
        {"FS", "Fragestunde"},
        {"SINF", "Schriftliche Information (§ 31c GOG-NR)"},
        {"TRAU", "Trauerkundgebung"},
        {"USVL", "Verlangen auf Einsetzung eines Untersuchungsausschusses"},
        {"FVUSE", "Feststellung der Einsetzung eines Untersuchungsausschusses"},
        {"URH2", "Verlangen auf Gebarungsüberprüfung (Rechnungshofausschuss)"},
        {"EUSV", "Berichte über Sitzungen von vorbereitenden EU-Gremien"},
        {"EUBM", "Berichte über Sitzungen des Europäischen Rates oder des Rates"},
        {"EUPA", "Berichte über EP-Plenarsitzungen"},
        {"BEU2", "Bericht der Bundesregierung zu EU-Themen"},
        {"GO01", "Antrag auf erste Lesung"},
        {"GO04", "Erklärung Präsidentin/Präsident"},
        {"GO05", "Unterbrechung der Sitzung"},
        {"GO06", "Wortmeldung zur Geschäftsbehandlung"},
        {"GO09", "Ordnungsruf"},
        {"GO12", "Einberufung einer Tagung"},
        {"GO13", "Beendigung einer Tagung"},
        {"GO14", "Antrag auf Fristsetzung für Bericht"},
        {"GO18", "Gestaltung und Dauer der Redezeit"},
        {"GO20", "Vorschlag Präsidium auf Durchführung einer Debatte"},
        {"GO32", "Zuschrift"},
        {"GO35", "Unterrichtung"},
        {"GO53", "Antrag auf Rückverweisung"},
        {"GO67", "Tatsächliche Berichtigung"},
        {"GO71", "Aktionismus"},
        {"GO75", "Antrag auf Nichtkenntnisnahme einer Anfragebeantwortung"},
        {"GO99", "Sonstige Geschäftsordnungsangelegenheit"},
    };
    return labels;
}

// "dd.mm.yyyy" as yyyymmdd; -1 when the text is no such date.
int64_t dateKey(std::string_view s) {
    // The length test has to come first: it makes the fixed positions below valid to read. A short
    // form such as "1.2.2025" has 8 characters and ends here.
    if (s.size() != 10 || s[2] != '.' || s[5] != '.') return -1;
    // Reads n digits starting at `at`; a sign or a space fails. With at most four digits the int
    // cannot overflow.
    auto digits = [&](size_t at, size_t n, int& out) {
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int day = 0, month = 0, year = 0;
    if (!digits(0, 2, day) || !digits(3, 2, month) || !digits(6, 4, year)) return -1;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays; a month of 0 or 13 would read outside the
    // array.
    if (month < 1 || month > 12 || day < 1) return -1;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // 29.02.2024 passes, as 2024 is a leap year and the limit becomes 28 + 1; 29.02.2023 gives -1.
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return -1;
    // 28.02.2025 becomes 20250228, so comparing two keys as numbers compares the dates, and a
    // readable date is above -1.
    return int64_t{year} * 10000 + month * 100 + day;
}

}  // namespace

std::string_view typeLabel(std::string_view code) {
    auto at = typeLabels().find(code);
    // For an unknown code the result is the caller's own view, valid only as long as the text
    // behind it. voteRows copies it into a std::string for that reason.
    return at == typeLabels().end() ? code : at->second;
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The lists as the service writes them, ["FPÖ","ÖVP"]: texts without
// escapes, taken as they stand. False for anything else, which Decode reads.
bool plainList(std::string_view text, std::vector<std::string>& out) {
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && jsonSpace(text[i])) ++i;
    };
    // Checks the bound as well, so at the end of the text it is false for whatever character is
    // asked for.
    auto next = [&](char c) { return i < text.size() && text[i] == c; };
    skipSpace();
    if (!next('[')) return false;
    ++i;
    skipSpace();
    // The empty list is handled apart because the loop below insists on a text after the bracket
    // and after each comma. That is also what turns away ["a",] and [,"a"].
    if (next(']')) {
        ++i;
    } else {
        for (;;) {
            if (!next('"')) return false;
            const size_t start = ++i;
            while (i < text.size() && text[i] != '"') {
                // An escape needs decoding and a raw control character is not allowed in JSON, so
                // both go to Decode. The cast matters where char is signed: the first byte of "Ö"
                // (0xC3) would be negative and pass for a control character.
                if (text[i] == '\\' || static_cast<unsigned char>(text[i]) < 0x20) return false;
                ++i;
            }
            // The text ended before the closing quote.
            if (i == text.size()) return false;
            out.emplace_back(text.substr(start, i - start));
            ++i;
            skipSpace();
            if (next(']')) break;
            if (!next(',')) return false;
            ++i;
            skipSpace();
        }
        ++i;
    }
    skipSpace();
    // Checking the encoding once over the whole input covers the texts copied above. On failure
    // `out` may already hold entries, which the caller has to drop.
    return i == text.size() && simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace

std::vector<std::string> parseJSONStringArray(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty() || plainList(text, out)) return out;
    // For ["a",1] the scan has stored "a" before it fails; Decode must not start from that.
    out.clear();
    auto used = platform::json::Decode(text, out);
    // Decode reports how much it read, and what follows must be whitespace: ["a"] x yields
    // nothing. Returning a fresh list discards what Decode may have stored.
    if (!used || !platform::json::OnlyWhitespace(text.substr(*used))) return {};
    return out;
}

std::vector<FactionGroup> groupMembers(std::vector<parliament::Member> members) {
    std::vector<FactionGroup> groups;
    // Holds positions in `groups`, not pointers, since push_back may move the elements. The
    // positions lose their meaning with the sort below.
    std::unordered_map<std::string, size_t> index;
    for (parliament::Member& m : members) {
        // A new name gets the current size, which is the position the push_back then fills. The
        // name is copied here, before the member is moved away.
        auto [at, fresh] = index.try_emplace(m.FractionName, groups.size());
        if (fresh) groups.push_back({m.FractionName, {}});
        groups[at->second].Members.push_back(std::move(m));
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return a.Members.size() > b.Members.size();
    });
    for (FactionGroup& g : groups) {
        // Members with the same last name keep the order they came in.
        std::stable_sort(g.Members.begin(), g.Members.end(),
                         [](const auto& a, const auto& b) { return a.LastName < b.LastName; });
    }
    return groups;
}

ParliamentVotesRows voteRows(const std::vector<parliament::Document>& docs) {
    // Sorted by position, so that each view is built once, in its place.
    std::vector<std::pair<int64_t, size_t>> dated;
    dated.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i) dated.emplace_back(dateKey(docs[i].Date), i);
    // Descending, so the -1 of an unreadable date falls behind the real dates. Documents of one
    // day keep their order from `docs`, as only the keys are compared.
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    ParliamentVotesRows out;
    std::unordered_map<std::string, size_t> index;
    std::map<std::string, std::pair<int64_t, int64_t>> tally;  // code -> for, against
    for (auto [key, pos] : dated) {
        const parliament::Document& d = docs[pos];
        // The values follow the order in which ParliamentVoteView declares its fields; reordering
        // those would mix up texts of the same type without a compile error.
        ParliamentVoteView v{d.Date,
                             d.Title,
                             d.Number,
                             d.Type,
                             parseJSONStringArray(d.Topics),
                             parseJSONStringArray(d.VotesFor),
                             parseJSONStringArray(d.VotesAgainst),
                             d.RouteID};
        // One non-empty list is enough. Lists that are empty or unreadable on both sides make the
        // document no vote, though it still gets its row.
        const bool voted = !v.VotesFor.empty() || !v.VotesAgainst.empty();
        if (voted) {
            ++out.TotalVotes;
            // Counts mentions, so a code that stands twice in one list adds two.
            for (const std::string& code : v.VotesFor) ++tally[code].first;
            for (const std::string& code : v.VotesAgainst) ++tally[code].second;
        }
        auto [at, fresh] = index.try_emplace(v.Type, out.Groups.size());
        if (fresh) out.Groups.push_back({v.Type, std::string(typeLabel(v.Type)), {}, false});
        // Taken after the push_back, which could have moved the groups. `v` is moved last, since
        // its Type and lists are read before that.
        ParliamentTypeGroup& g = out.Groups[at->second];
        g.HasVotes = g.HasVotes || voted;
        g.Docs.push_back(std::move(v));
    }
    // Groups of equal size stay in the order in which the newest-first pass met their types.
    std::stable_sort(out.Groups.begin(), out.Groups.end(),
                     [](const auto& a, const auto& b) { return a.Docs.size() > b.Docs.size(); });

    for (const auto& [code, n] : tally) out.Parties.push_back({code, n.first, n.second});
    // The map gave byte order already; a stable sort by sum keeps it for ties.
    std::stable_sort(out.Parties.begin(), out.Parties.end(), [](const auto& a, const auto& b) {
        return a.For + a.Against > b.For + b.Against;
    });
    return out;
}

}  // namespace web
