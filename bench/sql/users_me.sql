SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version
FROM user_identities ui
INNER JOIN tokens ON ui.id = tokens.user_identity_id
WHERE tokens.hash = :hash AND tokens.scope = :scope AND tokens.expiry > :now;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = :uid;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = :uid;
