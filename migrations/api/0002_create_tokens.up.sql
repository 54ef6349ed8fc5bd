-- Only the SHA-256 digest of a token is kept; lookups go by it.
CREATE TABLE IF NOT EXISTS tokens (
    hash bytea PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    user_identity_id bigint NOT NULL REFERENCES user_identities (id) ON DELETE CASCADE,
    expiry timestamp(6) with time zone NOT NULL,
    scope text NOT NULL
);

-- Serve the cascades from users and identities and the per-member deletion.
CREATE INDEX IF NOT EXISTS tokens_user_id_idx ON tokens (user_id);
CREATE INDEX IF NOT EXISTS tokens_user_identity_id_idx ON tokens (user_identity_id);
