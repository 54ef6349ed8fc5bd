#pragma once
// What the parliament pages show, built from the client's records: members
// by parliamentary group, votes by document type with party tallies.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvan/parliament/parliament.hpp"

namespace web {

struct FactionGroup {
    std::string Name;
    std::vector<parliament::Member> Members;
};

struct ParliamentVoteView {
    std::string Date, Title, Number, Type;
    std::vector<std::string> Topics, VotesFor, VotesAgainst;
    std::string RouteID;  // the document's path below "/parlament/"
};

struct ParliamentTypeGroup {
    std::string Code;
    std::string Label;
    std::vector<ParliamentVoteView> Docs;
    bool HasVotes = false;
};

struct PartyStat {
    std::string Code;
    int64_t For = 0;
    int64_t Against = 0;
};

// "partyColor": the colour of a party of the National Council by the name
// its lists carry ("ÖVP", "GRÜNE", ...), the colours of the service's own
// vote pages; grey for any other name.
std::string_view partyColor(std::string_view name);

// The display name of a document type code; the code itself when unknown.
std::string_view typeLabel(std::string_view code);

// A JSON list of texts; the empty list for anything else (never a part).
std::vector<std::string> parseJSONStringArray(std::string_view text);

// Groups by FractionName, largest first (ties in order of first appearance);
// members by LastName in byte order.
std::vector<FactionGroup> groupMembers(std::vector<parliament::Member> members);

struct ParliamentVotesRows {
    std::vector<ParliamentTypeGroup> Groups;
    int64_t TotalVotes = 0;
    std::vector<PartyStat> Parties;
    std::string StaleNote;  // set when the answer is the last good one, kept
};
// Newest first (unreadable dates last), grouped by type, largest group
// first; parties by votes cast, then by code.
ParliamentVotesRows voteRows(const std::vector<parliament::Document>& docs);

}  // namespace web
