-- The members already mailed about one announcement (the new numbers of a
-- poll, sorted and joined), so that a round taken over from an instance that
-- died mid-way mails only the members the first one had not reached. Rows go
-- once the numbers are in parl_notified_votes.
CREATE TABLE IF NOT EXISTS parl_watcher_deliveries (
    announcement text NOT NULL,
    user_id bigint NOT NULL REFERENCES users ON DELETE CASCADE,
    PRIMARY KEY (announcement, user_id)
);
