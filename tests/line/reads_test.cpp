// SPDX-License-Identifier: MIT
// The line's reads: a charger's record, the runs chosen and ordered (JSON,
// and CSV as velmorin-cli history writes it), and the summary's counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "line_test_support.h"
#include "session/history_time.h"
#include "session/ledger.h"

namespace velmorin::line::testing {
namespace {

using Outcome = LedgerOutcome;

// Members are built in declaration order, so the database exists before the service is started on
// its connection string and the service has its port before the client is made; destruction runs
// the other way, stopping the service before its database is dropped.
class ReadsTest : public ::testing::Test {
protected:
    TestDatabase database;
    LineService service{database.Conninfo()};
    std::unique_ptr<httplib::Client> client = service.Client();

    void Send(const std::string& token, const std::vector<LedgerEntry>& lines) {
        // Batches are sent 500 lines at a time, the most one POST is shown to accept; e.g. 2600
        // lines go in five posts of 500 and one of 100. A failed ASSERT here returns only from
        // Send, not from the test.
        for (std::size_t start = 0; start < lines.size(); start += 500) {
            const std::vector<LedgerEntry> part(
                lines.begin() + static_cast<std::ptrdiff_t>(start),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), start + 500)));
            const httplib::Result answer = Post(*client, token, BatchBody(part));
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200) << answer->body;
        }
    }

    nlohmann::json Get(const std::string& path, const httplib::Params& params = {}) {
        const httplib::Result answer = client->Get(path, params, httplib::Headers{});
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << path << ": " << (answer ? answer->body : "no answer");
            // An empty array on failure lets the callers' range-for loops see no items instead of
            // throwing.
            return nlohmann::json::array();
        }
        return JsonOf(answer);
    }
};

TEST_F(ReadsTest, AChargersRecordIsNewestFirstWithTheLastCompletionOfEachFile) {
    const std::string lineA = AddStation(database.Conninfo(), "line-a");
    const std::string lineB = AddStation(database.Conninfo(), "line-b");
    // Each run's fileSha256 is 64 copies of `file`, so runs can be told apart by file.
    const auto run = [](unsigned id, Outcome outcome, const std::string& time, char file) {
        LedgerEntry entry = Line(RunId(id), outcome, "SN-7", time);
        entry.fileSha256 = std::string(64, file);
        return entry;
    };
    // File a: completed on line-a, then again later on line-b; file b:
    // completed once, then failed later (the completion still counts).
    Send(lineA, {run(1, Outcome::Completed, "2026-12-10T08:00:00Z", 'a'),
                 run(3, Outcome::Completed, "2026-12-10T09:00:00Z", 'b')});
    Send(lineB, {run(2, Outcome::Completed, "2026-12-10T10:00:00Z", 'a'),
                 run(4, Outcome::Failed, "2026-12-10T11:00:00Z", 'b'),
                 run(5, Outcome::Started, "2026-12-10T12:00:00Z", 'c')});
    // The same serial number on another model, and another charger.
    LedgerEntry otherModel = run(6, Outcome::Completed, "2026-12-10T13:00:00Z", 'd');
    otherModel.model = "Varno Kestrion Y";
    Send(lineB, {otherModel, Line(RunId(7), Outcome::Completed, "SN-8", "2026-12-10T13:00:00Z")});

    // The model's space is sent as %20; the serial needs no escaping.
    const nlohmann::json charger = Get("/api/v1/chargers/Varno%20Kestrion%20X/SN-7");
    std::vector<std::string> runs;
    for (const nlohmann::json& item : charger["runs"]) {
        runs.push_back(item.value("run_id", ""));
    }
    // Newest first by time: run 5 (12:00), 4 (11:00), 2 (10:00), 3 (09:00), 1 (08:00). Run 6 has
    // another model and run 7 another serial, so neither appears.
    EXPECT_EQ(runs, (std::vector<std::string>{RunId(5), RunId(4), RunId(2), RunId(3), RunId(1)}));
    // Each run carries the name of the station whose token sent it, and the time it was received.
    EXPECT_EQ(charger["runs"][0].value("station_name", ""), "line-b");
    EXPECT_FALSE(charger["runs"][0].value("received_at", "").empty());

    // One entry per file that has a completion: for file a the later completion (run 2 on line-b)
    // replaces run 1; for file b, run 3 stays although run 4 failed after it; file c was only
    // started and has none. The entries are newest first.
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"file_sha256": ")" + std::string(64, 'a') + R"(", "station_name": "line-b",
         "time": "2026-12-10T10:00:00Z", "run_id": ")" + RunId(2) +
                                                          R"("},
        {"file_sha256": ")" + std::string(64, 'b') + R"(", "station_name": "line-a",
         "time": "2026-12-10T09:00:00Z", "run_id": ")" + RunId(3) +
                                                          R"("}])");
    EXPECT_EQ(charger["last_completed"], expected);

    // An unknown charger still answers 200 (Get fails the test otherwise), with empty arrays.
    const nlohmann::json unknown = Get("/api/v1/chargers/Varno%20Kestrion%20X/SN-none");
    EXPECT_EQ(unknown["runs"], nlohmann::json::array());
    EXPECT_EQ(unknown["last_completed"], nlohmann::json::array());
}

