-- SPDX-License-Identifier: MIT
-- The line's first schema: the stations' tokens, every history line as it
-- was received, one folded row per run, and the hourly tallies the summary
-- reads instead of counting runs one by one.

-- A station's token is kept only as its SHA-256; a revoked token stays listed.
CREATE TABLE tokens (
    id bigserial PRIMARY KEY,
    name text NOT NULL,
    token_sha256 text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now(),
    revoked_at timestamptz
);
-- One token in use per name.
CREATE UNIQUE INDEX tokens_active_name ON tokens (name) WHERE revoked_at IS NULL;

-- Each station (by its token's name): the host name its last batch gave and
-- when that batch came.
CREATE TABLE stations (
    name text PRIMARY KEY,
    host text NOT NULL,
    last_seen timestamptz NOT NULL
);

-- The lines as received: a run's started line and its outcome line, each at
-- most once (kind is 'started' or 'outcome').
CREATE TABLE received_lines (
    run_id text NOT NULL,
    kind text NOT NULL CHECK (kind IN ('started', 'outcome')),
    line jsonb NOT NULL,
    station_name text NOT NULL,
    received_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (run_id, kind)
);

-- One row per run, folded: the outcome line's fields once it came, else the
-- started line's. The columns are the history's fields.
CREATE TABLE runs (
    run_id text PRIMARY KEY,
    time timestamptz NOT NULL,
    station text NOT NULL,
    operator text NOT NULL,
    device text NOT NULL,
    slot text NOT NULL,
    model text NOT NULL,
    serial_number text NOT NULL,
    file text NOT NULL,
    file_sha256 text NOT NULL,
    file_version text NOT NULL,
    file_type text NOT NULL,
    outcome text NOT NULL,
    message text NOT NULL,
    error_code integer NOT NULL,
    attempts integer NOT NULL,
    frames bigint NOT NULL,
    resends bigint NOT NULL,
    timeouts bigint NOT NULL,
    elapsed_ms bigint NOT NULL,
    bytes_per_second bigint NOT NULL,
    tool_version text NOT NULL,
    station_name text NOT NULL,
    received_at timestamptz NOT NULL
);
CREATE INDEX runs_time ON runs (time, run_id);
CREATE INDEX runs_station_time ON runs (station_name, time);
-- A charger's runs are found by its serial number (then its model). A hash
-- index, because texts are stored as sent and a B-tree refuses an entry of
-- more than about 2.7 kB.
CREATE INDEX runs_serial_number ON runs USING hash (serial_number);

-- The runs by the hour of their time and station: every run, and those that
-- completed or failed (any outcome other than completed and started). Kept
-- by the ingest as runs come and change.
CREATE TABLE run_hours (
    hour timestamptz NOT NULL,
    station_name text NOT NULL,
    runs bigint NOT NULL,
    completed bigint NOT NULL,
    failed bigint NOT NULL,
    PRIMARY KEY (hour, station_name)
);

-- The failed runs by the hour of their time and their message.
CREATE TABLE failure_hours (
    hour timestamptz NOT NULL,
    message text NOT NULL,
    count bigint NOT NULL
);
-- By the message's digest, since a message may be longer than a B-tree entry.
CREATE UNIQUE INDEX failure_hours_message ON failure_hours (hour, md5(message));
