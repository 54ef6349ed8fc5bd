CREATE TABLE IF NOT EXISTS issues (
    id bigserial PRIMARY KEY,
    title text NOT NULL,
    description text NOT NULL,
    start_time timestamp(6) with time zone NOT NULL,
    end_time timestamp(6) with time zone NOT NULL,
    created timestamp(6) with time zone NOT NULL DEFAULT now(),
    version integer NOT NULL DEFAULT 1
);

-- The title search compares the 'simple' text vector of the title.
CREATE INDEX IF NOT EXISTS issues_title_search_idx
    ON issues USING gin (to_tsvector('simple', title));
