-- One account per address: addresses compare without regard to letter case
-- (the stored text keeps the letters as typed). The unique index keeps the
-- constraint's name, so a duplicate is reported as before.
DO $$
DECLARE
    clashes text;
BEGIN
    SELECT string_agg(format('%s (ids %s)', address, ids), '; ' ORDER BY address)
      INTO clashes
      FROM (SELECT lower(email) AS address, string_agg(id::text, ', ' ORDER BY id) AS ids
              FROM users GROUP BY lower(email) HAVING count(*) > 1) c;
    IF clashes IS NOT NULL THEN
        RAISE EXCEPTION 'accounts whose e-mail addresses differ only in letter case: %', clashes
            USING HINT = 'Merge or delete these accounts (or change their addresses), then migrate again.';
    END IF;
END
$$;

ALTER TABLE users DROP CONSTRAINT IF EXISTS users_email_key;
CREATE UNIQUE INDEX IF NOT EXISTS users_email_key ON users (lower(email));
