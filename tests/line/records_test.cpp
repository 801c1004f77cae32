// SPDX-License-Identifier: MIT
// POST /api/v1/records against a real PostgreSQL: each line stored once, a
// run folded to its outcome whatever order its lines come in, a batch that
// is refused leaving nothing behind, and texts kept byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_test_support.h"
#include "session/ledger.h"

namespace velmorin::line::testing {
namespace {

using Outcome = LedgerOutcome;

// The station token is added through the command line after the service has started, so the
// service must find tokens in the database when a request comes. Members are built in declaration
// order and destroyed in reverse.
class RecordsTest : public ::testing::Test {
protected:
    TestDatabase database;
    LineService service{database.Conninfo()};
    std::string token = AddStation(database.Conninfo(), "line-3");
    std::unique_ptr<httplib::Client> client = service.Client();

    std::string Count(const std::string& table) {
        // The table name is spliced into the query; count(*) comes back as text, e.g. "0".
        return database.Value("SELECT count(*) FROM " + table);
    }
};

// Batches sent one after the other, what each answer says, and how the run
// is folded at the end.
TEST_F(RecordsTest, EachLineIsStoredOnceAndTheOutcomeWins) {
    const std::string run = RunId(1);
    // The completed and failed lines share one time, so either outcome gives the run the same
    // time.
    const LedgerEntry started = Line(run, Outcome::Started, "SN-1", "2026-12-10T10:00:00Z");
    const LedgerEntry completed = Line(run, Outcome::Completed, "SN-1", "2026-12-10T10:01:30Z");
    const LedgerEntry failed = Line(run, Outcome::Failed, "SN-1", "2026-12-10T10:01:30Z");
    struct Post {
        std::vector<LedgerEntry> lines;
        int stored;
        int duplicates;
    };
    const struct {
        const char* name;
        std::vector<Post> posts;
        const char* outcome;
        const char* time;
    } cases[] = {
        {"started, then its outcome",
         {{{started}, 1, 0}, {{completed}, 1, 0}},
         "completed",
         "2026-12-10T10:01:30Z"},
        {"the outcome, then a late started line",
         {{{failed}, 1, 0}, {{started}, 1, 0}},
         "failed",
         "2026-12-10T10:01:30Z"},
        {"both in one batch, outcome first", {{{failed, started}, 2, 0}}, "failed", nullptr},
        {"the same batch twice",
         {{{started, completed}, 2, 0}, {{started, completed}, 0, 2}},
         "completed",
         nullptr},
        {"a line twice in one batch", {{{started, started}, 1, 1}}, "started", nullptr},
        {"a started line alone", {{{started}, 1, 0}}, "started", "2026-12-10T10:00:00Z"},
    };
    // Stored and duplicate counts are checked for each post. A failed outcome stays when a started
    // line comes after it, even within one batch, and the run's time is the outcome's. A line sent
    // twice is stored once and counted as a duplicate.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Only the run tables are emptied, so the station and its token stay valid and every case
        // reuses run 1.
        database.Direct().Exec("TRUNCATE received_lines, runs, run_hours, failure_hours");
        for (const Post& post : row.posts) {
            // The full name is needed because the local struct Post hides the helper of that name.
            const httplib::Result answer =
                velmorin::line::testing::Post(*client, token, BatchBody(post.lines));
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200) << answer->body;
            const nlohmann::json json = JsonOf(answer);
            EXPECT_EQ(json.value("stored", -1), post.stored);
            EXPECT_EQ(json.value("duplicates", -1), post.duplicates);
        }
        EXPECT_EQ(Count("runs"), "1");
        EXPECT_EQ(database.Value("SELECT outcome FROM runs WHERE run_id = $1", {run}), row.outcome);
        // A null time skips the time check; to_char in UTC writes the stored time the way the
        // lines carry it.
        if (row.time != nullptr) {
            EXPECT_EQ(database.Value("SELECT to_char(time AT TIME ZONE 'UTC',"
                                     " 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM runs"),
                      row.time);
        }
        // The run keeps both the token's station name and the station text the line came with.
        EXPECT_EQ(database.Value("SELECT station_name FROM runs"), "line-3");
        EXPECT_EQ(database.Value("SELECT station FROM runs"), "station-host");
    }
    EXPECT_EQ(database.Value("SELECT host FROM stations WHERE name = 'line-3'"), "station-host");
}

