-- The blind-signature scheme an issue's key signs with; an issue keeps the
-- one it was created with. Existing issues sign as before.
ALTER TABLE issues ADD COLUMN IF NOT EXISTS scheme text NOT NULL DEFAULT 'raw'
    CONSTRAINT issues_scheme_check CHECK (scheme IN ('raw', 'rsabssa-sha384-pss-deterministic'));
