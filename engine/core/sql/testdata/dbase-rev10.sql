-- dbase.db at revision 10, with sample rows: the starting point of the
-- 3.0.1 and 3.0.2 upgrades. Relation tables without foreign keys; the
-- association to policy 3 (deleted) and the exception naming object 9 (never
-- stored) are orphans that the upgrade drops.

CREATE TABLE info (version INTEGER NOT NULL, revision INTEGER NOT NULL);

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
    container_search_flags INTEGER NOT NULL DEFAULT 0
);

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

CREATE TABLE policy_associations (id INTEGER PRIMARY KEY, object_id INTEGER, policy_id INTEGER);
CREATE TABLE exceptions (policy_id INTEGER, object_id INTEGER, exception_type INTEGER);
CREATE TABLE policy_query_targets (policy_id INTEGER, object_id INTEGER);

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
    policy_id INTEGER NOT NULL DEFAULT -1
);
CREATE INDEX schedules_policy ON schedules (policy_id);

CREATE TABLE schema_attributes (
    object_name TEXT NOT NULL,
    attribute_name TEXT NOT NULL,
    admin_display_name TEXT
);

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
    dependent_last_status INTEGER
);

CREATE VIEW policy_associations_view AS SELECT id, object_id FROM policy_associations;
CREATE VIEW schedule_queue_view AS SELECT id, next_run, system FROM schedules WHERE enabled = 1;

INSERT INTO info VALUES (1, 10);
INSERT INTO policies (id, name, description, enabled, weight) VALUES (1, 'Sales', 'sales staff', 1, 10);
INSERT INTO policies (id, name, description, enabled, weight) VALUES (2, 'Engineering', NULL, 0, 20);
INSERT INTO policies (id, name) VALUES (3, 'Retired');
DELETE FROM policies WHERE id = 3;
INSERT INTO ds_objects (id, guid, fdn, type) VALUES (1, '{11111111-0000-0000-0000-000000000001}', 'CN=Sales,DC=x', 2);
INSERT INTO ds_objects (id, guid, fdn, type) VALUES (2, '{11111111-0000-0000-0000-000000000002}', 'CN=Eng,DC=x', 2);
INSERT INTO ds_objects (id, guid, fdn, type) VALUES (5, '{11111111-0000-0000-0000-000000000005}', 'OU=Staff,DC=x', 3);
INSERT INTO policy_associations VALUES (1, 1, 1);
INSERT INTO policy_associations VALUES (2, 2, 2);
INSERT INTO policy_associations VALUES (7, 5, 3);
INSERT INTO exceptions VALUES (1, 2, 0);
INSERT INTO exceptions VALUES (2, 1, 1);
INSERT INTO exceptions VALUES (1, 9, 1);
INSERT INTO policy_query_targets VALUES (1, 5);
INSERT INTO policy_query_targets VALUES (2, 5);
INSERT INTO schedules (id, enabled, next_run, command, policy_id) VALUES (4, 1, 1800000000, 500007, 1);
INSERT INTO schedules (id, enabled, system, next_run, command) VALUES (6, 1, 1, 1800003600, 500002);
INSERT INTO schema_attributes VALUES ('user', 'department', 'Department');
-- Transactions: ids 0 and -1 mean none; 7 is gone, so 9's link to it is dropped.
INSERT INTO transactions (id, event_type, object_guid, state, object_id, policy_id, dependent_transaction_id)
    VALUES (3, 1, '{aa}', 1, 0, 0, NULL), (5, 4, '{bb}', 0, 2, 1, 3), (9, 2, '{cc}', 2, -1, -1, 7);
