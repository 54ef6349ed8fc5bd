DELETE FROM roles WHERE code = 'member';
