SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version
FROM user_identities ui
INNER JOIN tokens ON ui.id = tokens.user_identity_id
WHERE tokens.hash = :hash AND tokens.scope = :scope AND tokens.expiry > :now;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created,
       last_login, activated, version
FROM users
WHERE id = :uid;
SELECT permissions.code
FROM permissions
INNER JOIN roles_permissions ON roles_permissions.permission_id = permissions.id
INNER JOIN roles ON roles_permissions.role_id = roles.id
INNER JOIN users_roles ON users_roles.role_id = roles.id
WHERE users_roles.user_id = :uid;
SELECT COUNT(*) OVER(), id, title, description, start_time, end_time, created, version
FROM issues
WHERE (to_tsvector('simple', title) @@ plainto_tsquery('simple', '') OR '' = '')
ORDER BY id DESC, id ASC
LIMIT :limit OFFSET :offset;
SELECT issue_id FROM blind_signs WHERE user_id = :uid AND issue_id = ANY(:ids::bigint[]);
