-- Event-cache database (ecache.db), schema revision 4. The engine runs this
-- script inside one transaction on a database file it has just created.

CREATE TABLE info (
    version INTEGER NOT NULL,
    revision INTEGER NOT NULL
);

-- The transactions of queued events, kept to recognise an event sent twice.
CREATE TABLE transactions (
    id INTEGER PRIMARY KEY,
    event_type INTEGER,
    object_guid TEXT,
    object_fdn TEXT,
    object_type INTEGER,
    object_sam_account_name TEXT,
    object_netbios_domain TEXT,
    object_create_time INTEGER,
    object_delete_time INTEGER,
    event_trigger_time INTEGER,
    next_eligible_time INTEGER,
    state INTEGER,
    event_source TEXT,
    transaction_data TEXT,
    object_id INTEGER,
    policy_id INTEGER,
    try_count INTEGER,
    last_state_change_time INTEGER,
    abort INTEGER,
    dependent_transaction_id INTEGER,
    has_dependent_status INTEGER,
    dependent_succeeded INTEGER,
    dependent_last_status INTEGER,
    event_hash TEXT,
    event_sequence_id INTEGER
);
CREATE INDEX transactions_event_hash ON transactions (event_hash, event_trigger_time);

-- Accepted event record requests not yet turned into transactions. Ids are
-- never reused: the intake queues a committed request once, by id.
CREATE TABLE pending_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    eventdata TEXT
);

INSERT INTO info (version, revision) VALUES (1, 4);
