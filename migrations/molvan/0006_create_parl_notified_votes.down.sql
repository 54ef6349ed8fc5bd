DROP TABLE IF EXISTS parl_notified_votes;
