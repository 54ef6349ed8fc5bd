INSERT INTO roles (code) VALUES ('viewer'), ('admin')
ON CONFLICT (code) DO NOTHING;

INSERT INTO permissions (code) VALUES ('issues:read'), ('issues:write'), ('users:read')
ON CONFLICT (code) DO NOTHING;

INSERT INTO roles_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM (VALUES ('viewer', 'issues:read'),
             ('admin', 'issues:read'),
             ('admin', 'issues:write'),
             ('admin', 'users:read')) AS pairs (role_code, permission_code)
JOIN roles r ON r.code = pairs.role_code
JOIN permissions p ON p.code = pairs.permission_code
ON CONFLICT DO NOTHING;
