// SPDX-License-Identifier: MIT
// Reading a station's batch and storing it.
#include "ingest.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "run_rows.h"
#include "session/history_time.h"

namespace velmorin::line {

namespace {

using Json = nlohmann::json;

enum class FieldKind { Text, Integer, Count };

struct Field {
    std::string_view name;
    FieldKind kind;
};

// The history's fields and what each must hold.
constexpr Field kFields[] = {
    {"run_id", FieldKind::Text},
    {"time", FieldKind::Text},
    {"station", FieldKind::Text},
    {"operator", FieldKind::Text},
    {"device", FieldKind::Text},
    {"slot", FieldKind::Text},
    {"model", FieldKind::Text},
    {"serial_number", FieldKind::Text},
    {"file", FieldKind::Text},
    {"file_sha256", FieldKind::Text},
    {"file_version", FieldKind::Text},
    {"file_type", FieldKind::Text},
    {"outcome", FieldKind::Text},
    {"message", FieldKind::Text},
    {"error_code", FieldKind::Integer},
    {"attempts", FieldKind::Integer},
    {"frames", FieldKind::Count},
    {"resends", FieldKind::Count},
    {"timeouts", FieldKind::Count},
    {"elapsed_ms", FieldKind::Count},
    {"bytes_per_second", FieldKind::Count},
    {"tool_version", FieldKind::Text},
};

std::string LineField(std::size_t index, std::string_view field, std::string_view problem) {
    return "line " + std::to_string(index) + ": \"" + std::string(field) + "\" " +
           std::string(problem);
}

// Whether any text in the value (a key or a string) holds a NUL character,
// which PostgreSQL's texts cannot hold; the offending key's name if so.
bool HoldsNul(const Json& value, std::string& where) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    }
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (key.find('\0') != std::string::npos || HoldsNul(item, where)) {
                if (where.empty()) {
                    where = key;
                }
                return true;
            }
        }
    }
    if (value.is_array()) {
        for (const Json& item : value) {
            if (HoldsNul(item, where)) {
                return true;
            }
        }
    }
    return false;
}

void CheckField(std::size_t index, const Json& line, const Field& field) {
    const auto found = line.find(field.name);
    if (found == line.end()) {
        return;
    }
    switch (field.kind) {
    case FieldKind::Text:
        if (!found->is_string()) {
            throw BadBatch(LineField(index, field.name, "must be a text"));
        }
        return;
    case FieldKind::Integer:
        if (!found->is_number_integer() ||
            (found->is_number_unsigned()
                 ? found->get<std::uint64_t>() >
                       static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                 : (found->get<std::int64_t>() < std::numeric_limits<int>::min() ||
                    found->get<std::int64_t>() > std::numeric_limits<int>::max()))) {
            throw BadBatch(
                LineField(index, field.name, "must be a whole number that fits 32 bits"));
        }
        return;
    case FieldKind::Count:
        if (!found->is_number_integer() ||
            (found->is_number_unsigned()
                 ? found->get<std::uint64_t>() >
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 : found->get<std::int64_t>() < 0)) {
            throw BadBatch(LineField(index, field.name,
                                     "must be a whole number from 0 to 9223372036854775807"));
        }
        return;
    }
}

