DROP TABLE IF EXISTS account_mails;
DROP TABLE IF EXISTS unsubscribe_tokens;
-- Tokens of the scopes that 0010 brought would be meaningless without it.
DELETE FROM tokens WHERE scope IN ('password-reset', 'email-change');
ALTER TABLE tokens DROP COLUMN IF EXISTS email;
ALTER TABLE users DROP COLUMN IF EXISTS parliament_mails;
