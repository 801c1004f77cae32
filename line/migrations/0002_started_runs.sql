-- SPDX-License-Identifier: MIT
-- The runs in progress (started, no outcome yet) by their time: the summary
-- counts them per station on every refresh of the dashboard, and without this
-- index that count read every run of the line.
CREATE INDEX runs_started_time ON runs (time) WHERE outcome = 'started';
