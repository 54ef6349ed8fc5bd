INSERT INTO permissions (code) VALUES ('issues:read'), ('issues:write'), ('users:read')
ON CONFLICT (code) DO NOTHING;
