SELECT id, title, description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem, created, version FROM issues WHERE id = :issue;
SELECT issue_id FROM options WHERE id = :opt;
INSERT INTO votes (option_id, nonce, signature) VALUES (:opt, decode(md5(random()::text), 'hex'), decode(repeat(md5(random()::text || clock_timestamp()::text), 16), 'hex')) RETURNING id, created;