TEST_F(ReadsTest, RunsAreChosenAndOrderedAsAsked) {
    const std::string lineA = AddStation(database.Conninfo(), "line-a");
    const std::string lineB = AddStation(database.Conninfo(), "line-b");
    // Runs 1..6, an hour apart from 2026-12-10T08:00:00Z; odd on line-a.
    std::vector<LedgerEntry> runs;
    for (unsigned i = 1; i <= 6; ++i) {
        // Run i gets hour i + 7, padded to two digits, so run 1 is at 08:00 and run 6 at 13:00;
        // run 4 is the only failure, runs 1–3 are SN-1 and 4–6 are SN-2.
        runs.push_back(Line(RunId(i), i == 4 ? Outcome::Failed : Outcome::Completed,
                            i <= 3 ? "SN-1" : "SN-2",
                            "2026-12-10T" + std::string(i + 7 < 10 ? "0" : "") +
                                std::to_string(i + 7) + ":00:00Z"));
        // Each run is sent alone, so line-a carries runs 1, 3 and 5 and line-b carries 2, 4 and 6.
        Send(i % 2 == 1 ? lineA : lineB, {runs.back()});
    }
    const struct {
        const char* name;
        httplib::Params params;
        std::vector<unsigned> runs;
    } cases[] = {
        {"everything, oldest first", {}, {1, 2, 3, 4, 5, 6}},
        {"newest first", {{"order", "desc"}}, {6, 5, 4, 3, 2, 1}},
        {"since a time (inclusive)", {{"since", "2026-12-10T10:00:00Z"}}, {3, 4, 5, 6}},
        {"until a time (exclusive)", {{"until", "2026-12-10T10:00:00Z"}}, {1, 2}},
        {"since a date", {{"since", "2026-12-11"}}, {}},
        {"a station", {{"station", "line-b"}}, {2, 4, 6}},
        {"a serial number", {{"serial", "SN-2"}}, {4, 5, 6}},
        {"an outcome", {{"outcome", "failed"}}, {4}},
        {"a limit, newest first", {{"limit", "2"}, {"order", "desc"}}, {6, 5}},
        {"all of them",
         {{"station", "line-a"}, {"serial", "SN-1"}, {"since", "2026-12-10T09:00:00Z"}},
         {3}},
    };
    // In the last case line-a (1, 3, 5), SN-1 (1, 2, 3) and since 09:00 (2–6) leave only run 3; a
    // bare date such as 2026-12-11 counts from that day's midnight, after every run.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<LedgerEntry> expected;
        for (const unsigned id : row.runs) {
            expected.push_back(runs[id - 1]);
        }
        std::vector<LedgerEntry> got;
        for (const nlohmann::json& item : Get("/api/v1/runs", row.params)) {
            // A line that does not parse becomes an empty LedgerEntry, so it makes the comparison
            // fail instead of stopping the loop.
            got.push_back(ParseLedgerLine(item.dump()).value_or(LedgerEntry{}));
        }
        EXPECT_EQ(got, expected);

        httplib::Params csv = row.params;
        // The CSV form takes the same filters plus format=csv and must equal LedgerCsv of the same
        // expected runs, byte for byte.
        csv.emplace("format", "csv");
        const httplib::Result answer = client->Get("/api/v1/runs", csv, httplib::Headers{});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/csv; charset=utf-8");
        EXPECT_EQ(answer->body, LedgerCsv(expected));
    }

    // Each bad value is sent alone and must give 400 with an error that names the parameter;
    // "2026-13-01" has no thirteenth month and "-1" is below any limit.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"since", "yesterday"},
                                                          {"until", "2026-13-01"},
                                                          {"outcome", "exploded"},
                                                          {"limit", "-1"},
                                                          {"order", "sideways"},
                                                          {"format", "xml"}}) {
        SCOPED_TRACE(name);
        const httplib::Result answer =
            client->Get("/api/v1/runs", httplib::Params{{name, value}}, httplib::Headers{});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_NE(JsonOf(answer).value("error", "").find(name), std::string::npos) << answer->body;
    }
}