bool IsRunId(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

BatchLine ReadLine(std::size_t index, const Json& line) {
    if (!line.is_object()) {
        throw BadBatch("line " + std::to_string(index) + ": not a JSON object");
    }
    std::string where;
    if (HoldsNul(line, where)) {
        throw BadBatch(LineField(index, where, "holds a NUL character, which cannot be stored"));
    }
    for (const Field& field : kFields) {
        CheckField(index, line, field);
    }
    for (const std::string_view required : {"run_id", "time", "outcome"}) {
        if (!line.contains(required)) {
            throw BadBatch(LineField(index, required, "is missing"));
        }
    }
    if (!LedgerOutcomeFromName(line.at("outcome").get_ref<const std::string&>())) {
        throw BadBatch(LineField(index, "outcome", "is no outcome the history knows"));
    }
    std::string text = line.dump();
    std::optional<LedgerEntry> entry = ParseLedgerLine(text);
    if (!entry) {
        throw BadBatch("line " + std::to_string(index) + ": not a history line");
    }
    if (!IsRunId(entry->runId)) {
        throw BadBatch(LineField(index, "run_id", "must be 32 lowercase hex digits"));
    }
    const std::optional<std::chrono::sys_seconds> time = ParseHistoryTime(entry->time);
    if (!time || LedgerTime(*time) != entry->time) {
        throw BadBatch(LineField(
            index, "time", "must be a UTC time as the history writes it (2026-12-10T16:45:03Z)"));
    }
    return {std::move(*entry), std::move(text)};
}

// The hour a time as the history writes it falls in: "2026-12-10T16:00:00Z".
std::string HourOf(std::string_view time) {
    return std::string(time.substr(0, 13)) + ":00:00Z";
}

bool CountsAsFailed(LedgerOutcome outcome) {
    return outcome != LedgerOutcome::Completed && outcome != LedgerOutcome::Started;
}

// What of a run the hourly tallies count: its time, the token it came with,
// its outcome and message.
struct TallyKey {
    std::string time;
    std::string stationName;
    LedgerOutcome outcome = LedgerOutcome::Started;
    std::string message;
};

// The changes a batch makes to the hourly tallies, gathered so that each
// tally row is written once, in one order for every batch (two batches never
// wait for each other's rows crosswise), by one statement per table.
struct TallyChanges {
    struct Counts {
        std::int64_t runs = 0;
        std::int64_t completed = 0;
        std::int64_t failed = 0;
    };
    std::map<std::pair<std::string, std::string>, Counts> stations;        // (hour, station_name)
    std::map<std::pair<std::string, std::string>, std::int64_t> failures;  // (hour, message)

    // Counts a run in (`sign` 1) or out (-1).
    void Add(const TallyKey& run, std::int64_t sign) {
        const std::string hour = HourOf(run.time);
        Counts& counts = stations[{hour, run.stationName}];
        counts.runs += sign;
        if (run.outcome == LedgerOutcome::Completed) {
            counts.completed += sign;
        }
        if (CountsAsFailed(run.outcome)) {
            counts.failed += sign;
            failures[{hour, run.message}] += sign;
        }
    }

    void Write(Database& database) const {
        Json stationRows = Json::array();
        for (const auto& [key, counts] : stations) {
            if (counts.runs != 0 || counts.completed != 0 || counts.failed != 0) {
                stationRows.push_back({{"hour", key.first},
                                       {"station_name", key.second},
                                       {"runs", counts.runs},
                                       {"completed", counts.completed},
                                       {"failed", counts.failed}});
            }
        }
        if (!stationRows.empty()) {
            database.Exec(
                "INSERT INTO run_hours (hour, station_name, runs, completed, failed)"
                " SELECT hour, station_name, runs, completed, failed"
                " FROM jsonb_to_recordset($1::jsonb) AS t(hour timestamptz, station_name text,"
                " runs bigint, completed bigint, failed bigint)"
                " ON CONFLICT (hour, station_name) DO UPDATE SET"
                " runs = run_hours.runs + EXCLUDED.runs,"
                " completed = run_hours.completed + EXCLUDED.completed,"
                " failed = run_hours.failed + EXCLUDED.failed",
                {stationRows.dump()});
        }
        Json failureRows = Json::array();
        for (const auto& [key, count] : failures) {
            if (count != 0) {
                failureRows.push_back(
                    {{"hour", key.first}, {"message", key.second}, {"count", count}});
            }
        }
        if (!failureRows.empty()) {
            database.Exec(
                "INSERT INTO failure_hours (hour, message, count)"
                " SELECT hour, message, count"
                " FROM jsonb_to_recordset($1::jsonb) AS t(hour timestamptz, message text,"
                " count bigint)"
                " ON CONFLICT (hour, md5(message)) DO UPDATE SET"
                " count = failure_hours.count + EXCLUDED.count",
                {failureRows.dump()});
        }
    }
};

// The run's row as the line gives it: the history line's fields and the
// station's name on the line, as one element of the rows that kRunRows reads.
using RowsJson = nlohmann::ordered_json;
RowsJson RunObject(const LedgerEntry& entry, const std::string& stationName) {
    RowsJson object = LedgerFields(entry);
    object["station_name"] = stationName;
    return object;
}

// The runs' rows passed as $1, a JSON array of RunObject's objects.
#define VELMORIN_LINE_RUN_ROWS                                                               \
    " jsonb_to_recordset($1::jsonb) AS r(run_id text, time timestamptz, station text,"       \
    " operator text, device text, slot text, model text, serial_number text, file text,"     \
    " file_sha256 text, file_version text, file_type text, outcome text, message text,"      \
    " error_code integer, attempts integer, frames bigint, resends bigint, timeouts bigint," \
    " elapsed_ms bigint, bytes_per_second bigint, tool_version text, station_name text)"

// Adds the runs that have no row yet; returns the run_ids of those added (a
// run another batch added meanwhile is left out).
constexpr std::string_view kInsertRuns =
    "INSERT INTO runs (run_id, time, station, operator, device, slot, model, serial_number,"
    " file, file_sha256, file_version, file_type, outcome, message, error_code, attempts,"
    " frames, resends, timeouts, elapsed_ms, bytes_per_second, tool_version, station_name,"
    " received_at)"
    " SELECT run_id, time, station, operator, device, slot, model, serial_number, file,"
    " file_sha256, file_version, file_type, outcome, message, error_code, attempts, frames,"
    " resends, timeouts, elapsed_ms, bytes_per_second, tool_version, station_name, now()"
    " FROM" VELMORIN_LINE_RUN_ROWS " ON CONFLICT (run_id) DO NOTHING RETURNING run_id";

constexpr std::string_view kReplaceRuns =
    "UPDATE runs SET time = r.time, station = r.station, operator = r.operator,"
    " device = r.device, slot = r.slot, model = r.model, serial_number = r.serial_number,"
    " file = r.file, file_sha256 = r.file_sha256, file_version = r.file_version,"
    " file_type = r.file_type, outcome = r.outcome, message = r.message,"
    " error_code = r.error_code, attempts = r.attempts, frames = r.frames,"
    " resends = r.resends, timeouts = r.timeouts, elapsed_ms = r.elapsed_ms,"
    " bytes_per_second = r.bytes_per_second, tool_version = r.tool_version,"
    " station_name = r.station_name, received_at = now()"
    " FROM" VELMORIN_LINE_RUN_ROWS " WHERE runs.run_id = r.run_id";

#undef VELMORIN_LINE_RUN_ROWS

// A list of texts in PostgreSQL's array form: {"a","b"}.
std::string TextArray(const std::vector<std::string>& texts) {
    std::string array = "{";
    for (const std::string& text : texts) {
        if (array.size() > 1) {
            array += ',';
        }
        array += '"';
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                array += '\\';
            }
            array += c;
        }
        array += '"';
    }
    array += '}';
    return array;
}

