-- ecache.db at revision 3, with sample rows: the starting point of the 3.0.3
-- upgrade. Cached transactions and two pending requests (the later one's
-- neighbour deleted, so its id is not the next row id).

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

-- Accepted event record requests not yet turned into transactions.
CREATE TABLE pending_events (
    id INTEGER PRIMARY KEY,
    eventdata TEXT
);

INSERT INTO info VALUES (1, 3);
INSERT INTO transactions (id, event_type, object_guid, event_trigger_time, event_hash, event_sequence_id)
    VALUES (3, 1, '{aa}', 1700000000, 'monitor-a|42', 42);
INSERT INTO transactions (id, event_type, object_guid, event_trigger_time) VALUES (8, 2, '{bb}', 1700000060);
INSERT INTO pending_events (id, eventdata) VALUES (4, '<RECORD><VERSION>2</VERSION></RECORD>');
INSERT INTO pending_events (id, eventdata) VALUES (7, '<RECORD><VERSION>1</VERSION></RECORD>');
