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
