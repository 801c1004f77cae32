// SPDX-License-Identifier: MIT
// velmorin-cli and a line on 127.0.0.1: `line status` before and after
// `line push` (lines waiting, the last answer, the exit status of lines
// waiting too long), `line push` refused or unable to reach the line, and
// `history --line` in each form and choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "image/update_sealer.h"
#include "session/ledger.h"
#include "session/run_journal.h"
#include "support/fake_line.h"
#include "support/test_support.h"

namespace velmorin {
namespace {

using testing::FakeLine;
using testing::RunProgram;

// Builds a ledger entry whose fields are all fixed except time, serial and outcome. Each entry
// gets a fresh run id, which the history test later reads back as run_id.
LedgerEntry Entry(const std::string& time, const std::string& serial, LedgerOutcome outcome) {
    LedgerEntry entry;
    entry.runId = NewRunId();
    entry.time = time;
    entry.station = "bench-2";
    entry.device = "COM201";
    entry.model = "Varno Kestrion X";
    entry.serialNumber = serial;
    entry.file = "kx-2.10.bin";
    entry.fileSha256 = std::string(64, 'a');
    entry.outcome = outcome;
    entry.message = "Upgrade completion!";
    return entry;
}

// Before the constructor body runs, the members are set up in declaration order. The temporary
// directory becomes XDG_STATE_HOME, VELMORIN_LINE is given no value, a fake line starts, and three
// entries are defined. The constructor then appends the entries to history.jsonl and writes the
// line's token to line.token.
class LineCommandTest : public ::testing::Test {
protected:
    LineCommandTest() {
        for (const LedgerEntry& entry : m_entries) {
            // AppendToLedger reports success with an empty string, so a failed append shows its
            // message here.
            EXPECT_EQ(AppendToLedger(Ledger(), entry), "");
        }
        // A temporary stream, so the token file is closed at the end of this statement.
        std::ofstream(TokenPath()) << line.Token() << "\n";
    }
    std::filesystem::path Ledger() const {
        return m_directory.Path() / "velmorin" / "history.jsonl";
    }
    std::filesystem::path TokenPath() const { return m_directory.Path() / "line.token"; }

    // Takes the arguments by value so the program path can be put in front without touching the
    // caller's list.
    static testing::ProgramOutcome Cli(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), VELMORIN_CLI);
        return RunProgram(arguments);
    }
    testing::ProgramOutcome Push(const std::string& url) {
        return Cli({"line", "push", "--line", url, "--line-token-file", TokenPath().string()});
    }

    testing::TempDirectory m_directory;
    testing::ScopedEnvironment m_state{"XDG_STATE_HOME", m_directory.Path().string()};
    testing::ScopedEnvironment m_line{"VELMORIN_LINE", std::nullopt};
    FakeLine line;
    // Two entries share serial SA01 and the times fall on three days, which gives the history
    // filters something to choose between.
    const std::vector<LedgerEntry> m_entries = {
        Entry("2026-03-01T08:00:00Z", "SA01", LedgerOutcome::Completed),
        Entry("2026-03-02T10:00:00Z", "SA02", LedgerOutcome::Failed),
        Entry("2026-03-03T12:30:00Z", "SA01", LedgerOutcome::Mismatch),
    };
};