// More runs than one page, several runs in one second: each run given once,
// in order, also with a limit that ends inside a page.
TEST_F(ReadsTest, ManyRunsAreStreamedPageByPage) {
    const std::string token = AddStation(database.Conninfo(), "line-a");
    std::vector<LedgerEntry> runs;
    for (unsigned i = 0; i < 2600; ++i) {
        // Four runs share each second, e.g. i = 2599 gives second 649, "00:10:49".
        const unsigned second = i / 4;
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-10T%02u:%02u:%02uZ", second / 3600,
                      second / 60 % 60, second % 60);
        // Run ids fall as i rises, so within a second the id order runs opposite to the order of
        // sending.
        runs.push_back(Line(RunId(5000 - i), Outcome::Completed, "SN", time));
    }
    Send(token, runs);
    for (const auto& [limit, count] :
         std::vector<std::pair<std::string, std::size_t>>{{"", 2600}, {"1001", 1001}}) {
        SCOPED_TRACE(limit);
        httplib::Params params;
        if (!limit.empty()) {
            params.emplace("limit", limit);
        }
        const nlohmann::json got = Get("/api/v1/runs", params);
        ASSERT_EQ(got.size(), count);
        // The key is (time, run_id), both fixed-width text, so comparing the strings follows time
        // and then number; a strict less-than also shows no run is given twice.
        for (std::size_t i = 1; i < got.size(); ++i) {
            const auto key = [&](std::size_t k) {
                return std::make_pair(got[k].value("time", ""), got[k].value("run_id", ""));
            };
            ASSERT_LT(key(i - 1), key(i)) << "at " << i;
        }
    }
}

