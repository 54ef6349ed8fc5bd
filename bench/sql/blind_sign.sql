\set uid random(1, 2000000000)
SELECT ui.id, ui.provider_id, ui.user_id, ui.provider_user_id, ui.password, ui.version FROM user_identities ui INNER JOIN tokens ON ui.id = tokens.user_identity_id WHERE tokens.hash = :hash AND tokens.scope = :scope AND tokens.expiry > :now;
SELECT id, email, phone_number, country, name, alt_name, date_of_birth, address, created, last_login, activated, version FROM users WHERE id = :me;
SELECT permissions.code FROM permissions INNER JOIN roles_permissions ON roles_permissions.permission_id = permissions.id INNER JOIN roles ON roles_permissions.role_id = roles.id INNER JOIN users_roles ON users_roles.role_id = roles.id WHERE users_roles.user_id = :me;
SELECT id, title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem, created, version FROM issues WHERE id = :issue;
INSERT INTO bench_blind_signs (user_id, issue_id) VALUES (:uid, :issue) ON CONFLICT DO NOTHING RETURNING created;