// A batch with one bad line among good ones: refused whole, naming the line
// and the field.
TEST_F(RecordsTest, ABadLineRefusesTheWholeBatch) {
    const std::string good =
        LedgerLine(Line(RunId(1), Outcome::Completed, "SN-1", "2026-12-10T10:00:00Z"));
    // A discarded value (`missing`) removes the field; any other value replaces it in run 2's
    // line.
    const auto withField = [](const std::string& field, const nlohmann::json& value) {
        nlohmann::json line = nlohmann::json::parse(
            LedgerLine(Line(RunId(2), Outcome::Completed, "SN-2", "2026-12-10T10:00:00Z")));
        if (value.is_discarded()) {
            line.erase(field);
        } else {
            line[field] = value;
        }
        return line.dump();
    };
    const nlohmann::json missing(nlohmann::json::value_t::discarded);
    const struct {
        const char* name;
        std::string body;
        std::string reason;  // a part of the error
    } cases[] = {
        {"not JSON", "{\"station\":\"h\",\"lines\":[" + good + ",", "not JSON"},
        {"an array", "[" + good + "]", "not a JSON object"},
        {"no lines", R"({"station":"h"})", "\"lines\""},
        {"no station", "{\"lines\":[" + good + "]}", "\"station\""},
        {"a line that is no object", "{\"station\":\"h\",\"lines\":[" + good + ",17]}",
         "line 1: not a JSON object"},
        {"run_id in capitals",
         "{\"station\":\"h\",\"lines\":[" + good + "," +
             withField("run_id", "0000000000000000000000000000000A") + "]}",
         "line 1: \"run_id\""},
        {"run_id too short",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("run_id", "abc") + "]}",
         "line 1: \"run_id\""},
        {"no run_id",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("run_id", missing) + "]}",
         "line 1: \"run_id\" is missing"},
        {"an unknown outcome",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("outcome", "exploded") + "]}",
         "line 1: \"outcome\""},
        {"no outcome",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("outcome", missing) + "]}",
         "line 1: \"outcome\" is missing"},
        {"a local time",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("time", "2026-12-10 10:00:00") +
             "]}",
         "line 1: \"time\""},
        {"a day the calendar lacks",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("time", "2026-02-30T10:00:00Z") +
             "]}",
         "line 1: \"time\""},
        {"attempts as text",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("attempts", "3") + "]}",
         "line 1: \"attempts\""},
        {"negative frames",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("frames", -1) + "]}",
         "line 1: \"frames\""},
        {"a serial number that is a number",
         "{\"station\":\"h\",\"lines\":[" + good + "," + withField("serial_number", 12) + "]}",
         "line 1: \"serial_number\""},
        {"a NUL character",
         "{\"station\":\"h\",\"lines\":[" + good + "," +
             withField("message", std::string("a\0b", 3)) + "]}",
         "line 1: \"message\""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const httplib::Result answer = velmorin::line::testing::Post(*client, token, row.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        const nlohmann::json json = JsonOf(answer);
        ASSERT_TRUE(json.is_object()) << answer->body;
        EXPECT_NE(json.value("error", "").find(row.reason), std::string::npos) << answer->body;
    }
    // After every case the good line was stored nowhere, so a refused batch leaves no rows.
    EXPECT_EQ(Count("received_lines"), "0");
    EXPECT_EQ(Count("runs"), "0");
}

TEST_F(RecordsTest, PostsNeedAStationTokenInUse) {
    const std::string other = AddStation(database.Conninfo(), "line-4");
    // line-4's token is revoked before use, so it is a well-formed token no longer in use.
    ASSERT_EQ(RunLine({"token", "revoke", "line-4", "--db", database.Conninfo()}).exitCode, 0);
    const std::string body =
        BatchBody({Line(RunId(1), Outcome::Completed, "SN-1", "2026-12-10T10:00:00Z")});
    const struct {
        const char* name;
        httplib::Headers headers;
    } cases[] = {
        {"no token", {}},
        {"an unknown token", {{"Authorization", "Bearer vl_" + std::string(40, '0')}}},
        {"a revoked token", {{"Authorization", "Bearer " + other}}},
        {"another scheme", {{"Authorization", "Basic " + token}}},
        {"the token's hash",
         {{"Authorization", "Bearer " + database.Value("SELECT token_sha256 FROM tokens"
                                                       " WHERE name = 'line-3'")}}},
    };
    // Each header case must give 401 with a JSON error; the last one shows the stored hash is not
    // itself accepted as a token.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const httplib::Result answer =
            client->Post("/api/v1/records", row.headers, body, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
        EXPECT_TRUE(JsonOf(answer).contains("error")) << answer->body;
    }
    // No refused post stored anything.
    EXPECT_EQ(Count("received_lines"), "0");
}

TEST_F(RecordsTest, BatchesOverTheLimitsAreRefused) {
    std::vector<LedgerEntry> lines;
    // RunId(0) to RunId(500), each with its own serial: one line over the 500 a batch may hold.
    for (unsigned i = 0; i < 501; ++i) {
        lines.push_back(
            Line(RunId(i), Outcome::Completed, "SN-" + std::to_string(i), "2026-12-10T10:00:00Z"));
    }
    const httplib::Result tooMany = velmorin::line::testing::Post(*client, token, BatchBody(lines));
    ASSERT_TRUE(tooMany);
    EXPECT_EQ(tooMany->status, 413);
    EXPECT_TRUE(JsonOf(tooMany).contains("error")) << tooMany->body;

    // A few lines with long messages, over 1 MiB in all.
    std::vector<LedgerEntry> heavy;
    for (unsigned i = 0; i < 3; ++i) {
        heavy.push_back(Line(RunId(1000 + i), Outcome::Failed, "SN", "2026-12-10T10:00:00Z"));
        // Three messages of 400 KiB make 1200 KiB, over the 1024 KiB of one MiB even though there
        // are only three lines.
        heavy.back().message = std::string(400 * 1024, 'x');
    }
    const httplib::Result tooBig = velmorin::line::testing::Post(*client, token, BatchBody(heavy));
    ASSERT_TRUE(tooBig);
    EXPECT_EQ(tooBig->status, 413);
    EXPECT_EQ(Count("received_lines"), "0");

    // 500 lines are taken.
    lines.pop_back();
    const httplib::Result most = velmorin::line::testing::Post(*client, token, BatchBody(lines));
    ASSERT_TRUE(most);
    EXPECT_EQ(most->status, 200) << most->body;
    EXPECT_EQ(JsonOf(most).value("stored", -1), 500);
}

// Texts that could be taken for SQL, paths, formulas or markup, and texts
// beyond ASCII, come back as they went in.
TEST_F(RecordsTest, TextsAreStoredAndReturnedAsSent) {
    const std::vector<std::pair<std::string, std::string>> chargers = {
        {"Varno Kestrion X", "'); DROP TABLE runs;--"},
        {"Kestrion/Ω \"quoted\" \\ back", "Zürich ✓ 充电器 😀"},
        {"100% ?a=b&c#d", "=HYPERLINK(\"x\")\t\r\nline"},
        {"<script>alert(1)</script>", std::string(3000, 's') + "+"},
    };
    std::vector<LedgerEntry> lines;
    for (unsigned i = 0; i < chargers.size(); ++i) {
        LedgerEntry line = Line(RunId(i + 1), Outcome::Failed, chargers[i].second,
                                "2026-12-10T10:00:0" + std::to_string(i) + "Z");
        line.model = chargers[i].first;
        line.message = chargers[i].first + " / " + chargers[i].second;
        // The operator's name holds non-ASCII letters, an apostrophe and U+2028.
        line.operatorName = "Jürgen \u2028 O'Brien";
        lines.push_back(line);
    }
    const httplib::Result answer = velmorin::line::testing::Post(*client, token, BatchBody(lines));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(Count("runs"), "4");

    for (const LedgerEntry& line : lines) {
        SCOPED_TRACE(line.serialNumber.substr(0, 40));
        EXPECT_EQ(database.Value("SELECT message FROM runs WHERE run_id = $1", {line.runId}),
                  line.message);
        // The line as received is kept as the station sent it.
        EXPECT_EQ(nlohmann::json::parse(database.Value(
                      "SELECT line::text FROM received_lines WHERE run_id = $1", {line.runId})),
                  nlohmann::json::parse(LedgerLine(line)));
        // Models with '/', '%', '?', '#' and '&' must be escaped to stay one path segment each.
        const httplib::Result charger = client->Get("/api/v1/chargers/" + PathSegment(line.model) +
                                                    "/" + PathSegment(line.serialNumber));
        ASSERT_TRUE(charger);
        ASSERT_EQ(charger->status, 200) << charger->body;
        const nlohmann::json json = JsonOf(charger);
        EXPECT_EQ(json.value("model", ""), line.model);
        EXPECT_EQ(json.value("serial_number", ""), line.serialNumber);
        ASSERT_EQ(json["runs"].size(), 1u);
        const std::optional<LedgerEntry> back = ParseLedgerLine(json["runs"][0].dump());
        ASSERT_TRUE(back);
        // The run read back must equal the line sent, field for field.
        EXPECT_EQ(*back, line);

        const httplib::Result runs = client->Get(
            "/api/v1/runs", httplib::Params{{"serial", line.serialNumber}, {"format", "csv"}},
            httplib::Headers{});
        ASSERT_TRUE(runs);
        // The CSV filtered by the serial holds only this run, written as LedgerCsv writes it.
        EXPECT_EQ(runs->body, LedgerCsv({line}));
    }
}

}  // namespace
}  // namespace velmorin::line::testing
