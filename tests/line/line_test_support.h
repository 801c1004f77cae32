// SPDX-License-Identifier: MIT
// What the line's tests stand on: a fresh database of their own in the
// throw-away PostgreSQL the fixture started, velmorin-line serving on a free
// port (ready once it has said where it listens), and history lines and
// batches as stations send them.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database.h"
#include "session/ledger.h"
#include "support/test_support.h"

namespace velmorin::line::testing {

// The connection string of the fixture's server (VELMORIN_TEST_DB); the test
// fails when it is not set.
std::string FixtureConninfo();

// A database made for one test in a PostgreSQL server, dropped at the end.
class TestDatabase {
public:
    // In the fixture's server, or in the server whose connection string to
    // its `line` database is given.
    explicit TestDatabase(const std::string& serverConninfo = FixtureConninfo());
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& Conninfo() const { return m_conninfo; }
    // A connection of the test's own, for looking at the tables.
    Database& Direct();
    // One value of a query, as text.
    std::string Value(const std::string& sql, const Parameters& parameters = {});

private:
    std::string m_serverConninfo;
    std::string m_name;
    std::string m_conninfo;
    std::unique_ptr<Database> m_direct;
};

// velmorin-line with its arguments; its output and exit status.
velmorin::testing::ProgramOutcome RunLine(const std::vector<std::string>& arguments);

// `velmorin-line serve` on 127.0.0.1, a free port, until Stop (SIGTERM).
class LineService {
public:
    // Starts it and waits for its "listening on" line; the test fails (and
    // Port() is 0) when it ends or says something else first.
    LineService(const std::string& conninfo, const std::vector<std::string>& extraArguments = {});
    ~LineService();
    LineService(const LineService&) = delete;
    LineService& operator=(const LineService&) = delete;

    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    const std::string& Url() const { return m_url; }
    // The first line it printed.
    const std::string& FirstLine() const { return m_firstLine; }
    // A client of this service.
    std::unique_ptr<httplib::Client> Client() const;
    // SIGTERM, then its exit status (-1 for a signal's death).
    int Stop();

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_url;
    std::string m_firstLine;
};

// A run's line: the run `runId` of charger `serial`, with a time.
LedgerEntry Line(const std::string& runId, LedgerOutcome outcome, const std::string& serial,
                 const std::string& time);

// A run_id made of a number (32 hex digits).
std::string RunId(unsigned number);

// The body of POST /api/v1/records.
std::string BatchBody(const std::vector<LedgerEntry>& lines,
                      const std::string& station = "station-host");

// A station token added with `velmorin-line token add`.
std::string AddStation(const std::string& conninfo, const std::string& name);

// POSTs a batch with `token`; the answer.
httplib::Result Post(httplib::Client& client, const std::string& token, const std::string& body);

// An answer's JSON (discarded when it is none).
nlohmann::json JsonOf(const httplib::Result& result);

// A text as one URL path segment (every byte but letters, digits and -._~
// escaped).
std::string PathSegment(const std::string& text);

}  // namespace velmorin::line::testing
