DROP TRIGGER IF EXISTS issues_title_words ON issues;
DROP FUNCTION IF EXISTS index_title_words();
DROP TABLE IF EXISTS title_words;
DROP TABLE IF EXISTS id_blocks;
-- The row counter as 0012_counters_and_ordered_indexes made it.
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
