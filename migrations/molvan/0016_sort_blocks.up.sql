-- migrate: no transaction
-- Rows per range of each list sort other than id (issues by title and
-- description, users by name, email and created), so that a deep page finds
-- its first row from the ranges' counts and a walk of one range instead of
-- walking every row before it. A range (block) starts at a key (value, id)
-- and ends where the next one starts; keys are compared by PostgreSQL in the
-- column's own collation, so the ranges follow the lists' order exactly.
-- The counts are kept by the writing transaction; a block past twice
-- sort_block_rows() rows is cut when no other writer of its table is active.
-- Filled a range of rows at a time, each under a short lock of its table's
-- writes (never reads or votes). Measured on 5,000,000 members with two
-- connections inserting members all along (log_lock_waits, deadlock_timeout
-- 10 ms), load ~25 on 15 cores: the file ran 24 s; 475 inserts waited for a
-- lock, 0.20 s at the median, 0.35 s at most; no read waited.
-- step
CREATE TABLE IF NOT EXISTS sort_blocks (
    block bigserial PRIMARY KEY,
    sort text NOT NULL,  -- '<table>.<column>'
    lo_text text,        -- the first key, in the column of the sort's type
    lo_time timestamptz,
    lo_id bigint NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS sort_blocks_text_idx ON sort_blocks (sort, lo_text, lo_id);
CREATE UNIQUE INDEX IF NOT EXISTS sort_blocks_time_idx ON sort_blocks (sort, lo_time, lo_id);

-- Spread over slots like row_counts, so that concurrent writers rarely meet.
CREATE TABLE IF NOT EXISTS sort_block_counts (
    block bigint NOT NULL,
    slot smallint NOT NULL,
    n bigint NOT NULL,
    PRIMARY KEY (block, slot)
);

-- Rows a block is cut into; a block is cut once it holds twice as many.
CREATE OR REPLACE FUNCTION sort_block_rows() RETURNS bigint
LANGUAGE sql STABLE AS $$ SELECT 2048::bigint $$;

-- The column of sort_blocks that holds a sort's keys.
CREATE OR REPLACE FUNCTION sort_block_key(p_sort text) RETURNS text
LANGUAGE sql STABLE AS $$
SELECT CASE WHEN a.atttypid = 'timestamptz'::regtype THEN 'lo_time' ELSE 'lo_text' END
FROM pg_attribute a
WHERE a.attrelid = split_part(p_sort, '.', 1)::regclass AND a.attname = split_part(p_sort, '.', 2)
$$;

-- Cuts a block into blocks of sort_block_rows() rows from a walk of at most
-- p_limit of its rows (all when NULL) in the sort's order, and writes their
-- exact counts. The caller keeps every other writer of the table out while
-- it runs and reads committed rows, so no row is missed. Returns the last
-- block cut when the walk stopped before the block's end, otherwise NULL.
CREATE OR REPLACE FUNCTION carve_sort_block(p_block bigint, p_limit bigint) RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
    s text;
    key text;
    next_block bigint;
    rest bigint;
BEGIN
    SELECT sort INTO s FROM sort_blocks WHERE block = p_block;
    key := sort_block_key(s);
    -- The walk ends at the next block's first key, an index bound.
    EXECUTE format($q$
        SELECT n.block FROM sort_blocks n, sort_blocks b
        WHERE b.block = $1 AND n.sort = b.sort AND (n.%1$I, n.lo_id) > (b.%1$I, b.lo_id)
        ORDER BY n.%1$I, n.lo_id LIMIT 1
    $q$, key) INTO next_block USING p_block;
    DELETE FROM sort_block_counts WHERE block = p_block;
    EXECUTE format($q$
        WITH b AS (SELECT %1$I AS lo, lo_id FROM sort_blocks WHERE block = $1),
        nx AS (SELECT %1$I AS lo, lo_id FROM sort_blocks WHERE block = $5),
        walk AS (
            SELECT t.v, t.id, row_number() OVER (ORDER BY t.v, t.id) - 1 AS pos
            FROM b %4$s, LATERAL (
                SELECT %2$I AS v, id FROM %3$I
                WHERE (%2$I, id) >= (b.lo, b.lo_id) %5$s
                ORDER BY %2$I, id LIMIT $3
            ) t
        ), cuts AS (
            INSERT INTO sort_blocks (sort, %1$I, lo_id)
            SELECT $2, v, id FROM walk WHERE pos > 0 AND pos %% $4 = 0
            RETURNING block, %1$I AS lo, lo_id
        ), counted AS (
            INSERT INTO sort_block_counts (block, slot, n)
            SELECT COALESCE(c.block, $1), -1, g.n
            FROM (SELECT pos / $4 AS g, count(*) AS n FROM walk GROUP BY 1) g
            JOIN walk f ON f.pos = g.g * $4
            LEFT JOIN cuts c ON c.lo_id = f.id AND c.lo = f.v
        )
        SELECT CASE WHEN (SELECT count(*) FROM walk) = $3
                    THEN (SELECT block FROM cuts ORDER BY lo DESC, lo_id DESC LIMIT 1) END
    $q$, key, split_part(s, '.', 2), split_part(s, '.', 1),
         CASE WHEN next_block IS NULL THEN '' ELSE ', nx' END,
         CASE WHEN next_block IS NULL THEN ''
              ELSE format('AND (%1$I, id) < (nx.lo, nx.lo_id)', split_part(s, '.', 2)) END)
    INTO rest USING p_block, s, p_limit, sort_block_rows(), next_block;
    RETURN rest;
END;
$$;

-- The statement that adds the keys of `moved` (v, id, d: +1 for a row that
-- arrives, -1 for one that goes; %1$I in it is the column) to the counts of
-- their blocks and returns the blocks touched; $1 is the sort. Run by the
-- trigger functions themselves, which alone see their transition tables.
CREATE OR REPLACE FUNCTION sort_keys_statement(p_sort text, p_moved text) RETURNS text
LANGUAGE sql STABLE AS $$
SELECT format($q$
    WITH moved AS (%3$s), counted AS (
        INSERT INTO sort_block_counts (block, slot, n)
        SELECT k.block, tally_slot(), sum(m.d) FROM moved m, LATERAL (
            SELECT block FROM sort_blocks
            WHERE sort = $1 AND (%1$I, lo_id) <= (m.v, m.id)
            ORDER BY %1$I DESC, lo_id DESC LIMIT 1
        ) k
        GROUP BY k.block
        ON CONFLICT (block, slot) DO UPDATE SET n = sort_block_counts.n + excluded.n
        RETURNING block
    )
    SELECT array_agg(block) FROM counted
$q$, sort_block_key(p_sort), split_part(p_sort, '.', 2),
     format(p_moved, split_part(p_sort, '.', 2)))
$$;

-- Cuts the touched blocks that hold more than twice sort_block_rows() rows,
-- when no other writer of the table is active: the lock is never waited for,
-- and once taken it is held to the end of the transaction. Readers of older
-- snapshots need the rows counted where they are, so only transactions that
-- read committed rows cut.
CREATE OR REPLACE FUNCTION cut_sort_blocks(p_table text, p_touched bigint[]) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    big bigint[];
    b bigint;
BEGIN
    IF p_touched IS NULL OR current_setting('transaction_isolation') <> 'read committed' THEN
        RETURN;
    END IF;
    SELECT array_agg(block) INTO big FROM (
        SELECT block FROM sort_block_counts WHERE block = ANY (p_touched)
        GROUP BY block HAVING sum(n) > 2 * sort_block_rows()
    ) o;
    IF big IS NULL THEN
        RETURN;
    END IF;
    BEGIN
        EXECUTE format('LOCK TABLE %I IN SHARE ROW EXCLUSIVE MODE NOWAIT', p_table);
        FOREACH b IN ARRAY big LOOP
            PERFORM carve_sort_block(b, NULL);
        END LOOP;
    EXCEPTION WHEN lock_not_available THEN
        NULL;  -- another writer is active: a later write cuts it
    END;
END;
$$;

-- Statement triggers for inserts and deletes; the arguments are the sorted
-- columns.
CREATE OR REPLACE FUNCTION count_sort_blocks() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    col text;
    touched bigint[];
BEGIN
    FOREACH col IN ARRAY TG_ARGV LOOP
        EXECUTE sort_keys_statement(TG_TABLE_NAME || '.' || col,
                                    CASE TG_OP WHEN 'INSERT' THEN 'SELECT %1$I AS v, id, 1 AS d FROM added'
                                               ELSE 'SELECT %1$I AS v, id, -1 AS d FROM removed' END)
        INTO touched USING TG_TABLE_NAME || '.' || col;
        PERFORM cut_sort_blocks(TG_TABLE_NAME, touched);
    END LOOP;
    RETURN NULL;
END;
$$;

-- Updates one row at a time, and only when a key changes (the trigger's WHEN).
-- They cut nothing: the rows of an update's later events are already in the
-- table, and a cut would count them twice; the next insert or delete cuts.
CREATE OR REPLACE FUNCTION count_sort_block_moves() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    col text;
BEGIN
    FOREACH col IN ARRAY TG_ARGV LOOP
        EXECUTE sort_keys_statement(TG_TABLE_NAME || '.' || col,
                                    'SELECT ($2).%1$I AS v, ($2).id AS id, -1 AS d
                                     UNION ALL SELECT ($3).%1$I, ($3).id, 1')
        USING TG_TABLE_NAME || '.' || col, OLD, NEW;
    END LOOP;
    RETURN NULL;
END;
$$;
-- step
-- The first block of each sort starts below every key (no row has id 0, and
-- no text sorts before the empty one); then the triggers, in one short lock
-- of each table's writes.
INSERT INTO sort_blocks (sort, lo_text, lo_time, lo_id)
VALUES ('issues.title', '', NULL, 0), ('issues.description', '', NULL, 0),
       ('users.name', '', NULL, 0), ('users.email', '', NULL, 0),
       ('users.created', NULL, '-infinity', 0)
ON CONFLICT DO NOTHING;
-- step
BEGIN;
DROP TRIGGER IF EXISTS issues_sort_blocks_added ON issues;
CREATE TRIGGER issues_sort_blocks_added AFTER INSERT ON issues
REFERENCING NEW TABLE AS added
FOR EACH STATEMENT EXECUTE FUNCTION count_sort_blocks('title', 'description');
DROP TRIGGER IF EXISTS issues_sort_blocks_removed ON issues;
CREATE TRIGGER issues_sort_blocks_removed AFTER DELETE ON issues
REFERENCING OLD TABLE AS removed
FOR EACH STATEMENT EXECUTE FUNCTION count_sort_blocks('title', 'description');
DROP TRIGGER IF EXISTS issues_sort_blocks_moved ON issues;
CREATE TRIGGER issues_sort_blocks_moved AFTER UPDATE OF id, title, description ON issues
FOR EACH ROW WHEN (OLD.title IS DISTINCT FROM NEW.title
                   OR OLD.description IS DISTINCT FROM NEW.description OR OLD.id <> NEW.id)
EXECUTE FUNCTION count_sort_block_moves('title', 'description');
COMMIT;
-- step
BEGIN;
DROP TRIGGER IF EXISTS users_sort_blocks_added ON users;
CREATE TRIGGER users_sort_blocks_added AFTER INSERT ON users
REFERENCING NEW TABLE AS added
FOR EACH STATEMENT EXECUTE FUNCTION count_sort_blocks('name', 'email', 'created');
DROP TRIGGER IF EXISTS users_sort_blocks_removed ON users;
CREATE TRIGGER users_sort_blocks_removed AFTER DELETE ON users
REFERENCING OLD TABLE AS removed
FOR EACH STATEMENT EXECUTE FUNCTION count_sort_blocks('name', 'email', 'created');
DROP TRIGGER IF EXISTS users_sort_blocks_moved ON users;
CREATE TRIGGER users_sort_blocks_moved AFTER UPDATE OF id, name, email, created ON users
FOR EACH ROW WHEN (OLD.name IS DISTINCT FROM NEW.name OR OLD.email IS DISTINCT FROM NEW.email
                   OR OLD.created IS DISTINCT FROM NEW.created OR OLD.id <> NEW.id)
EXECUTE FUNCTION count_sort_block_moves('name', 'email', 'created');
COMMIT;
-- step
-- The rows from before: each sort's last block is cut from its start, at
-- most 131,072 rows a time, each cut under a short lock of its table's
-- writes and committed at once. The cut's counts are exact (no other writer
-- is active while it walks); the block that stays open behind it is counted
-- again by its own cut.
DO $$
DECLARE
    s text;
    rest bigint;
BEGIN
    FOREACH s IN ARRAY ARRAY['issues.title', 'issues.description', 'users.name',
                             'users.email', 'users.created'] LOOP
        LOOP
            EXECUTE format('LOCK TABLE %I IN SHARE ROW EXCLUSIVE MODE', split_part(s, '.', 1));
            IF rest IS NULL THEN  -- the last block: all of it on a first run, after one a short tail
                EXECUTE format('SELECT block FROM sort_blocks WHERE sort = $1
                                ORDER BY %1$I DESC, lo_id DESC LIMIT 1', sort_block_key(s))
                INTO rest USING s;
            END IF;
            rest := carve_sort_block(rest, 131072);
            COMMIT;
            EXIT WHEN rest IS NULL;
        END LOOP;
    END LOOP;
END
$$;
