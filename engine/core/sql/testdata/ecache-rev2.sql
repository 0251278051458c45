-- ecache.db at revision 2, with sample rows: the starting point of the 3.0.2
-- upgrade. Cached transactions with their duplicate key; no pending_events.

CREATE TABLE info (version INTEGER NOT NULL, revision INTEGER NOT NULL);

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

INSERT INTO info VALUES (1, 2);
INSERT INTO transactions (id, event_type, object_guid, event_trigger_time, event_hash, event_sequence_id)
    VALUES (3, 1, '{aa}', 1700000000, 'monitor-a42', 42);
INSERT INTO transactions (id, event_type, object_guid, event_trigger_time) VALUES (8, 2, '{bb}', 1700000060);
