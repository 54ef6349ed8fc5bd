DROP TRIGGER IF EXISTS blind_signs_count_removed ON blind_signs;
DROP FUNCTION IF EXISTS count_removed_blind_sign();
ALTER TABLE issues DROP COLUMN IF EXISTS blind_signs_removed;