TEST_F(ReadsTest, TheSummaryCountsRunsSinceATime) {
    const std::string lineA = AddStation(database.Conninfo(), "line-a");
    const std::string lineB = AddStation(database.Conninfo(), "line-b");
    using namespace std::chrono;
    // `now` and `hour` are floored so the expected hour keys come out exactly as the service
    // writes them.
    const sys_seconds now = floor<seconds>(system_clock::now());
    const sys_seconds hour = floor<hours>(now);
    // `since` half an hour into the hour three hours back: runs from there
    // to the end of that hour are counted one by one, the rest by the hour.
    const sys_seconds since = hour - hours(3) + minutes(30);
    const auto at = [](sys_seconds time) { return LedgerTime(time); };

    // Both failures are an hour before `hour`; the mismatch gets a message of its own so
    // top_failures has two entries.
    LedgerEntry failedLate = Line(RunId(5), Outcome::Failed, "SN-5", at(hour - hours(1)));
    failedLate.message = "The charger did not answer.";
    LedgerEntry mismatch = Line(RunId(6), Outcome::Mismatch, "SN-6", at(hour - hours(1)));
    mismatch.message = "The update file is in inconformity with the device.";
    Send(lineA, {
                    // before `since`: not counted
                    Line(RunId(1), Outcome::Completed, "SN-1", at(since - minutes(10))),
                    // in since's hour, after since
                    Line(RunId(2), Outcome::Completed, "SN-2", at(since + minutes(5))),
                    // whole hours
                    Line(RunId(3), Outcome::Completed, "SN-3", at(hour - hours(2))),
                    failedLate,
                    // started before since's hour ends, ended an hour later
                    Line(RunId(4), Outcome::Started, "SN-4", at(since + minutes(10))),
                });
    // The outcome of run 4 comes in a later batch, an hour after its start and in the next hour,
    // so the run is counted once and in the hour of its outcome.
    Send(lineA, {Line(RunId(4), Outcome::Interrupted, "SN-4", at(hour - hours(2) + minutes(10)))});
    Send(lineB, {
                    mismatch,
                    // in progress: started ten minutes ago
                    Line(RunId(7), Outcome::Started, "SN-7", at(now - minutes(10))),
                    // started two hours ago with no outcome: not in progress
                    Line(RunId(8), Outcome::Started, "SN-8", at(hour - hours(2))),
                    Line(RunId(9), Outcome::Failed, "SN-9", at(now - minutes(1))),
                });

    // Counting from `since`: line-a has runs 2, 3, 4 and 5 (run 1 is earlier), with 2 and 3
    // completed and 4 (interrupted) and 5 failed; line-b has runs 6–9, with 6 (mismatch) and 9
    // failed and 7 in progress.
    const nlohmann::json summary = Get("/api/v1/summary", {{"since", at(since)}});
    EXPECT_EQ(summary.value("since", ""), at(since));
    const std::optional<sys_seconds> reportedNow = ParseHistoryTime(summary.value("now", ""));
    ASSERT_TRUE(reportedNow);
    // The service's `now` is read after the test's, so it is never earlier than the floored `now`.
    EXPECT_GE(*reportedNow, now);

    const auto stationCounts = [&](const std::string& name) {
        for (const nlohmann::json& station : summary["stations"]) {
            if (station.value("name", "") == name) {
                return std::vector<long>{
                    station.value("runs", -1L), station.value("completed", -1L),
                    station.value("failed", -1L), station.value("in_progress", -1L)};
            }
        }
        return std::vector<long>{};
    };
    // Counts are runs, completed, failed and in progress; a -1 marks a missing field and an empty
    // vector a missing station.
    EXPECT_EQ(stationCounts("line-a"), (std::vector<long>{4, 2, 2, 0}));
    // Run 8 was started two hours ago and never finished, so it counts as a run but is neither in
    // progress nor completed nor failed.
    EXPECT_EQ(stationCounts("line-b"), (std::vector<long>{4, 0, 2, 1}));
    for (const nlohmann::json& station : summary["stations"]) {
        EXPECT_EQ(station.value("host", ""), "station-host");
        EXPECT_FALSE(station.value("last_seen", "").empty());
    }

    // Hour by hour, from since's hour to now's.
    std::vector<std::tuple<std::string, long, long>> hoursGot;
    for (const nlohmann::json& item : summary["hours"]) {
        hoursGot.emplace_back(item.value("hour", ""), item.value("completed", -1L),
                              item.value("failed", -1L));
    }
    // The service's clock may have passed into the next hour since the test
    // read its own.
    if (hoursGot.size() == 5 && hoursGot.back() == std::make_tuple(at(hour + hours(1)), 0L, 0L)) {
        hoursGot.pop_back();
    }
    // Since's hour counts run 2 only, two hours back counts runs 3 and 4, one hour back runs 5 and
    // 6, and the current hour run 9 once it is at least a minute old.
    const std::vector<std::tuple<std::string, long, long>> hoursExpected = {
        {at(hour - hours(3)), 1, 0},
        {at(hour - hours(2)), 1, 1},
        {at(hour - hours(1)), 0, 2},
        {at(hour), 0, (now - minutes(1) >= hour) ? 1 : 0},
    };
    if (now - minutes(1) >= hour) {
        EXPECT_EQ(hoursGot, hoursExpected);
    } else {
        // A minute into the hour the last failure belongs to the hour before.
        EXPECT_EQ(hoursGot.size(), hoursExpected.size());
    }

    std::vector<std::pair<std::string, long>> failures;
    for (const nlohmann::json& item : summary["top_failures"]) {
        failures.emplace_back(item.value("message", ""), item.value("count", -1L));
    }
    // Runs 4, 5 and 9 share the message Line gives every failing outcome, so it counts 3 and comes
    // before the mismatch's single one.
    EXPECT_EQ(failures, (std::vector<std::pair<std::string, long>>{
                            {"The charger did not answer.", 3},
                            {"The update file is in inconformity with the device.", 1}}));
}

}  // namespace
}  // namespace velmorin::line::testing
