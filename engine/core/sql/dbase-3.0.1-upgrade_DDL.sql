-- dbase.db revision 10 -> 11: who changed a policy last and its path type;
-- the scheduler's run state. The engine runs it inside one transaction.

ALTER TABLE policies ADD COLUMN modifier TEXT;
ALTER TABLE policies ADD COLUMN modified_ts INTEGER;
ALTER TABLE policies ADD COLUMN pathtype INTEGER;

ALTER TABLE schedules ADD COLUMN in_progress INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schedules ADD COLUMN last_run INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schedules ADD COLUMN last_run_status INTEGER NOT NULL DEFAULT 0;

UPDATE info SET revision = 11;
