-- The strings database (strings.db): display texts that ship with the engine.
-- The build turns this script into strings.db with the sqlite3 program.

CREATE TABLE attribute_names (
    attribute_name TEXT NOT NULL PRIMARY KEY,
    friendly_name TEXT NOT NULL
);

CREATE TABLE event_types (
    event_type INTEGER NOT NULL,
    type_string TEXT
);

CREATE TABLE event_states (
    event_type INTEGER NOT NULL,
    event_state INTEGER NOT NULL,
    state_string TEXT
);

-- Friendly names that take the place of a schema attribute's adminDisplayName.
INSERT INTO attribute_names (attribute_name, friendly_name) VALUES
    ('cn', 'Common Name'),
    ('company', 'Company'),
    ('department', 'Department'),
    ('description', 'Description'),
    ('displayName', 'Display Name'),
    ('division', 'Division'),
    ('employeeID', 'Employee ID'),
    ('employeeType', 'Employee Type'),
    ('givenName', 'First Name'),
    ('l', 'City'),
    ('mail', 'E-mail Address'),
    ('manager', 'Manager'),
    ('physicalDeliveryOfficeName', 'Office'),
    ('postalCode', 'ZIP/Postal Code'),
    ('sAMAccountName', 'Logon Name (pre-Windows 2000)'),
    ('sn', 'Last Name'),
    ('st', 'State/Province'),
    ('streetAddress', 'Street'),
    ('telephoneNumber', 'Telephone Number'),
    ('title', 'Job Title'),
    ('userPrincipalName', 'User Logon Name');

-- Display names of the engine's event types and of their processing states
-- (state 4 is final where a stored row can carry it; the engine adds those rows
-- to a strings database from before them).
INSERT INTO event_types (event_type, type_string) VALUES
    (1, 'Create User'),
    (2, 'Move User'),
    (4, 'Delete User'),
    (5, 'Set Policy User'),
    (101, 'Remove Collaborative Member'),
    (104, 'Delete Collaborative Storage'),
    (200, 'Synchronize Policy');

INSERT INTO event_states (event_type, event_state, state_string) VALUES
    (1, 0, 'New'), (1, 1, 'Looking Up User'), (1, 2, 'Synchronizing User'), (1, 3, 'Done'), (1, 4, 'Done'),
    (2, 0, 'New'), (2, 1, 'Looking Up User'), (2, 2, 'Synchronizing User'), (2, 3, 'Done'),
    (4, 0, 'New'), (4, 1, 'Waiting For Deletion'), (4, 2, 'Removing Object Record'), (4, 3, 'Done'), (4, 4, 'Done'),
    (5, 0, 'New'), (5, 1, 'Looking Up User'), (5, 2, 'Synchronizing User'), (5, 3, 'Done'),
    (101, 0, 'New'), (101, 1, 'Looking Up User'), (101, 2, 'Synchronizing User With Group'), (101, 3, 'Done'),
    (101, 4, 'Done'),
    (104, 0, 'New'), (104, 1, 'Waiting For Deletion'), (104, 2, 'Removing Policies And Record'), (104, 3, 'Done'),
    (104, 4, 'Done'),
    (200, 0, 'New'), (200, 1, 'Synchronizing Groups'), (200, 2, 'Done'), (200, 3, 'Done');
