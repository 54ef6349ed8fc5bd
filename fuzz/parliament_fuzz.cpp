// fuzz-libs: platform_json platform_base
// fuzz-sources: cmd/molvan/parliament/read.cpp
// The Parliament client's readers over arbitrary answers: a filter answer is
// read or refused with the client's own error, its documents and members come
// from its rows only, and a detail page yields a vote or nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/molvan/parliament/parliament.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    auto answer = parliament::ReadFilterResponse(body);
    if (!answer) {
        check(answer.error().Message().starts_with("unexpected response (not JSON): "));
    } else {
        parliament::Documents docs = parliament::DocumentsOf(*answer);
        check(docs.Docs.size() == answer->Rows.size() && docs.Count == answer->Count);
        for (const auto& d : docs.Docs) check(d.Path.ends_with(d.RouteID));
        check(parliament::MembersOf(*answer, "XXVIII").size() <= answer->Rows.size());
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
