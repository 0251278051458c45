-- dbase.db revision 12 -> 13: a transaction made from a monitor record keeps
-- the record's duplicate key, written in the same commit as the row, so that
-- a start after a crash can restore a cache entry that did not land. The
-- engine runs it inside one transaction.

ALTER TABLE transactions ADD COLUMN event_hash TEXT DEFAULT NULL;
CREATE INDEX transactions_event_hash ON transactions (event_hash);

UPDATE info SET revision = 13;
