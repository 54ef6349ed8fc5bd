#include "cmd/molvan/watcher.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <thread>
#include <unordered_set>

namespace molvan {

namespace {

// The day before today in local time, as year-month-day.
std::string yesterday() {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    // On 1 March this gives day 0, which mktime turns into the last day of February. The -1 below
    // lets it work out daylight saving for that day.
    t.tm_mday -= 1;
    t.tm_isdst = -1;
    std::time_t before = std::mktime(&t);
    localtime_r(&before, &t);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &t);
    return out;
}

constexpr std::int64_t kMemberBatch = 500;
constexpr size_t kSenders = 4;

// Runs `send` for every member of the batch on up to kSenders threads and
// returns when all are done.
void sendToEach(const std::vector<data::User>& batch,
                const std::function<void(const data::User&)>& send) {
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < batch.size(); i = next++) send(batch[i]);
    };
    std::vector<std::jthread> senders;
    for (size_t n = 1; n < std::min(kSenders, batch.size()); ++n) senders.emplace_back(work);
    work();
}

// One-click unsubscribe (RFC 8058): a mail program POSTs to the link.
std::vector<mailer::Header> unsubscribeHeaders(const app::Application& app,
                                               const std::string& token) {
    const std::string link = std::string(app.Mailer.PublicURL()) + "/unsubscribe?token=" + token;
    return {{"List-Unsubscribe", "<" + link + ">"},
            {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"}};
}

}  // namespace

void pollParliamentVotes(const app::Application& app) {
    jsonlog::Logger& log = *app.Logger;
    // Of several instances on one database one runs the round; the others
    // find it held and wait for their next tick.
    auto round = app.Models.ParliamentWatcher.LeadRound();
    if (!round) return log.PrintError(round.error());
    if (!*round) return;

    auto listed = app.Parliament.ListDocuments(
        {.Chamber = {"NR"}, .Period = {"XXVIII"}, .DateFrom = yesterday()});
    if (!listed) return log.PrintError(listed.error());

    std::vector<parliament::Document> voted;
    for (parliament::Document& d : listed->Docs) {
        if (!d.VotesFor.empty() || !d.VotesAgainst.empty()) voted.push_back(std::move(d));
    }
    if (voted.empty()) return;

    std::vector<std::string> numbers;
    numbers.reserve(voted.size());
    for (const auto& d : voted) numbers.push_back(d.Number);
    auto fresh = app.Models.ParliamentWatcher.FilterNew(numbers);
    if (!fresh) return log.PrintError(fresh.error());
    if (fresh->empty()) return;

    std::sort(fresh->begin(), fresh->end());
    std::string announcement;
    for (const std::string& n : *fresh) (announcement += n) += '\n';
    const std::unordered_set<std::string> is_new(fresh->begin(), fresh->end());
    mailer::NewVotesData mail;
    for (const auto& d : voted) {
        if (is_new.contains(d.Number)) mail.Docs.push_back({d.Date, d.Title, d.Number, d.VoteText});
    }

    // Members a batch at a time (no connection is held between batches), each
    // batch mailed by a few senders at once: memory and the mail server's
    // load stay bounded whatever the number of members.
    std::int64_t after = 0;
    for (;;) {
        auto members = app.Models.Users.GetActivatedAfter(after, kMemberBatch);
        if (!members) return log.PrintError(members.error());
        if (members->empty()) break;
        // Members that an instance which stopped mid-round already mailed.
        auto done = app.Models.ParliamentWatcher.Delivered(announcement, after, members->back().ID);
        if (!done) return log.PrintError(done.error());
        after = members->back().ID;
        const bool last_batch = static_cast<std::int64_t>(members->size()) < kMemberBatch;
        std::erase_if(*members, [&](const data::User& m) { return done->contains(m.ID); });
        sendToEach(*members, [&](const data::User& m) {
            mailer::NewVotesData personal = mail;
            personal.Name = m.Name;
            auto unsubscribe = app.Models.Accounts.UnsubscribeToken(m.ID);
            if (!unsubscribe) return log.PrintError(unsubscribe.error(), {{"recipient", m.Email}});
            personal.UnsubscribeToken = std::move(*unsubscribe);
            if (auto sent = app.Mailer.Send(m.Email, "parl_new_votes.tmpl", personal,
                                            unsubscribeHeaders(app, personal.UnsubscribeToken));
                !sent) {
                log.PrintError(sent.error(), {{"recipient", m.Email}});
            }
            // A failed send counts too: it is not retried.
            if (auto noted = app.Models.ParliamentWatcher.MarkDelivered(announcement, m.ID);
                !noted) {
                log.PrintError(noted.error());
            }
        });
        if (last_batch) break;
    }

    if (auto marked = app.Models.ParliamentWatcher.MarkNotified(*fresh); !marked) {
        return log.PrintError(marked.error());
    }
    if (auto forgot = app.Models.ParliamentWatcher.ForgetDeliveries(announcement); !forgot) {
        log.PrintError(forgot.error());
    }
    log.PrintInfo("parl watcher: notified new votes",
                  {{"count", std::to_string(mail.Docs.size())}});
}

void runParliamentWatcher(const app::Application& app,
                          std::chrono::steady_clock::duration interval) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next = Clock::now() + interval;
    pollParliamentVotes(app);
    for (;;) {
        std::this_thread::sleep_until(next);
        // Ticks that fell inside a long poll count as one: it starts now.
        const Clock::time_point now = Clock::now();
        while (next <= now) next += interval;
        pollParliamentVotes(app);
    }
}

void startParliamentWatcher(const app::Application& app) {
    // It runs for the life of the process: the graceful stop does not wait for it.
    app.background([&app] { runParliamentWatcher(app, app.Config.WatcherInterval); },
                   common::Awaited::kNo);
}

}  // namespace molvan
