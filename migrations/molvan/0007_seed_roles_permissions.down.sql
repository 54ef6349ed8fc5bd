DELETE FROM roles_permissions
WHERE (role_id, permission_id) IN (
    SELECT r.id, p.id
    FROM roles r, permissions p
    WHERE (r.code, p.code) IN (('viewer', 'issues:read'), ('admin', 'issues:read'),
                               ('admin', 'issues:write'), ('admin', 'users:read')));
DELETE FROM permissions WHERE code IN ('issues:read', 'issues:write', 'users:read');
DELETE FROM roles WHERE code IN ('viewer', 'admin');
