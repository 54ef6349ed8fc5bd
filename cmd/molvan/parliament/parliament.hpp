#pragma once
// The client of the Parliament's open-data service: documents and their votes,
// and the members of the National Council. Nothing is cached; every call asks
// the service anew.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/json/view.hpp"

namespace parliament {

using DocumentType = std::string;

// The selection of ListDocuments; empty fields are not sent.
struct DocumentFilter {
    std::vector<std::string> Chamber;  // "NRBR", e.g. "NR"
    std::vector<std::string> Period;   // "GP_CODE", e.g. "XXVIII"
    DocumentType Type;                 // "VHG"
    std::vector<std::string> Topics;   // "THEMEN"
    std::string DateFrom;              // "DATUM_VON", year-month-day
};

// One document of dataset 101, every column as text.
struct Document {
    std::string Date;  // day.month.year
    std::string Title;
    std::string Number;  // identifies the document for the vote watcher
    std::string GPCode;
    std::string Type;
    std::string Topics;  // a JSON list of texts, as the service writes it
    std::string VoteResult;
    std::string VotesFor;      // a JSON list of party codes, as written
    std::string VotesAgainst;  // a JSON list of party codes, as written
    std::string VoteText;
    std::string Path;     // the document's path at the service
    std::string RouteID;  // Path without a leading "/gegenstand/"
};

// One member of the National Council of dataset 409.
struct Member {
    std::string Name;
    std::string FirstName;
    std::string LastName;
    std::string Faction;       // the electoral party's code
    std::string FractionName;  // the parliamentary group
    std::string Role;          // not filled
    std::string Constituency;
    std::string PhotoURL;  // not filled
    std::string Path;      // from the "Bio" column
    bool Active = true;
};

struct VoteFaction {
    std::string Name;
    std::string Code;
    std::string Color;
    int64_t Seats = 0;
    bool InFavor = false;
};

struct DocFile {
    std::string Link;
    std::string Type;
};

struct DocGroup {
    std::string Title;
    std::vector<DocFile> Files;
};

struct DocumentVoteDetail {
    std::string Title;
    std::string Description;
    std::string Date;
    std::string DocType;
    std::string Zitation;
    bool Passed = false;
    std::string Summary;
    std::string Comment;
    std::vector<VoteFaction> Factions;
    int64_t ForSeats = 0;
    int64_t AgainstSeats = 0;
    int64_t ForPercent = 0;
    std::vector<DocGroup> DocGroups;
    std::vector<std::string> Topics;
};

struct Documents {
    std::vector<Document> Docs;  // in the service's row order
    int64_t Count = 0;           // the matching rows as the service counts them
};

// A detail page: its JSON object, read from the answer in place.
struct Detail {
    platform::json::Document Doc;
    platform::json::Value Object;  // an object, or absent for a JSON null
    [[nodiscard]] platform::json::Value Get(std::string_view key) const { return Object.Get(key); }
};

// One column of a filter answer's header.
struct ColMeta {
    std::string Label;
    bool Hidden = false;
};

// The filter interface's answer. Rows are the JSON values of the answer;
// each is a list (absent for a null row).
struct FilterResponse {
    platform::json::Document Doc;
    int64_t Pages = 0;
    int64_t Count = 0;
    std::vector<ColMeta> Header;
    std::vector<platform::json::Value> Rows;
};

// Reading answers, without the network (also what the fuzz targets call).
// ReadFilterResponse fails with "unexpected response (not JSON): <body>"
// when the body is no JSON value of the answer's shape.
platform::Result<FilterResponse> ReadFilterResponse(std::string body);
// The same over a parsed answer; `head` is the start of its text.
platform::Result<FilterResponse> FilterResponseOf(platform::Result<platform::json::Document> doc,
                                                  std::string_view head);
Documents DocumentsOf(const FilterResponse& answer);
std::vector<Member> MembersOf(const FilterResponse& answer, std::string_view period);
platform::Result<Detail> ReadDetail(std::string body);
platform::Result<Detail> DetailOf(platform::Result<platform::json::Document> doc);
std::optional<DocumentVoteDetail> DocumentVoteOf(const Detail& page);

// The body ListDocuments posts for `filter`: compact JSON, keys in byte order.
std::string FilterBody(const DocumentFilter& filter);

// Column helpers over a header and a row.
using ColumnIndex = std::unordered_map<std::string_view, size_t>;
ColumnIndex colIndex(const std::vector<ColMeta>& header);
platform::json::Value anyCol(platform::json::Value row, const ColumnIndex& cols,
                             std::string_view label);
std::string strCol(platform::json::Value row, const ColumnIndex& cols, std::string_view label);
std::string strAny(platform::json::Value v);
bool boolAny(platform::json::Value v);
std::string truncate(std::string_view text, size_t n);

class Transport;
class AnswerReader;

// Shared by every thread; keeps open connections for reuse.
class Client {
  public:
    // A client without a service: every operation fails. NewClient makes one.
    Client() = default;
    // `base` is the service's scheme and host, without a trailing slash.
    explicit Client(std::string base, std::chrono::milliseconds timeout = std::chrono::seconds(15));

    [[nodiscard]] platform::Result<Documents> ListDocuments(const DocumentFilter& filter) const;
    // Absent when the page has no usable content.
    [[nodiscard]] platform::Result<std::optional<DocumentVoteDetail>> GetDocumentVote(
        std::string_view path) const;
    [[nodiscard]] platform::Result<Detail> GetDetail(std::string_view path) const;
    [[nodiscard]] platform::Result<std::vector<Member>> ListNRMembers(
        std::string_view period) const;

    [[nodiscard]] const std::string& Base() const { return base_; }

  private:
    // Posts `body` to dataset `id`; the answer arrives into `reader`.
    platform::Status postDataset(int64_t id, std::string_view body, AnswerReader& reader) const;

    std::string base_;
    std::shared_ptr<Transport> http_;
};

// The client for the service at `base` (the -parlament-url setting).
Client NewClient(std::string base);

}  // namespace parliament