// Without a line, `line status` is a usage error (exit 2). With one, it exits 1 while lines wait.
// After a push, the remembered line lets it exit 0 with no --line at all. acknowledged_bytes
// equals the ledger's file size, so the acknowledgement counts bytes of the history file. A second
// push sends nothing and causes no duplicates.
TEST_F(LineCommandTest, StatusSaysWhatWaitsAndPushSendsIt) {
    // No line given and none pushed to yet.
    EXPECT_EQ(Cli({"line", "status"}).exitCode, 2);

    auto status = Cli({"line", "status", "--line", line.Url()});
    EXPECT_EQ(status.exitCode, 1) << status.err;  // waiting since March
    EXPECT_NE(status.out.find("Waiting: 3 lines since 2026-03-01T08:00:00Z"), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("Last push: never"), std::string::npos) << status.out;

    const auto pushed = Push(line.Url());
    EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
    EXPECT_NE(pushed.out.find("Sent: 3 lines"), std::string::npos) << pushed.out;
    EXPECT_EQ(line.Counts().stored, 3);

    // The line pushed to is remembered beside the history.
    status = Cli({"line", "status"});
    EXPECT_EQ(status.exitCode, 0) << status.err;
    EXPECT_NE(status.out.find("Line: " + line.Url()), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Waiting: none"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("stored 3, 0 duplicates"), std::string::npos) << status.out;
    const auto json = Cli({"line", "status", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto state = nlohmann::json::parse(json.out);
    EXPECT_EQ(state["url"], line.Url());
    EXPECT_EQ(state["waiting_lines"], 0);
    EXPECT_EQ(state["acknowledged_bytes"], std::filesystem::file_size(Ledger()));

    // Pushed again: nothing left to send.
    const auto again = Push(line.Url());
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("Sent: 0 lines"), std::string::npos) << again.out;
    EXPECT_EQ(line.Counts().duplicates, 0);
}

TEST_F(LineCommandTest, PushSaysWhyLinesStillWait) {
    // The FakeLine is destroyed at the end of the block while its URL is kept, which gives the
    // "nothing listening" address.
    std::string nowhere;
    {
        FakeLine gone;
        nowhere = gone.Url();
    }
    struct Row {
        const char* name;
        std::string url;
        std::string token;
        std::vector<FakeLine::Answer> script;
        const char* errHas;
    };
    const Row rows[] = {
        {"a token the line does not know",
         line.Url(),
         "vl_unknown",
         {},
         "the line refused this station's token"},
        {"the database down",
         line.Url(),
         line.Token(),
         {FakeLine::Answer::Unavailable},
         "the database is unreachable"},
        {"nothing listening", nowhere, line.Token(), {}, "the line cannot be reached"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The token file is rewritten for each row so one row's token does not leak into the next.
        std::ofstream(TokenPath(), std::ios::trunc) << row.token << "\n";
        // An empty script leaves the line's default answers; the database row makes it answer
        // Unavailable.
        line.Script(row.script);
        const auto pushed = Push(row.url);
        EXPECT_EQ(pushed.exitCode, 1);
        EXPECT_NE(pushed.err.find(row.errHas), std::string::npos) << pushed.err;
        // Even a failed push prints the waiting count on standard output, and status then still
        // exits 1.
        EXPECT_NE(pushed.out.find("Waiting: 3 lines"), std::string::npos) << pushed.out;
        const auto status = Cli({"line", "status", "--line", row.url});
        EXPECT_EQ(status.exitCode, 1);
        EXPECT_NE(status.out.find("Waiting: 3 lines"), std::string::npos) << status.out;
    }
    // No row got anything stored, so the push that follows must send all three lines.
    EXPECT_EQ(line.Counts().stored, 0);

    // The line given by the environment, with the right token now.
    std::ofstream(TokenPath(), std::ios::trunc) << line.Token() << "\n";
    // The environment variables take the place of --line and --line-token-file. Both are restored
    // when the test ends.
    testing::ScopedEnvironment url("VELMORIN_LINE", line.Url());
    testing::ScopedEnvironment token("VELMORIN_LINE_TOKEN_FILE", TokenPath().string());
    const auto pushed = Cli({"line", "push"});
    EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
    EXPECT_EQ(line.Counts().stored, 3);
}

TEST_F(LineCommandTest, HistoryFromTheLineInEachFormAndChoice) {
    ASSERT_EQ(Push(line.Url()).exitCode, 0);
    const auto History = [&](std::vector<std::string> options) {
        options.insert(options.begin(), {"history", "--line", line.Url()});
        return Cli(options);
    };
    const auto csv = History({"--csv"});
    EXPECT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_EQ(csv.out, LedgerCsv(m_entries));
    const auto chosen = History({"--csv", "--serial", "SA01", "--since", "2026-03-02"});
    EXPECT_EQ(chosen.out, LedgerCsv({m_entries[2]}));

    const auto json = History({"--json", "--serial", "SA01"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto runs = nlohmann::json::parse(json.out);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["run_id"], m_entries[0].runId);
    EXPECT_EQ(runs[1]["station_name"], "bench-1");

    const auto table = History({});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out.rfind("STATION  TIME", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("bench-1  2026-03-02T10:00:00Z"), std::string::npos) << table.out;

    EXPECT_EQ(History({"--since", "someday"}).exitCode, 2);
    std::string nowhere;
    {
        FakeLine gone;
        nowhere = gone.Url();
    }
    const auto unreachable = Cli({"history", "--line", nowhere});
    EXPECT_EQ(unreachable.exitCode, 1);
    EXPECT_NE(unreachable.err.find("127.0.0.1"), std::string::npos) << unreachable.err;
    EXPECT_TRUE(unreachable.out.empty());
}

// Runs real updates against a simulated serial charger that publishes COM201.json in the devices
// directory. The file is sealed with model code 0x2A, the same as the charger's.
TEST_F(LineCommandTest, AnUpdatePushesItsRunAndALineDownNeverFailsIt) {
    const std::string devices = (m_directory.Path() / "devices").string();
    std::filesystem::create_directories(devices);
    testing::ScopedEnvironment virtualDevices("VELMORIN_VIRTUAL_DEVICES", devices);
    testing::BackgroundProgram charger(
        {VELMORIN_SIM, "serial", "--dir", devices, "--model-code", "0x2A"});
    ASSERT_TRUE(testing::WaitForFile(std::filesystem::path(devices) / "COM201.json"));
    UpdateHeader fields;
    fields.version = "V1.02";
    fields.modelCode = 0x2A;
    const std::string file = devices + "/update.bin";
    testing::WriteBytes(
        file, SealUpdateFile(fields, std::vector<std::uint8_t>(512, 7), SealedForm::WholeFile));
    std::string nowhere;
    {
        FakeLine gone;
        nowhere = gone.Url();
    }
    struct Row {
        const char* name;
        std::string url;
        const char* errHas;
        int stored;  // by the line, in all
    };
    // Order matters. The first update, with the line down, still succeeds and leaves 3 + 2 = 5
    // lines waiting. The second update adds 2 more and pushes all of them, so the line stores 7.
    const Row rows[] = {
        {"the line down", nowhere, "5 lines wait for the line (the line cannot be reached", 0},
        // The lines that waited go with the next upgrade.
        {"the line up", line.Url(), "the line has every line of the history", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto update = Cli({"update", file, "--device", "COM201", "--line", row.url,
                                 "--line-token-file", TokenPath().string()});
        EXPECT_EQ(update.exitCode, 0) << update.err;
        EXPECT_NE(update.out.find("Success: Upgrade completion!"), std::string::npos) << update.out;
        EXPECT_NE(update.err.find(row.errHas), std::string::npos) << update.err;
        EXPECT_EQ(line.Counts().stored, row.stored);
    }
    const std::vector<nlohmann::json> stored = line.Stored();
    ASSERT_EQ(stored.size(), 7u);
    // The last stored line is the second update's own completed run on COM201.
    EXPECT_EQ(stored.back()["outcome"], "completed");
    EXPECT_EQ(stored.back()["device"], "COM201");
}

}  // namespace
}  // namespace velmorin
