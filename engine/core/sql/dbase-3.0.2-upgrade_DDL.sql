-- dbase.db revision 11 -> 12: the relation tables get foreign keys that
-- cascade the delete of a policy or an object; rows whose policy or object is
-- gone are dropped. A policy's schedules go with it (trigger). The engine runs
-- it inside one transaction.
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
