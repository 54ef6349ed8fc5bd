-- The ballot box publishes how many blind signatures an issue's key made:
-- the rows of blind_signs, plus those that left with their member (a deleted
-- member's ballot stays in the box, so their signature must stay counted).
ALTER TABLE issues ADD COLUMN IF NOT EXISTS blind_signs_removed bigint NOT NULL DEFAULT 0;

CREATE OR REPLACE FUNCTION count_removed_blind_sign() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE issues SET blind_signs_removed = blind_signs_removed + 1 WHERE id = OLD.issue_id;
    RETURN NULL;
END;
$$;

DROP TRIGGER IF EXISTS blind_signs_count_removed ON blind_signs;
CREATE TRIGGER blind_signs_count_removed AFTER DELETE ON blind_signs
FOR EACH ROW EXECUTE FUNCTION count_removed_blind_sign();
