-- ecache.db revision 1 -> 2: the duplicate key and sequence number of a
-- cached event. The engine runs it inside one transaction.

ALTER TABLE transactions ADD COLUMN event_hash TEXT;
ALTER TABLE transactions ADD COLUMN event_sequence_id INTEGER;

UPDATE info SET revision = 2;
