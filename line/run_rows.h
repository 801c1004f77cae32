// SPDX-License-Identifier: MIT
// A folded run as the line keeps it in `runs`: the columns every query reads
// and the run as the API gives it (the history's fields, then station_name
// and received_at).
#pragma once

#include <string>
#include <string_view>

#include "database.h"
#include "session/ledger.h"

namespace velmorin::line {

// A time column as the history writes times ("2026-12-10T16:45:03Z").
#define VELMORIN_LINE_TIME(column) \
    "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')"

inline constexpr std::string_view kTimeColumn = VELMORIN_LINE_TIME("time");

// The columns RunFromRow reads, in its order.
inline constexpr std::string_view kRunColumns =
    "run_id, " VELMORIN_LINE_TIME("time") ", station, operator, device, slot, model,"
    " serial_number, file, file_sha256, file_version, file_type, outcome, message, error_code,"
    " attempts, frames, resends, timeouts, elapsed_ms, bytes_per_second, tool_version,"
    " station_name, " VELMORIN_LINE_TIME("received_at");

struct RunRow {
    LedgerEntry entry;
    std::string stationName;  // the name of the token it came with
    std::string receivedAt;   // when its last line came, as the history writes times
};

// The run in row `row` of a result whose first columns are kRunColumns.
RunRow RunFromRow(const QueryResult& rows, int row);

// The run as one JSON object: the history line's fields in the history's
// order, then "station_name" and "received_at".
std::string RunJson(const RunRow& run);

}  // namespace velmorin::line
