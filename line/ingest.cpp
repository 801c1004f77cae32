// SPDX-License-Identifier: MIT
// Reading a station's batch and storing it.
#include "ingest.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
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
    std::optional<LedgerEntry> entry = ParseLedgerLine(line.dump());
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
    return {std::move(*entry), line};
}

// The hour a time as the history writes it falls in: "2026-12-10T16:00:00Z".
std::string HourOf(std::string_view time) {
    return std::string(time.substr(0, 13)) + ":00:00Z";
}

bool CountsAsFailed(LedgerOutcome outcome) {
    return outcome != LedgerOutcome::Completed && outcome != LedgerOutcome::Started;
}

// The changes a batch makes to the hourly tallies, gathered so that each
// tally row is written once, in one order for every batch (two batches never
// wait for each other's rows crosswise).
struct TallyChanges {
    struct Counts {
        std::int64_t runs = 0;
        std::int64_t completed = 0;
        std::int64_t failed = 0;
    };
    std::map<std::pair<std::string, std::string>, Counts> stations;        // (hour, station_name)
    std::map<std::pair<std::string, std::string>, std::int64_t> failures;  // (hour, message)

    // Counts a run in (`sign` 1) or out (-1).
    void Add(const std::string& time, const std::string& stationName, LedgerOutcome outcome,
             const std::string& message, std::int64_t sign) {
        const std::string hour = HourOf(time);
        Counts& counts = stations[{hour, stationName}];
        counts.runs += sign;
        if (outcome == LedgerOutcome::Completed) {
            counts.completed += sign;
        }
        if (CountsAsFailed(outcome)) {
            counts.failed += sign;
            failures[{hour, message}] += sign;
        }
    }

    void Write(Database& database) const {
        for (const auto& [key, counts] : stations) {
            if (counts.runs == 0 && counts.completed == 0 && counts.failed == 0) {
                continue;
            }
            database.Exec(
                "INSERT INTO run_hours (hour, station_name, runs, completed, failed)"
                " VALUES ($1::timestamptz, $2, $3::bigint, $4::bigint, $5::bigint)"
                " ON CONFLICT (hour, station_name) DO UPDATE SET"
                " runs = run_hours.runs + EXCLUDED.runs,"
                " completed = run_hours.completed + EXCLUDED.completed,"
                " failed = run_hours.failed + EXCLUDED.failed",
                {key.first, key.second, std::to_string(counts.runs),
                 std::to_string(counts.completed), std::to_string(counts.failed)});
        }
        for (const auto& [key, count] : failures) {
            if (count == 0) {
                continue;
            }
            database.Exec(
                "INSERT INTO failure_hours (hour, message, count)"
                " VALUES ($1::timestamptz, $2, $3::bigint)"
                " ON CONFLICT (hour, md5(message)) DO UPDATE SET"
                " count = failure_hours.count + EXCLUDED.count",
                {key.first, key.second, std::to_string(count)});
        }
    }
};

// The run's row as the line gives it.
Parameters RunParameters(const LedgerEntry& entry, const std::string& stationName) {
    return {entry.runId,
            entry.time,
            entry.station,
            entry.operatorName,
            entry.device,
            entry.slot,
            entry.model,
            entry.serialNumber,
            entry.file,
            entry.fileSha256,
            entry.fileVersion,
            entry.fileType,
            std::string(LedgerOutcomeName(entry.outcome)),
            entry.message,
            std::to_string(entry.errorCode),
            std::to_string(entry.attempts),
            std::to_string(entry.frames),
            std::to_string(entry.resends),
            std::to_string(entry.timeouts),
            std::to_string(entry.elapsedMs),
            std::to_string(entry.bytesPerSecond),
            entry.toolVersion,
            stationName};
}

constexpr std::string_view kInsertRun =
    "INSERT INTO runs (run_id, time, station, operator, device, slot, model, serial_number,"
    " file, file_sha256, file_version, file_type, outcome, message, error_code, attempts,"
    " frames, resends, timeouts, elapsed_ms, bytes_per_second, tool_version, station_name,"
    " received_at)"
    " VALUES ($1, $2::timestamptz, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14,"
    " $15::integer, $16::integer, $17::bigint, $18::bigint, $19::bigint, $20::bigint,"
    " $21::bigint, $22, $23, now())"
    " ON CONFLICT (run_id) DO NOTHING";

constexpr std::string_view kReplaceRun =
    "UPDATE runs SET time = $2::timestamptz, station = $3, operator = $4, device = $5,"
    " slot = $6, model = $7, serial_number = $8, file = $9, file_sha256 = $10,"
    " file_version = $11, file_type = $12, outcome = $13, message = $14,"
    " error_code = $15::integer, attempts = $16::integer, frames = $17::bigint,"
    " resends = $18::bigint, timeouts = $19::bigint, elapsed_ms = $20::bigint,"
    " bytes_per_second = $21::bigint, tool_version = $22, station_name = $23,"
    " received_at = now()"
    " WHERE run_id = $1";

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
    // The lines in the order of their runs, so that batches touching the
    // same runs take their rows in one order.
    std::vector<const BatchLine*> lines;
    lines.reserve(batch.lines.size());
    for (const BatchLine& line : batch.lines) {
        lines.push_back(&line);
    }
    std::stable_sort(lines.begin(), lines.end(), [](const BatchLine* a, const BatchLine* b) {
        return a->entry.runId < b->entry.runId;
    });

    StoreResult result;
    TallyChanges tallies;
    Transaction transaction(database);
    database.Exec(
        "INSERT INTO stations (name, host, last_seen) VALUES ($1, $2, now())"
        " ON CONFLICT (name) DO UPDATE SET host = EXCLUDED.host, last_seen = EXCLUDED.last_seen",
        {stationName, batch.station});
    for (const BatchLine* line : lines) {
        const LedgerEntry& entry = line->entry;
        const bool started = entry.outcome == LedgerOutcome::Started;
        const QueryResult received = database.Exec(
            "INSERT INTO received_lines (run_id, kind, line, station_name, received_at)"
            " VALUES ($1, $2, $3::jsonb, $4, now()) ON CONFLICT (run_id, kind) DO NOTHING",
            {entry.runId, std::string(started ? "started" : "outcome"), line->received.dump(),
             stationName});
        if (received.Affected() == 0) {
            ++result.duplicates;
            continue;
        }
        ++result.stored;
        const Parameters run = RunParameters(entry, stationName);
        if (database.Exec(kInsertRun, run).Affected() == 1) {
            tallies.Add(entry.time, stationName, entry.outcome, entry.message, 1);
            continue;
        }
        // The run has a row already: a started line leaves it as it is; an
        // outcome line takes the place of its started line.
        if (started) {
            continue;
        }
        const QueryResult before = database.Exec(
            "SELECT " + std::string(kTimeColumn) +
                ", station_name, outcome, message FROM runs WHERE run_id = $1 FOR UPDATE",
            {entry.runId});
        if (before.Rows() == 1) {
            const std::optional<LedgerOutcome> outcome = LedgerOutcomeFromName(before.Text(0, 2));
            tallies.Add(std::string(before.Text(0, 0)), std::string(before.Text(0, 1)),
                        outcome.value_or(LedgerOutcome::Started), std::string(before.Text(0, 3)),
                        -1);
        }
        database.Exec(kReplaceRun, run);
        tallies.Add(entry.time, stationName, entry.outcome, entry.message, 1);
    }
    tallies.Write(database);
    transaction.Commit();
    return result;
}

}  // namespace velmorin::line
