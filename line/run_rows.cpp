// SPDX-License-Identifier: MIT
// Rows of `runs` as history entries and as the API's run objects.
#include "run_rows.h"

#include <nlohmann/json.hpp>

namespace velmorin::line {

namespace {

std::string TextAt(const QueryResult& rows, int row, int column) {
    return std::string(rows.Text(row, column));
}

}  // namespace

// Columns are read by position and must match kRunColumns' order; changing one means changing the
// other.
RunRow RunFromRow(const QueryResult& rows, int row) {
    RunRow run;
    LedgerEntry& entry = run.entry;
    entry.runId = TextAt(rows, row, 0);
    entry.time = TextAt(rows, row, 1);
    entry.station = TextAt(rows, row, 2);
    entry.operatorName = TextAt(rows, row, 3);
    entry.device = TextAt(rows, row, 4);
    entry.slot = TextAt(rows, row, 5);
    entry.model = TextAt(rows, row, 6);
    entry.serialNumber = TextAt(rows, row, 7);
    entry.file = TextAt(rows, row, 8);
    entry.fileSha256 = TextAt(rows, row, 9);
    entry.fileVersion = TextAt(rows, row, 10);
    entry.fileType = TextAt(rows, row, 11);
    // An outcome name the history does not know becomes Failed rather than an error.
    entry.outcome = LedgerOutcomeFromName(rows.Text(row, 12)).value_or(LedgerOutcome::Failed);
    entry.message = TextAt(rows, row, 13);
    entry.errorCode = static_cast<int>(rows.Integer(row, 14));
    entry.attempts = static_cast<int>(rows.Integer(row, 15));
    entry.frames = static_cast<std::uint64_t>(rows.Integer(row, 16));
    entry.resends = static_cast<std::uint64_t>(rows.Integer(row, 17));
    entry.timeouts = static_cast<std::uint64_t>(rows.Integer(row, 18));
    entry.elapsedMs = static_cast<std::uint64_t>(rows.Integer(row, 19));
    entry.bytesPerSecond = static_cast<std::uint64_t>(rows.Integer(row, 20));
    entry.toolVersion = TextAt(rows, row, 21);
    run.stationName = TextAt(rows, row, 22);
    run.receivedAt = TextAt(rows, row, 23);
    return run;
}

std::string RunJson(const RunRow& run) {
    // LedgerLine's text keeps the history's field order. pop_back drops its last character, so the
    // two extra fields go inside the same object before a new closing brace.
    std::string text = LedgerLine(run.entry);
    // The history line is one object; the line's own two fields go last.
    text.pop_back();
    text += ",\"station_name\":";
    // The replace handler turns invalid UTF-8 in a station name into U+FFFD instead of throwing.
    text += nlohmann::json(run.stationName)
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ",\"received_at\":";
    text += nlohmann::json(run.receivedAt).dump();
    text += '}';
    return text;
}

}  // namespace velmorin::line
