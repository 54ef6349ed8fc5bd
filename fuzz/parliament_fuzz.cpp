// fuzz-libs: platform_json platform_base simdjson::simdjson
// fuzz-sources: cmd/molvan/parliament/read.cpp cmd/molvan/parliament/answer_reader.cpp
// The Parliament client's readers over arbitrary answers: a filter answer is
// read or refused with the client's own error, its documents and members come
// from its rows only, the pages' reader (simdjson) gives the same records and
// errors, and a detail page yields a vote or nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/molvan/parliament/answer_reader.hpp"
#include "cmd/molvan/parliament/parliament.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool same(const parliament::Member& a, const parliament::Member& b) {
    return a.Name == b.Name && a.FirstName == b.FirstName && a.LastName == b.LastName &&
           a.Faction == b.Faction && a.FractionName == b.FractionName &&
           a.Constituency == b.Constituency && a.Path == b.Path;
}

bool same(const parliament::Document& a, const parliament::Document& b) {
    return a.Date == b.Date && a.Title == b.Title && a.Number == b.Number && a.GPCode == b.GPCode &&
           a.Type == b.Type && a.Topics == b.Topics && a.VoteResult == b.VoteResult &&
           a.VotesFor == b.VotesFor && a.VotesAgainst == b.VotesAgainst &&
           a.VoteText == b.VoteText && a.Path == b.Path && a.RouteID == b.RouteID;
}

template <class T>
bool sameList(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    auto answer = parliament::ReadFilterResponse(body);
    // Each reader takes the body in pieces and reads parts of a few rows,
    // where the rows' ends are cut from the text alone.
    using Reader = parliament::AnswerReader;
    auto readBy = [&](Reader::Kind kind) {
        auto reader = Reader::Take(kind, "XXVIII", 64);
        for (size_t at = 0; at < body.size(); at += 97) {
            reader->Append(std::string_view(body).substr(at, 97));
        }
        reader->AwaitParts();
        return reader;
    };
    auto fast_members = readBy(Reader::Kind::kMembers)->Members();
    auto fast_docs = readBy(Reader::Kind::kDocuments)->Docs();
    if (!answer) {
        check(answer.error().Message().starts_with("unexpected response (not JSON): "));
        check(!fast_members && fast_members.error().Message() == answer.error().Message());
        check(!fast_docs && fast_docs.error().Message() == answer.error().Message());
    } else {
        parliament::Documents docs = parliament::DocumentsOf(*answer);
        check(docs.Docs.size() == answer->Rows.size() && docs.Count == answer->Count);
        for (const auto& d : docs.Docs) check(d.Path.ends_with(d.RouteID));
        auto members = parliament::MembersOf(*answer, "XXVIII");
        check(members.size() <= answer->Rows.size());
        check(fast_members && sameList(*fast_members, members));
        check(fast_docs && fast_docs->Count == docs.Count && sameList(fast_docs->Docs, docs.Docs));
    }

    if (auto page = parliament::ReadDetail(body)) {
        if (auto vote = parliament::DocumentVoteOf(*page)) {
            int64_t for_seats = 0, against = 0;
            for (const auto& f : vote->Factions) (f.InFavor ? for_seats : against) += f.Seats;
            check(vote->ForSeats == for_seats && vote->AgainstSeats == against);
        }
    }
    return 0;
}