// The rows `runIds` have already, locked until the batch's transaction ends,
// taken in the order of their run_ids: what the tallies count of each.
std::map<std::string, TallyKey> LockRuns(Database& database,
                                         const std::vector<std::string>& runIds) {
    const QueryResult rows = database.Exec(
        "SELECT run_id, " + std::string(kTimeColumn) +
            ", station_name, outcome, message FROM runs WHERE run_id = ANY($1::text[])"
            " ORDER BY run_id FOR UPDATE",
        {TextArray(runIds)});
    std::map<std::string, TallyKey> existing;
    for (int row = 0; row < rows.Rows(); ++row) {
        existing[std::string(rows.Text(row, 0))] = {
            std::string(rows.Text(row, 1)), std::string(rows.Text(row, 2)),
            LedgerOutcomeFromName(rows.Text(row, 3)).value_or(LedgerOutcome::Started),
            std::string(rows.Text(row, 4))};
    }
    return existing;
}

}  // namespace

Batch ReadBatch(std::string_view body) {
    const Json document = Json::parse(body, nullptr, false);
    if (document.is_discarded()) {
        throw BadBatch("the body is not JSON");
    }
    if (!document.is_object()) {
        throw BadBatch("the body is not a JSON object");
    }
    const auto station = document.find("station");
    if (station == document.end() || !station->is_string()) {
        throw BadBatch("\"station\" must be a text: the station's host name");
    }
    const auto lines = document.find("lines");
    if (lines == document.end() || !lines->is_array()) {
        throw BadBatch("\"lines\" must be an array of history lines");
    }
    if (lines->size() > kMaxBatchLines) {
        throw BatchTooLarge("a batch holds at most " + std::to_string(kMaxBatchLines) +
                            " lines; this one has " + std::to_string(lines->size()));
    }
    Batch batch;
    batch.station = station->get<std::string>();
    if (batch.station.find('\0') != std::string::npos) {
        throw BadBatch("\"station\" holds a NUL character, which cannot be stored");
    }
    batch.lines.reserve(lines->size());
    for (std::size_t index = 0; index < lines->size(); ++index) {
        batch.lines.push_back(ReadLine(index, (*lines)[index]));
    }
    return batch;
}

