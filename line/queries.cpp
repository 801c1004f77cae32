// SPDX-License-Identifier: MIT
// The line's reads over runs and the hourly tallies.
#include "queries.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace velmorin::line {

namespace {

using Json = nlohmann::ordered_json;

// Compact output (indent -1), non-ASCII kept as UTF-8 rather than escaped, and invalid UTF-8
// replaced with U+FFFD instead of throwing.
std::string Dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `time` rounded up to a whole hour (unchanged when it is one).
std::chrono::sys_seconds NextWholeHour(std::chrono::sys_seconds time) {
    // Example: 16:45:03 floors to 16:00:00, which differs, so the result is 17:00:00; 16:00:00 is
    // returned as it is.
    const auto hour = std::chrono::floor<std::chrono::hours>(time);
    return hour == time ? time : std::chrono::sys_seconds(hour + std::chrono::hours(1));
}

}  // namespace

std::string ChargerJson(Database& database, const std::string& model,
                        const std::string& serialNumber) {
    // Newest first; run_id orders runs that share a time.
    const QueryResult rows = database.Exec("SELECT " + std::string(kRunColumns) +
                                               " FROM runs WHERE serial_number = $1 AND model = $2"
                                               " ORDER BY time DESC, run_id DESC",
                                           {serialNumber, model});
    // Each run is already JSON text from RunJson, so the array is built as text; no rows gives
    // "[]".
    std::string runs = "[";
    for (int row = 0; row < rows.Rows(); ++row) {
        if (row > 0) {
            runs += ',';
        }
        runs += RunJson(RunFromRow(rows, row));
    }
    runs += ']';

    // DISTINCT ON keeps the first row of each file_sha256 in the inner order. That order lists
    // each file's completed runs newest first, so the inner query yields the newest completed run
    // per file. The outer query then sorts these newest first overall. The inner ORDER BY must
    // begin with file_sha256 for DISTINCT ON.
    const QueryResult completed = database.Exec(
        "SELECT file_sha256, station_name, time_text, run_id FROM ("
        " SELECT DISTINCT ON (file_sha256) file_sha256, station_name, " +
            std::string(kTimeColumn) +
            " AS time_text, run_id, time FROM runs"
            " WHERE serial_number = $1 AND model = $2 AND outcome = 'completed'"
            " ORDER BY file_sha256, time DESC, run_id DESC) newest"
            " ORDER BY time DESC, run_id DESC",
        {serialNumber, model});
    Json lastCompleted = Json::array();
    for (int row = 0; row < completed.Rows(); ++row) {
        lastCompleted.push_back({{"file_sha256", completed.Text(row, 0)},
                                 {"station_name", completed.Text(row, 1)},
                                 {"time", completed.Text(row, 2)},
                                 {"run_id", completed.Text(row, 3)}});
    }
    // The runs are spliced in as written, the rest built as JSON.
    return "{\"model\":" + Dump(Json(model)) + ",\"serial_number\":" + Dump(Json(serialNumber)) +
           ",\"runs\":" + runs + ",\"last_completed\":" + Dump(lastCompleted) + "}";
}

RunPages::RunPages(RunFilter filter, std::size_t pageSize)
    : m_filter(std::move(filter)), m_pageSize(pageSize) {}

