-- Numbers of parliamentary votes about which members were mailed.
CREATE TABLE IF NOT EXISTS parl_notified_votes (
    number text PRIMARY KEY,
    created timestamp(6) with time zone NOT NULL DEFAULT now()
);
