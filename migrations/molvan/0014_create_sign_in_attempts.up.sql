-- Failed sign-ins per e-mail address, so that guessing one account's
-- password is limited whatever addresses the guesses come from. The address
-- is kept as the SHA-256 of its lower-case text; a row is dead once its window
-- has passed and is swept away.
CREATE TABLE IF NOT EXISTS sign_in_attempts (
    address_hash bytea PRIMARY KEY,
    failures integer NOT NULL,
    window_end timestamp with time zone NOT NULL
);
CREATE INDEX IF NOT EXISTS sign_in_attempts_window_end_idx ON sign_in_attempts (window_end);
