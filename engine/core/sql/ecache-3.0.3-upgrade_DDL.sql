-- ecache.db revision 3 -> 4: pending request ids are never reused (the intake
-- appends a committed request to its queue once, by id), and the duplicate
-- check finds a key by index. The engine runs it inside one transaction.

CREATE TABLE pending_events_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    eventdata TEXT
);
INSERT INTO pending_events_new (id, eventdata) SELECT id, eventdata FROM pending_events;
DROP TABLE pending_events;
ALTER TABLE pending_events_new RENAME TO pending_events;

CREATE INDEX transactions_event_hash ON transactions (event_hash, event_trigger_time);

UPDATE info SET revision = 4;
