-- Main engine database (dbase.db), schema revision 13. The engine runs this
-- script inside one transaction on a database file it has just created.

CREATE TABLE info (
    version INTEGER NOT NULL,
    revision INTEGER NOT NULL
);

-- Policy ids are never reused: transactions and schedules carry them.
CREATE TABLE policies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    weight INTEGER NOT NULL DEFAULT 0,
    inheritance_flags INTEGER NOT NULL DEFAULT 0,
    inheritance_depth INTEGER NOT NULL DEFAULT 0,
    query TEXT,
    ldap_query TEXT,
    use_ldap INTEGER NOT NULL DEFAULT 0,
    container_search_flags INTEGER NOT NULL DEFAULT 0,
    modifier TEXT,
    modified_ts INTEGER,
    pathtype INTEGER
);

-- Directory objects that policies refer to; one row per objectGUID.
CREATE TABLE ds_objects (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    guid TEXT NOT NULL UNIQUE,
    fdn TEXT,
    type INTEGER,
    sam_account_name TEXT,
    netbios_domain TEXT,
    create_time INTEGER,
    delete_time INTEGER DEFAULT NULL
);
CREATE INDEX ds_objects_fdn ON ds_objects (fdn);

-- The relation tables lose their rows with the policy or the object they name.
CREATE TABLE policy_associations (
    id INTEGER PRIMARY KEY,
    object_id INTEGER NOT NULL REFERENCES ds_objects (id) ON DELETE CASCADE,
    policy_id INTEGER NOT NULL REFERENCES policies (id) ON DELETE CASCADE
);
CREATE INDEX policy_associations_object ON policy_associations (object_id);
CREATE INDEX policy_associations_policy ON policy_associations (policy_id);

-- exception_type: 0 explicit inclusion, 1 explicit exclusion.
CREATE TABLE exceptions (
    policy_id INTEGER NOT NULL REFERENCES policies (id) ON DELETE CASCADE,
    object_id INTEGER NOT NULL REFERENCES ds_objects (id) ON DELETE CASCADE,
    exception_type INTEGER NOT NULL CHECK (exception_type IN (0, 1))
);
CREATE INDEX exceptions_policy ON exceptions (policy_id, exception_type);
CREATE INDEX exceptions_object ON exceptions (object_id);

CREATE TABLE policy_query_targets (
    policy_id INTEGER NOT NULL REFERENCES policies (id) ON DELETE CASCADE,
    object_id INTEGER NOT NULL REFERENCES ds_objects (id) ON DELETE CASCADE
);
CREATE INDEX policy_query_targets_policy ON policy_query_targets (policy_id);
CREATE INDEX policy_query_targets_object ON policy_query_targets (object_id);

-- policy_id is -1 for a schedule without a policy, so the policy's schedules
-- go with it through a trigger rather than a foreign key.
CREATE TABLE schedules (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    enabled INTEGER NOT NULL DEFAULT 0,
    system INTEGER NOT NULL DEFAULT 0,
    start_date INTEGER NOT NULL DEFAULT 0,
    time_offset INTEGER NOT NULL DEFAULT 0,
    recurrence INTEGER NOT NULL DEFAULT 0,
    weekly_day INTEGER NOT NULL DEFAULT 0,
    monthly_recurrence INTEGER NOT NULL DEFAULT 0,
    monthly_day INTEGER NOT NULL DEFAULT 0,
    monthly_ordinal INTEGER NOT NULL DEFAULT 0,
    monthly_ordinal_day INTEGER NOT NULL DEFAULT 0,
    next_run INTEGER NOT NULL DEFAULT 0,
    command INTEGER NOT NULL DEFAULT 0,
    param_data TEXT,
    description TEXT,
    user_guid TEXT,
    policy_id INTEGER NOT NULL DEFAULT -1,
    in_progress INTEGER NOT NULL DEFAULT 0,
    last_run INTEGER NOT NULL DEFAULT 0,
    last_run_status INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX schedules_policy ON schedules (policy_id);

CREATE TABLE schema_attributes (
    object_name TEXT NOT NULL,
    attribute_name TEXT NOT NULL,
    admin_display_name TEXT
);

-- One row per queued event, from queueing to its end. Ids are never reused,
-- so a stale transaction log file or an abort by id never meets a newer event.
-- A dependent's link to a transaction goes with that transaction's row; object
-- and policy ids are not keys (a finishing event may delete its own object,
-- and a policy in use refuses deletion by itself).
CREATE TABLE transactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type INTEGER NOT NULL DEFAULT 0,
    object_guid TEXT,
    object_fdn TEXT,
    object_type INTEGER DEFAULT 0,
    object_sam_account_name TEXT,
    object_netbios_domain TEXT,
    object_create_time INTEGER DEFAULT 0,
    object_delete_time INTEGER DEFAULT 0,
    event_trigger_time INTEGER DEFAULT 0,
    next_eligible_time INTEGER DEFAULT 0,
    state INTEGER DEFAULT 0,
    event_source TEXT,
    transaction_data TEXT,
    object_id INTEGER DEFAULT NULL,
    policy_id INTEGER DEFAULT NULL,
    try_count INTEGER DEFAULT 0,
    last_state_change_time INTEGER DEFAULT 0,
    abort INTEGER DEFAULT 0,
    dependent_transaction_id INTEGER DEFAULT NULL REFERENCES transactions (id) ON DELETE SET NULL,
    has_dependent_status INTEGER DEFAULT 0,
    dependent_succeeded INTEGER DEFAULT 0,
    dependent_last_status INTEGER DEFAULT 0,
    -- The duplicate key of the monitor record the event was made from.
    event_hash TEXT DEFAULT NULL
);
CREATE INDEX transactions_object_guid ON transactions (object_guid);
CREATE INDEX transactions_dependent ON transactions (dependent_transaction_id);
CREATE INDEX transactions_policy ON transactions (policy_id);
CREATE INDEX transactions_event_hash ON transactions (event_hash);

CREATE TRIGGER policies_delete_schedules AFTER DELETE ON policies
BEGIN
    DELETE FROM schedules WHERE policy_id = OLD.id;
END;

-- Every association row: associating an object with a policy removes its
-- association with any other policy, so an object belongs to one policy.
CREATE VIEW policy_associations_view AS
    SELECT id, object_id, policy_id FROM policy_associations;

-- The schedules the scheduler may queue; it checks neither flag itself.
CREATE VIEW schedule_queue_view AS
    SELECT id, next_run, system FROM schedules WHERE enabled = 1 AND in_progress = 0;

INSERT INTO info (version, revision) VALUES (1, 13);
