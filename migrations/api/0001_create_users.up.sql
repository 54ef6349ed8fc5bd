-- Members of the API-only program: a smaller record than the full platform's.
CREATE TABLE IF NOT EXISTS users (
    id bigserial PRIMARY KEY,
    email text NOT NULL CONSTRAINT users_email_key UNIQUE,
    name text NOT NULL,
    alt_name text,
    created timestamp(6) with time zone NOT NULL DEFAULT now(),
    last_login timestamp(6) with time zone NOT NULL DEFAULT now(),
    activated boolean NOT NULL DEFAULT false,
    version integer NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS user_identities (
    id bigserial PRIMARY KEY,
    provider_id bigint NOT NULL,
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    provider_user_id text NOT NULL,
    password bytea NOT NULL,
    version integer NOT NULL DEFAULT 1,
    CONSTRAINT user_identities_provider_id_provider_user_id_key
        UNIQUE (provider_id, provider_user_id)
);

CREATE INDEX IF NOT EXISTS user_identities_user_id_idx ON user_identities (user_id);
