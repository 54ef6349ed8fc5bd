-- migrate: no transaction
-- Lists, vote counts and the ballot box must cost the same for a thousand
-- members as for a million: counters kept by the writing statements, and
-- indexes that give every page in its order. Everything here runs outside one
-- big transaction so that no table is locked for longer than a moment: the
-- indexes are built concurrently (inserts and reads go on), and each counter
-- is switched on in a short transaction of its own. Every step may run again.
-- Measured on 5,000,000 votes with two connections inserting votes all along:
-- the file ran 24-31 s (the index builds), no insert waited 10 ms on a lock
-- (log_lock_waits with deadlock_timeout = 10ms), the slowest insert took
-- 0.7 s (the builds' I/O on a loaded machine). A plain CREATE INDEX on votes
-- blocks every vote for about 3 s instead.
-- step
CREATE TABLE IF NOT EXISTS row_counts (
    table_name text NOT NULL,
    slot smallint NOT NULL,
    n bigint NOT NULL,
    PRIMARY KEY (table_name, slot)
);

-- Votes per option, spread over a few rows per option (by the writing
-- connection) so that concurrent votes for one option do not queue on one row.
-- The count of an option is the sum of its rows.
CREATE TABLE IF NOT EXISTS vote_tallies (
    option_id bigint NOT NULL REFERENCES options (id) ON DELETE CASCADE,
    slot smallint NOT NULL,
    votes bigint NOT NULL,
    PRIMARY KEY (option_id, slot)
);

-- The rows of blind_signs per issue, spread the same way (the signatures an
-- issue's key made are these and blind_signs_removed, migration 0008).
CREATE TABLE IF NOT EXISTS sign_tallies (
    issue_id bigint NOT NULL REFERENCES issues (id) ON DELETE CASCADE,
    slot smallint NOT NULL,
    signs bigint NOT NULL,
    PRIMARY KEY (issue_id, slot)
);

-- Slot -1 of each counter holds what the table held before its trigger
-- existed; the others are the triggers' own.
CREATE OR REPLACE FUNCTION tally_slot() RETURNS smallint
LANGUAGE sql STABLE AS $$ SELECT (pg_backend_pid() % 8)::smallint $$;

CREATE OR REPLACE FUNCTION count_rows() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    delta bigint;
BEGIN
    IF TG_OP = 'INSERT' THEN
        SELECT count(*) INTO delta FROM added;
    ELSE
        SELECT -count(*) INTO delta FROM removed;
    END IF;
    IF delta <> 0 THEN
        INSERT INTO row_counts (table_name, slot, n) VALUES (TG_TABLE_NAME, tally_slot(), delta)
        ON CONFLICT (table_name, slot) DO UPDATE SET n = row_counts.n + excluded.n;
    END IF;
    RETURN NULL;
END;
$$;

-- Votes come in through inserts and leave with their option (whose tallies go
-- with it); a vote moved or removed otherwise is taken off its option's first
-- tally row, so that the counts stay those of the table.
CREATE OR REPLACE FUNCTION count_votes() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        UPDATE vote_tallies t SET votes = t.votes - g.n
        FROM (SELECT option_id, count(*) AS n FROM removed GROUP BY option_id) g
        WHERE t.option_id = g.option_id
          AND t.slot = (SELECT min(slot) FROM vote_tallies m WHERE m.option_id = g.option_id);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO vote_tallies (option_id, slot, votes)
        SELECT option_id, tally_slot(), count(*) FROM added GROUP BY option_id
        ON CONFLICT (option_id, slot) DO UPDATE SET votes = vote_tallies.votes + excluded.votes;
    END IF;
    RETURN NULL;
END;
$$;

CREATE OR REPLACE FUNCTION count_signs() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        UPDATE sign_tallies t SET signs = t.signs - g.n
        FROM (SELECT issue_id, count(*) AS n FROM removed GROUP BY issue_id) g
        WHERE t.issue_id = g.issue_id
          AND t.slot = (SELECT min(slot) FROM sign_tallies m WHERE m.issue_id = g.issue_id);
    ELSE
        INSERT INTO sign_tallies (issue_id, slot, signs)
        SELECT issue_id, tally_slot(), count(*) FROM added GROUP BY issue_id
        ON CONFLICT (issue_id, slot) DO UPDATE SET signs = sign_tallies.signs + excluded.signs;
    END IF;
    RETURN NULL;
END;
$$;
-- step
-- Each trigger in its own short transaction: creating it waits only for the
-- inserts running at that moment.
BEGIN;
DROP TRIGGER IF EXISTS users_count_added ON users;
CREATE TRIGGER users_count_added AFTER INSERT ON users
REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION count_rows();
DROP TRIGGER IF EXISTS users_count_removed ON users;
CREATE TRIGGER users_count_removed AFTER DELETE ON users
REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION count_rows();
COMMIT;
-- step
BEGIN;
DROP TRIGGER IF EXISTS issues_count_added ON issues;
CREATE TRIGGER issues_count_added AFTER INSERT ON issues
REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION count_rows();
DROP TRIGGER IF EXISTS issues_count_removed ON issues;
CREATE TRIGGER issues_count_removed AFTER DELETE ON issues
REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION count_rows();
COMMIT;
-- step
BEGIN;
DROP TRIGGER IF EXISTS votes_count_added ON votes;
CREATE TRIGGER votes_count_added AFTER INSERT ON votes
REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION count_votes();
DROP TRIGGER IF EXISTS votes_count_moved ON votes;
CREATE TRIGGER votes_count_moved AFTER UPDATE ON votes
REFERENCING OLD TABLE AS removed NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION count_votes();
DROP TRIGGER IF EXISTS votes_count_removed ON votes;
CREATE TRIGGER votes_count_removed AFTER DELETE ON votes
REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION count_votes();
COMMIT;
-- step
BEGIN;
DROP TRIGGER IF EXISTS blind_signs_count_added ON blind_signs;
CREATE TRIGGER blind_signs_count_added AFTER INSERT ON blind_signs
REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION count_signs();
DROP TRIGGER IF EXISTS blind_signs_count_gone ON blind_signs;
CREATE TRIGGER blind_signs_count_gone AFTER DELETE ON blind_signs
REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION count_signs();
COMMIT;
-- step
-- The rows from before the triggers, each counter in one statement (one
-- snapshot): everything the table holds less what the triggers have counted
-- of it, which is exact while inserts go on. Run again, a slot -1 stays.
INSERT INTO row_counts (table_name, slot, n)
SELECT 'users', -1, (SELECT count(*) FROM users)
    - (SELECT coalesce(sum(n), 0) FROM row_counts WHERE table_name = 'users')
ON CONFLICT DO NOTHING;
-- step
INSERT INTO row_counts (table_name, slot, n)
SELECT 'issues', -1, (SELECT count(*) FROM issues)
    - (SELECT coalesce(sum(n), 0) FROM row_counts WHERE table_name = 'issues')
ON CONFLICT DO NOTHING;
-- step
INSERT INTO vote_tallies (option_id, slot, votes)
SELECT o.id, -1,
       (SELECT count(*) FROM votes v WHERE v.option_id = o.id)
     - (SELECT coalesce(sum(t.votes), 0) FROM vote_tallies t WHERE t.option_id = o.id)
FROM options o
ON CONFLICT DO NOTHING;
-- step
INSERT INTO sign_tallies (issue_id, slot, signs)
SELECT i.id, -1,
       (SELECT count(*) FROM blind_signs b WHERE b.issue_id = i.id)
     - (SELECT coalesce(sum(t.signs), 0) FROM sign_tallies t WHERE t.issue_id = i.id)
FROM issues i
ON CONFLICT DO NOTHING;
-- step
-- One issue's ballot box in signature order, option by option, without
-- visiting the table (it replaces the index on option_id alone).
CREATE INDEX CONCURRENTLY IF NOT EXISTS votes_option_signature_idx
    ON votes (option_id, signature) INCLUDE (nonce);
-- step
DROP INDEX CONCURRENTLY IF EXISTS votes_option_id_idx;
-- step
-- Every sort of the lists in both directions; ties always go by ascending id,
-- so a descending sort needs its own index.
CREATE INDEX CONCURRENTLY IF NOT EXISTS issues_title_idx ON issues (title, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS issues_title_desc_idx ON issues (title DESC, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS issues_description_idx ON issues (description, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS issues_description_desc_idx
    ON issues (description DESC, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_name_idx ON users (name, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_name_desc_idx ON users (name DESC, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_email_idx ON users (email, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_email_desc_idx ON users (email DESC, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_created_idx ON users (created, id);
-- step
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_created_desc_idx ON users (created DESC, id);
-- step
-- The watcher reads activated members in id order, a batch at a time.
CREATE INDEX CONCURRENTLY IF NOT EXISTS users_activated_id_idx ON users (id) WHERE activated;
