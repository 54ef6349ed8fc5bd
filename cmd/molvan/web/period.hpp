#pragma once
// An issue's voting period as the pages show it: where it stands now, and
// its times in the party's home zone for readers without scripts.
#include <string_view>

#include "platform/base/time.hpp"

namespace web {

// "upcoming" before the start, "ended" after the end, else "running": the
// period the server enforces under -enforce-voting-period, so a zero end time
// has passed.
[[nodiscard]] std::string_view votingPhase(const platform::Time& start, const platform::Time& end,
                                           const platform::Time& now);

// The same instant with the offset of Europe/Vienna then (CET, or CEST from
// the last Sunday of March, 01:00 UTC, to the last Sunday of October).
[[nodiscard]] platform::Time inVienna(const platform::Time& t);

}  // namespace web
