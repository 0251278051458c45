-- ecache.db revision 2 -> 3: accepted event record requests are kept until
-- they have been turned into transactions. The engine runs it inside one
-- transaction.

CREATE TABLE pending_events (
    id INTEGER PRIMARY KEY,
    eventdata TEXT
);

UPDATE info SET revision = 3;
