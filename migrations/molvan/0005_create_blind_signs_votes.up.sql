-- Who asked for a signature on which issue; the key allows one per pair.
CREATE TABLE IF NOT EXISTS blind_signs (
    user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    issue_id bigint NOT NULL REFERENCES issues (id) ON DELETE CASCADE,
    created timestamp(6) with time zone NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, issue_id)
);

CREATE INDEX IF NOT EXISTS blind_signs_issue_id_idx ON blind_signs (issue_id);

-- Anonymous votes: no column refers to a member.
CREATE TABLE IF NOT EXISTS votes (
    id bigserial PRIMARY KEY,
    option_id bigint NOT NULL REFERENCES options (id) ON DELETE CASCADE,
    nonce bytea NOT NULL,
    signature bytea NOT NULL CONSTRAINT votes_signature_key UNIQUE,
    created timestamp(6) with time zone NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS votes_option_id_idx ON votes (option_id);
