DROP TABLE IF EXISTS parl_watcher_deliveries;
