-- dbase.db at revision 12, with sample rows: the starting point of the 3.0.3
-- upgrade (the rows of dbase-rev11.sql after the 3.0.2 upgrade).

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
    dependent_last_status INTEGER DEFAULT 0
);
CREATE INDEX transactions_object_guid ON transactions (object_guid);
CREATE INDEX transactions_dependent ON transactions (dependent_transaction_id);
CREATE INDEX transactions_policy ON transactions (policy_id);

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

INSERT INTO info VALUES(1,12);
INSERT INTO policies VALUES(1,'Sales','sales staff',1,10,0,0,NULL,NULL,0,0,NULL,NULL,NULL);
INSERT INTO policies VALUES(2,'Engineering',NULL,0,20,0,0,NULL,NULL,0,0,'CN=Admin,DC=x',1700000000,NULL);
INSERT INTO ds_objects VALUES(1,'{11111111-0000-0000-0000-000000000001}','CN=Sales,DC=x',2,NULL,NULL,NULL,NULL);
INSERT INTO ds_objects VALUES(2,'{11111111-0000-0000-0000-000000000002}','CN=Eng,DC=x',2,NULL,NULL,NULL,NULL);
INSERT INTO ds_objects VALUES(5,'{11111111-0000-0000-0000-000000000005}','OU=Staff,DC=x',3,NULL,NULL,NULL,NULL);
INSERT INTO schedules VALUES(4,1,0,0,0,0,0,0,0,0,0,1800000000,500007,NULL,NULL,NULL,1,0,1700000000,0);
INSERT INTO schedules VALUES(6,1,1,0,0,0,0,0,0,0,0,1800003600,500002,NULL,NULL,NULL,-1,0,0,0);
INSERT INTO schema_attributes VALUES('user','department','Department');
INSERT INTO policy_associations VALUES(1,1,1);
INSERT INTO policy_associations VALUES(2,2,2);
INSERT INTO exceptions VALUES(1,2,0);
INSERT INTO exceptions VALUES(2,1,1);
INSERT INTO policy_query_targets VALUES(1,5);
INSERT INTO policy_query_targets VALUES(2,5);
INSERT INTO transactions VALUES(3,1,'{aa}',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);
INSERT INTO transactions VALUES(5,4,'{bb}',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,0,NULL,NULL,2,1,NULL,NULL,NULL,3,NULL,NULL,NULL);
INSERT INTO transactions VALUES(9,2,'{cc}',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,2,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);
UPDATE sqlite_sequence SET seq = 3 WHERE name = 'policies';
UPDATE sqlite_sequence SET seq = 5 WHERE name = 'ds_objects';
UPDATE sqlite_sequence SET seq = 6 WHERE name = 'schedules';
UPDATE sqlite_sequence SET seq = 9 WHERE name = 'transactions';
