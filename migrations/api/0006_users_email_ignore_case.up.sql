-- One account per address, whatever the letter case, as in the full
-- platform's schema; the stored text keeps the letters as typed. The unique
-- index keeps the constraint's name, so a duplicate is reported as before.
-- Existing accounts that differ only in letter case stop the migration: they
-- must be merged by hand first.
CREATE UNIQUE INDEX users_email_lower_key ON users (lower(email));
ALTER TABLE users DROP CONSTRAINT users_email_key;
ALTER INDEX users_email_lower_key RENAME TO users_email_key;
