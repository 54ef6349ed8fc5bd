-- Members whom an admin confirmed against the party's roll. With
-- -vote-requires-approval only they get blind signatures; the role carries no
-- permission of its own.
INSERT INTO roles (code) VALUES ('member') ON CONFLICT (code) DO NOTHING;
