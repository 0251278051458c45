-- dbase.db revision 11 -> 12: the relation tables get foreign keys that
-- cascade the delete of a policy or an object; rows whose policy or object is
-- gone are dropped. A policy's schedules go with it (trigger). transactions is
-- rebuilt with its keys and defaults. The engine runs it inside one
-- transaction.
--
-- Only the relation tables are rebuilt: with foreign keys on, dropping a parent
-- table (policies, ds_objects) would run the cascades.

DROP VIEW IF EXISTS policy_associations_view;
DROP VIEW IF EXISTS schedule_queue_view;
DROP TRIGGER IF EXISTS policies_delete_schedules;

CREATE TEMP TABLE old_policy_associations AS SELECT id, object_id, policy_id FROM policy_associations;
CREATE TEMP TABLE old_exceptions AS SELECT policy_id, object_id, exception_type FROM exceptions;
CREATE TEMP TABLE old_policy_query_targets AS SELECT policy_id, object_id FROM policy_query_targets;
DROP TABLE policy_associations;
DROP TABLE exceptions;
DROP TABLE policy_query_targets;

CREATE TABLE policy_associations (
    id INTEGER PRIMARY KEY,
    object_id INTEGER NOT NULL REFERENCES ds_objects (id) ON DELETE CASCADE,
    policy_id INTEGER NOT NULL REFERENCES policies (id) ON DELETE CASCADE
);
CREATE INDEX policy_associations_object ON policy_associations (object_id);
CREATE INDEX policy_associations_policy ON policy_associations (policy_id);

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

INSERT INTO policy_associations (id, object_id, policy_id)
    SELECT id, object_id, policy_id FROM old_policy_associations
    WHERE policy_id IN (SELECT id FROM policies) AND object_id IN (SELECT id FROM ds_objects);
INSERT INTO exceptions (policy_id, object_id, exception_type)
    SELECT policy_id, object_id, exception_type FROM old_exceptions
    WHERE policy_id IN (SELECT id FROM policies) AND object_id IN (SELECT id FROM ds_objects)
      AND exception_type IN (0, 1);
INSERT INTO policy_query_targets (policy_id, object_id)
    SELECT policy_id, object_id FROM old_policy_query_targets
    WHERE policy_id IN (SELECT id FROM policies) AND object_id IN (SELECT id FROM ds_objects);

DROP TABLE old_policy_associations;
DROP TABLE old_exceptions;
DROP TABLE old_policy_query_targets;

-- transactions gets ids that are never reused and a dependent link that goes
-- with the row it names: a link to a row that is gone (or 0, -1) is dropped,
-- so is an object or policy id of 0 or -1.
CREATE TEMP TABLE old_transactions AS SELECT * FROM transactions;
DROP TABLE transactions;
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

INSERT INTO transactions (
    id, event_type, object_guid, object_fdn, object_type, object_sam_account_name, object_netbios_domain,
    object_create_time, object_delete_time, event_trigger_time, next_eligible_time, state, event_source,
    transaction_data, object_id, policy_id, try_count, last_state_change_time, abort, dependent_transaction_id,
    has_dependent_status, dependent_succeeded, dependent_last_status)
    SELECT id, COALESCE(event_type, 0), object_guid, object_fdn, object_type, object_sam_account_name,
           object_netbios_domain, object_create_time, object_delete_time, event_trigger_time, next_eligible_time,
           state, event_source, transaction_data,
           CASE WHEN object_id > 0 THEN object_id END,
           CASE WHEN policy_id > 0 THEN policy_id END,
           try_count, last_state_change_time, abort,
           CASE WHEN dependent_transaction_id > 0
                 AND dependent_transaction_id IN (SELECT id FROM old_transactions)
                THEN dependent_transaction_id END,
           has_dependent_status, dependent_succeeded, dependent_last_status
    FROM old_transactions;
DROP TABLE old_transactions;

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

UPDATE info SET revision = 12;