StoreResult StoreBatch(Database& database, const std::string& stationName, const Batch& batch) {
    // Each line once by run_id and kind (the first the batch holds; the
    // others are duplicates however the database answers), in the order of
    // their runs, so that batches touching the same runs take their rows in
    // one order; a run's lines stay in the batch's order.
    std::vector<const BatchLine*> lines;
    lines.reserve(batch.lines.size());
    for (const BatchLine& line : batch.lines) {
        lines.push_back(&line);
    }
    std::stable_sort(lines.begin(), lines.end(), [](const BatchLine* a, const BatchLine* b) {
        return a->entry.runId < b->entry.runId;
    });
    const auto kindOf = [](const BatchLine* line) {
        return line->entry.outcome == LedgerOutcome::Started ? "started" : "outcome";
    };
    std::vector<const BatchLine*> distinct;
    std::set<std::pair<std::string, std::string>> seen;
    for (const BatchLine* line : lines) {
        if (seen.emplace(line->entry.runId, kindOf(line)).second) {
            distinct.push_back(line);
        }
    }

    StoreResult result;
    Transaction transaction(database);
    database.Exec(
        "INSERT INTO stations (name, host, last_seen) VALUES ($1, $2, now())"
        " ON CONFLICT (name) DO UPDATE SET host = EXCLUDED.host, last_seen = EXCLUDED.last_seen",
        {stationName, batch.station});

    // The lines as received; those the line had before are not stored again.
    // (Passed as three arrays of texts, which the server reads with less work
    // than objects taken out of one JSON document.)
    std::vector<std::string> receivedRunIds;
    std::vector<std::string> receivedKinds;
    std::vector<std::string> receivedLines;
    for (const BatchLine* line : distinct) {
        receivedRunIds.push_back(line->entry.runId);
        receivedKinds.push_back(kindOf(line));
        receivedLines.push_back(line->received);
    }
    const QueryResult inserted = database.Exec(
        "INSERT INTO received_lines (run_id, kind, line, station_name, received_at)"
        " SELECT run_id, kind, line::jsonb, $4, now()"
        " FROM unnest($1::text[], $2::text[], $3::text[]) AS l(run_id, kind, line)"
        " ON CONFLICT (run_id, kind) DO NOTHING RETURNING run_id, kind",
        {TextArray(receivedRunIds), TextArray(receivedKinds), TextArray(receivedLines),
         stationName});
    std::set<std::pair<std::string, std::string>> stored;
    for (int row = 0; row < inserted.Rows(); ++row) {
        stored.emplace(std::string(inserted.Text(row, 0)), std::string(inserted.Text(row, 1)));
    }
    result.stored = stored.size();
    result.duplicates = batch.lines.size() - stored.size();

    // The new lines of each run, in the batch's order.
    std::map<std::string, std::vector<const LedgerEntry*>> runs;
    for (const BatchLine* line : distinct) {
        if (stored.count({line->entry.runId, kindOf(line)}) != 0) {
            runs[line->entry.runId].push_back(&line->entry);
        }
    }

    // Folds each run's new lines into its row: the first line makes a row
    // the run has not got, an outcome line takes the place of what the row
    // held, a started line leaves a row as it is. A run whose row another
    // batch added while this one folded is folded again over that row.
    TallyChanges tallies;
    std::vector<std::string> pending;
    for (const auto& [runId, entries] : runs) {
        pending.push_back(runId);
    }
    while (!pending.empty()) {
        const std::map<std::string, TallyKey> existing = LockRuns(database, pending);
        RowsJson added = RowsJson::array();
        RowsJson replaced = RowsJson::array();
        std::map<std::string, const LedgerEntry*> addedRuns;
        for (const std::string& runId : pending) {
            const auto before = existing.find(runId);
            const LedgerEntry* last = nullptr;
            for (const LedgerEntry* entry : runs.at(runId)) {
                if ((before == existing.end() && last == nullptr) ||
                    entry->outcome != LedgerOutcome::Started) {
                    last = entry;
                }
            }
            if (last == nullptr) {
                continue;
            }
            if (before == existing.end()) {
                added.push_back(RunObject(*last, stationName));
                addedRuns.emplace(runId, last);
                continue;
            }
            replaced.push_back(RunObject(*last, stationName));
            tallies.Add(before->second, -1);
            tallies.Add({last->time, stationName, last->outcome, last->message}, 1);
        }
        if (!replaced.empty()) {
            database.Exec(kReplaceRuns, {replaced.dump()});
        }
        pending.clear();
        if (added.empty()) {
            break;
        }
        const QueryResult rows = database.Exec(kInsertRuns, {added.dump()});
        for (int row = 0; row < rows.Rows(); ++row) {
            const auto run = addedRuns.find(std::string(rows.Text(row, 0)));
            if (run != addedRuns.end()) {
                const LedgerEntry& entry = *run->second;
                tallies.Add({entry.time, stationName, entry.outcome, entry.message}, 1);
                addedRuns.erase(run);
            }
        }
        for (const auto& [runId, entry] : addedRuns) {
            pending.push_back(runId);
        }
    }
    tallies.Write(database);
    transaction.Commit();
    return result;
}

}  // namespace velmorin::line
