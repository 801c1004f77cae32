// SPDX-License-Identifier: MIT
// What the line answers from its runs: a charger's record, the runs chosen
// by time, station, serial number and outcome (read page by page so that a
// long answer never sits in memory whole), and the summary the dashboard
// shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "run_rows.h"

namespace velmorin::line {

// A charger's runs, newest first, and for each file it completed with, the
// newest such run, as the JSON object GET /api/v1/chargers/... answers.
std::string ChargerJson(Database& database, const std::string& model,
                        const std::string& serialNumber);

struct RunFilter {
    std::optional<std::string> since;  // times as the history writes them; since is inclusive
    std::optional<std::string> until;  // until is not
    std::optional<std::string> stationName;
    std::optional<std::string> serialNumber;
    std::optional<std::string> outcome;
    std::optional<std::uint64_t> limit;
    bool descending = false;
};

// Reads the runs a filter chooses, in order of time (then run_id), a page at
// a time: each Next gives the following page (at most `pageSize` runs),
// empty once all are given. Each page is one statement, so a page can be
// read on any connection.
class RunPages {
public:
    explicit RunPages(RunFilter filter, std::size_t pageSize = 1000);
    std::vector<RunRow> Next(Database& database);
    bool Done() const { return m_done; }

private:
    RunFilter m_filter;
    std::size_t m_pageSize;
    std::uint64_t m_given = 0;
    std::optional<std::pair<std::string, std::string>> m_after;  // the last (time, run_id) given
    bool m_done = false;
};

// The summary since `since` (times as the history writes them), as the JSON
// object GET /api/v1/summary answers; `now` is the service's clock.
std::string SummaryJson(Database& database, std::chrono::sys_seconds since,
                        std::chrono::sys_seconds now);

}  // namespace velmorin::line
