-- One account per address, whatever the letter case, as in the full
-- platform's schema; the stored text keeps the letters as typed. The unique
-- index keeps the constraint's name, so a duplicate is reported as before.
-- Existing accounts that differ only in letter case stop the migration: they
-- must be merged by hand first. Safe to apply twice.
ALTER TABLE users DROP CONSTRAINT IF EXISTS users_email_key;
CREATE UNIQUE INDEX IF NOT EXISTS users_email_key ON users (lower(email));
