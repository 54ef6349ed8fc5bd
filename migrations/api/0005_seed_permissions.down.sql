DELETE FROM permissions WHERE code IN ('issues:read', 'issues:write', 'users:read');