// Each call builds a new statement from the filter and the last (time, run_id) given, so no cursor
// or connection is held between pages.
std::vector<RunRow> RunPages::Next(Database& database) {
    if (m_done) {
        return {};
    }
    // The page is capped by what the limit leaves. Example: with limit 2500 and page size 1000,
    // calls give 1000, 1000 and 500 rows; the fourth computes 0 and ends without a query. A limit
    // of 0 ends on the first call.
    std::uint64_t count = m_pageSize;
    if (m_filter.limit) {
        count = std::min<std::uint64_t>(count, *m_filter.limit - m_given);
        if (count == 0) {
            m_done = true;
            return {};
        }
    }
    std::string sql = "SELECT " + std::string(kRunColumns) + " FROM runs WHERE true";
    Parameters parameters;
    // Placeholders are numbered by their position in parameters, in the order conditions are
    // added. Only the values are bound; the fixed column texts are spliced into the statement.
    const auto condition = [&](std::string_view text, const std::string& value) {
        parameters.push_back(value);
        sql += " AND ";
        sql += text;
        sql += " $" + std::to_string(parameters.size());
    };
    if (m_filter.since) {
        condition("time >=", *m_filter.since);
    }
    if (m_filter.until) {
        condition("time <", *m_filter.until);
    }
    if (m_filter.stationName) {
        condition("station_name =", *m_filter.stationName);
    }
    if (m_filter.serialNumber) {
        condition("serial_number =", *m_filter.serialNumber);
    }
    if (m_filter.outcome) {
        condition("outcome =", *m_filter.outcome);
    }
    const char* const direction = m_filter.descending ? "DESC" : "ASC";
    // The row comparison continues after the last (time, run_id) given, in the same direction as
    // the ORDER BY. Runs sharing one time are split across pages by run_id. The time is cast
    // because m_after holds its text form.
    if (m_after) {
        parameters.push_back(m_after->first);
        parameters.push_back(m_after->second);
        sql += " AND (time, run_id) ";
        sql += m_filter.descending ? "<" : ">";
        sql += " ($" + std::to_string(parameters.size() - 1) + "::timestamptz, $" +
               std::to_string(parameters.size()) + ")";
    }
    sql += " ORDER BY time " + std::string(direction) + ", run_id " + direction + " LIMIT " +
           std::to_string(count);
    const QueryResult rows = database.Exec(sql, parameters);
    std::vector<RunRow> page;
    page.reserve(static_cast<std::size_t>(rows.Rows()));
    for (int row = 0; row < rows.Rows(); ++row) {
        page.push_back(RunFromRow(rows, row));
    }
    m_given += page.size();
    // Only a short page ends the reading. After a full page m_done stays false, so one more call
    // may return an empty page before Done is true.
    if (page.size() < count) {
        m_done = true;
    }
    if (!page.empty()) {
        // The time kept here is the formatted text the query selected, and it is bound as the next
        // statement's first key.
        m_after = {page.back().entry.time, page.back().entry.runId};
    }
    return page;
}

std::string SummaryJson(Database& database, std::chrono::sys_seconds since,
                        std::chrono::sys_seconds now) {
    // The tallies hold whole hours; the runs of the hour `since` falls in,
    // from `since` to its end, are counted one by one.
    const std::string sinceText = LedgerTime(since);
    // wholeHours splits the range. Before it, runs are counted one by one from since; from it on,
    // the run_hours and failure_hours tallies are used. Example: since 16:45:03 gives 17:00:00, so
    // runs of 16:45:03 to 16:59:59 are counted singly. When since is on the hour, that single
    // range is empty.
    const std::string wholeHours = LedgerTime(NextWholeHour(since));
    const std::string nowText = LedgerTime(now);
    // in_progress counts only started runs from the last hour before now.
    const std::string lastHour = LedgerTime(now - std::chrono::hours(1));
    // Any outcome other than completed or started counts as failed.
    const std::string failedOutcome = "outcome NOT IN ('completed', 'started')";

    // names joins registered stations with names that have runs. A station with runs but no
    // stations row still appears, with empty host and last_seen; a registered station without runs
    // shows zeros.
    const QueryResult stations = database.Exec(
        "WITH counted AS ("
        "  SELECT station_name, runs, completed, failed FROM run_hours WHERE hour >= $2"
        "  UNION ALL"
        "  SELECT station_name, 1, (outcome = 'completed')::int, (" +
            failedOutcome +
            ")::int"
            "  FROM runs WHERE time >= $1 AND time < $2"
            "), totals AS ("
            "  SELECT station_name, sum(runs) AS runs, sum(completed) AS completed,"
            "   sum(failed) AS failed FROM counted GROUP BY station_name"
            "), running AS ("
            "  SELECT station_name, count(*) AS in_progress FROM runs"
            "  WHERE outcome = 'started' AND time >= $3 GROUP BY station_name"
            "), names AS ("
            "  SELECT name FROM stations UNION SELECT station_name FROM totals"
            ")"
            " SELECT names.name, coalesce(stations.host, ''), "
            "coalesce(" VELMORIN_LINE_TIME("stations.last_seen") ", ''),"
            " coalesce(totals.runs, 0), coalesce(totals.completed, 0),"
            " coalesce(totals.failed, 0), coalesce(running.in_progress, 0)"
            " FROM names LEFT JOIN stations ON stations.name = names.name"
            " LEFT JOIN totals ON totals.station_name = names.name"
            " LEFT JOIN running ON running.station_name = names.name"
            " ORDER BY names.name",
        {sinceText, wholeHours, lastHour});
    Json stationList = Json::array();
    for (int row = 0; row < stations.Rows(); ++row) {
        stationList.push_back({{"name", stations.Text(row, 0)},
                               {"host", stations.Text(row, 1)},
                               {"last_seen", stations.Text(row, 2)},
                               {"runs", stations.Integer(row, 3)},
                               {"completed", stations.Integer(row, 4)},
                               {"failed", stations.Integer(row, 5)},
                               {"in_progress", stations.Integer(row, 6)}});
    }

    // generate_series gives every hour from the hour holding since up to now, so hours without
    // runs appear with zeros. The partial first hour's runs are dated by date_trunc of since,
    // which puts them on the first series row.
    const QueryResult hours = database.Exec(
        "WITH counted AS ("
        "  SELECT hour, completed, failed FROM run_hours WHERE hour >= $2 AND hour <= $3"
        "  UNION ALL"
        "  SELECT date_trunc('hour', $1::timestamptz, 'UTC'), (outcome = 'completed')::int, (" +
            failedOutcome +
            ")::int"
            "  FROM runs WHERE time >= $1 AND time < $2"
            ")"
            " SELECT " VELMORIN_LINE_TIME("series.hour") ","
            " coalesce(sum(counted.completed), 0), coalesce(sum(counted.failed), 0)"
            " FROM generate_series(date_trunc('hour', $1::timestamptz, 'UTC'),"
            "  $3::timestamptz, interval '1 hour') AS series(hour)"
            " LEFT JOIN counted ON counted.hour = series.hour"
            " GROUP BY series.hour ORDER BY series.hour",
        {sinceText, wholeHours, nowText});
    Json hourList = Json::array();
    for (int row = 0; row < hours.Rows(); ++row) {
        hourList.push_back({{"hour", hours.Text(row, 0)},
                            {"completed", hours.Integer(row, 1)},
                            {"failed", hours.Integer(row, 2)}});
    }

    // Messages are summed over both ranges, zero totals are dropped, and the ten largest are kept,
    // ties ordered by message.
    const QueryResult failures = database.Exec(
        "WITH counted AS ("
        "  SELECT message, count FROM failure_hours WHERE hour >= $2"
        "  UNION ALL"
        "  SELECT message, 1 FROM runs WHERE time >= $1 AND time < $2 AND " +
            failedOutcome +
            ")"
            " SELECT message, sum(count) AS total FROM counted GROUP BY message"
            " HAVING sum(count) > 0 ORDER BY total DESC, message LIMIT 10",
        {sinceText, wholeHours});
    Json failureList = Json::array();
    for (int row = 0; row < failures.Rows(); ++row) {
        failureList.push_back(
            {{"message", failures.Text(row, 0)}, {"count", failures.Integer(row, 1)}});
    }

    // ordered_json keeps these keys in the order written here.
    Json summary = {{"now", nowText},
                    {"since", sinceText},
                    {"stations", stationList},
                    {"hours", hourList},
                    {"top_failures", failureList}};
    return Dump(summary);
}

}  // namespace velmorin::line
