// SPDX-License-Identifier: MIT
// Store and forward to a line on 127.0.0.1: batches from the acknowledged
// offset, the offset kept across a restart of the sender, a lost answer
// sent again and stored once, the database down then back, a refused
// token, a refused line passed over and reported, older lines without a
// run_id, a history begun anew, and the thread woken by a new line.
#include "session/line_sender.h"

#include <gtest/gtest.h>

#include <fstream>

#include "image/sha256.h"
#include "session/ledger.h"
#include "session/run_journal.h"
#include "support/fake_line.h"
#include "support/test_files.h"

namespace velmorin {
namespace {

using testing::FakeLine;
using Answer = FakeLine::Answer;

class LineSenderTest : public ::testing::Test {
protected:
    LineSenderTest() { WriteToken(line.Token()); }

    // Replaced at once, so that a sender never reads it half written.
    void WriteToken(const std::string& token) {
        const std::filesystem::path next = m_directory.Path() / "line.token.next";
        std::ofstream(next, std::ios::trunc) << token << "\n";
        std::filesystem::rename(next, TokenPath());
    }
    std::filesystem::path HistoryPath() const { return m_directory.Path() / "history.jsonl"; }
    std::filesystem::path TokenPath() const { return m_directory.Path() / "line.token"; }
    LineSettings Settings() const { return {line.Url(), TokenPath()}; }

    // `count` runs of one line each (a started line and an outcome line
    // alternate, so that half the runs stay under way).
    void AppendRuns(int count, LedgerOutcome outcome = LedgerOutcome::Completed) {
        for (int i = 0; i < count; ++i) {
            LedgerEntry entry;
            entry.runId = NewRunId();
            entry.time = "2026-12-11T09:00:00Z";
            entry.model = "Varno Kestrion X";
            entry.serialNumber = "S" + std::to_string(m_appended++);
            entry.fileSha256 = std::string(64, 'a');
            entry.outcome = outcome;
            ASSERT_EQ(AppendToLedger(HistoryPath(), entry), "");
        }
    }
    void AppendText(const std::string& text) {
        std::ofstream(HistoryPath(), std::ios::binary | std::ios::app) << text;
    }
    LineState SavedState() const {
        std::string error;
        const auto state = ReadLineState(LineStatePath(HistoryPath()), error);
        EXPECT_TRUE(state.has_value()) << error;
        return state.value_or(LineState{});
    }
    std::uint64_t HistorySize() const { return std::filesystem::file_size(HistoryPath()); }

    testing::TempDirectory m_directory;
    FakeLine line;
    int m_appended = 0;
};

TEST_F(LineSenderTest, SendsBatchesFromTheOffsetItKeepsAcrossARestart) {
    AppendRuns(250);
    {
        LineSender sender(Settings(), HistoryPath());
        const LinePushResult pushed = sender.PushNow(std::chrono::seconds(30));
        EXPECT_TRUE(pushed.acknowledged) << pushed.reason;
        EXPECT_EQ(pushed.sent, 250u);
        EXPECT_EQ(pushed.waiting, 0u);
    }
    EXPECT_EQ(line.Counts().batches, (std::vector<std::size_t>{100, 100, 50}));
    LineState state = SavedState();
    EXPECT_EQ(state.url, line.Url());
    EXPECT_EQ(state.offset, HistorySize());
    EXPECT_EQ(state.lastAnswer, "stored 50, 0 duplicates");
    EXPECT_EQ(state.waitingSince, "");

    // A new sender (the program started again) sends only what was added.
    AppendRuns(7);
    LineSender sender(Settings(), HistoryPath());
    EXPECT_TRUE(sender.PushNow(std::chrono::seconds(30)).acknowledged);
    const FakeLine::Taken taken = line.Counts();
    EXPECT_EQ(taken.batches.back(), 7u);
    EXPECT_EQ(taken.stored, 257);
    EXPECT_EQ(taken.duplicates, 0);
    EXPECT_EQ(SavedState().offset, HistorySize());
}

TEST_F(LineSenderTest, LinesWaitWhileTheLineFailsAndGoOnceWhenItTakesThem) {
    struct Row {
        const char* name;
        std::vector<Answer> script;
        bool wrongToken;
        const char* reasonHas;
        int duplicatesAfter;  // the second push, once the line takes them
    };
    const Row rows[] = {
        {"the answer lost after the line stored the lines",
         {Answer::StoreAndDrop},
         false,
         "the line cannot be reached: 127.0.0.1",
         3},
        {"the database down",
         {Answer::Unavailable},
         false,
         "HTTP 503: the database is unreachable",
         0},
        {"the token refused", {}, true, "the line refused this station's token", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeLine fresh;
        std::filesystem::remove(HistoryPath());
        std::filesystem::remove(LineStatePath(HistoryPath()));
        AppendRuns(3);
        WriteToken(row.wrongToken ? "vl_revoked" : fresh.Token());
        fresh.Script(row.script);
        LineSender sender({fresh.Url(), TokenPath()}, HistoryPath());
        LinePushResult pushed = sender.PushNow(std::chrono::seconds(30));
        EXPECT_FALSE(pushed.acknowledged);
        EXPECT_EQ(pushed.waiting, 3u);
        EXPECT_NE(pushed.reason.find(row.reasonHas), std::string::npos) << pushed.reason;
        LineState state = SavedState();
        EXPECT_EQ(state.offset, 0u);
        EXPECT_EQ(state.waitingSince, "2026-12-11T09:00:00Z");
        EXPECT_FALSE(state.lastAnswer.empty());

        WriteToken(fresh.Token());
        pushed = sender.PushNow(std::chrono::seconds(30));
        EXPECT_TRUE(pushed.acknowledged) << pushed.reason;
        const FakeLine::Taken taken = fresh.Counts();
        EXPECT_EQ(taken.stored, 3);  // once each, however often sent
        EXPECT_EQ(taken.duplicates, row.duplicatesAfter);
        state = SavedState();
        EXPECT_EQ(state.offset, HistorySize());
        EXPECT_EQ(state.waitingSince, "");
    }
}

TEST_F(LineSenderTest, ALineTheLineRefusesIsPassedOverAndReported) {
    AppendRuns(2);
    const std::uint64_t badAt = HistorySize();
    // An outcome the history does not know, and a torn line that is no
    // JSON: neither may hold back the lines after them.
    AppendText(
        R"({"run_id":"0123456789abcdef0123456789abcdef","time":"2026-12-11T09:00:00Z","outcome":"exploded"})"
        "\n");
    const std::uint64_t tornAt = HistorySize();
    AppendText("{\"run_id\":\"01234\n");
    AppendRuns(2);
    LineSender sender(Settings(), HistoryPath());
    const LinePushResult pushed = sender.PushNow(std::chrono::seconds(30));
    EXPECT_TRUE(pushed.acknowledged) << pushed.reason;
    EXPECT_EQ(pushed.sent, 4u);
    EXPECT_EQ(pushed.refused, 2u);
    EXPECT_EQ(line.Counts().stored, 4);
    const LineState state = SavedState();
    EXPECT_EQ(state.offset, HistorySize());
    ASSERT_EQ(state.refused.size(), 2u);
    EXPECT_EQ(state.refused[0].offset, badAt);
    EXPECT_EQ(state.refused[0].runId, "0123456789abcdef0123456789abcdef");
    EXPECT_NE(state.refused[0].reason.find("outcome"), std::string::npos);
    EXPECT_EQ(state.refused[1].offset, tornAt);
    EXPECT_NE(state.refused[1].reason.find("JSON"), std::string::npos);

    // Pushed again, nothing is sent or refused twice.
    EXPECT_TRUE(sender.PushNow(std::chrono::seconds(30)).acknowledged);
    EXPECT_EQ(SavedState().refused.size(), 2u);
    EXPECT_EQ(line.Counts().duplicates, 0);
}

TEST_F(LineSenderTest, OlderLinesWithoutRunIdGetOneFromTheirTextAndAreStoredOnce) {
    const std::string older =
        R"({"time":"2026-01-05T10:00:00Z","model":"Varno Kestrion X","serial_number":"OLD1","outcome":"completed"})";
    AppendText(older + "\n");
    LineSender sender(Settings(), HistoryPath());
    ASSERT_TRUE(sender.PushNow(std::chrono::seconds(30)).acknowledged);
    const std::vector<nlohmann::json> stored = line.Stored();
    ASSERT_EQ(stored.size(), 1u);
    const std::string digest =
        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(older.data()), older.size()));
    EXPECT_EQ(stored[0]["run_id"], digest.substr(0, 32));
    EXPECT_EQ(stored[0]["serial_number"], "OLD1");

    // The state lost: everything is sent again and nothing stored twice.
    std::filesystem::remove(LineStatePath(HistoryPath()));
    ASSERT_TRUE(sender.PushNow(std::chrono::seconds(30)).acknowledged);
    EXPECT_EQ(line.Counts().stored, 1);
    EXPECT_EQ(line.Counts().duplicates, 1);
}

TEST_F(LineSenderTest, AHistoryShorterThanTheOffsetIsSentFromItsBeginning) {
    AppendRuns(5);
    LineSender sender(Settings(), HistoryPath());
    ASSERT_TRUE(sender.PushNow(std::chrono::seconds(30)).acknowledged);
    std::filesystem::remove(HistoryPath());
    AppendRuns(2);  // a new history, smaller than what was acknowledged
    const LinePushResult pushed = sender.PushNow(std::chrono::seconds(30));
    EXPECT_TRUE(pushed.acknowledged);
    EXPECT_EQ(pushed.sent, 2u);
    EXPECT_EQ(line.Counts().stored, 7);
    EXPECT_EQ(SavedState().offset, HistorySize());
}

TEST_F(LineSenderTest, TheThreadPushesWhatTheJournalWritesAndBacksOffWhileTheLineIsDown) {
    line.Script({Answer::Unavailable, Answer::Unavailable});
    LineSenderTiming timing;
    timing.firstRetry = std::chrono::milliseconds(20);
    // Never looks on its own: only the journal's lines and the retries
    // after a refusal make it push.
    timing.poll = std::chrono::hours(1);
    LineSender sender(Settings(), HistoryPath(), timing);
    sender.Start();
    RunJournal journal(HistoryPath());
    journal.SetLineWritten([&sender] { sender.Notify(); });
    LedgerEntry entry;
    entry.model = "Varno Kestrion X";
    entry.serialNumber = "T1";
    const std::string runId = journal.Open(entry);
    ASSERT_EQ(journal.Begin(runId), "");
    // The two refusals are waited out; the started line then goes.
    ASSERT_TRUE(line.WaitForStored(1));
    entry.outcome = LedgerOutcome::Completed;
    ASSERT_EQ(journal.Finish(runId, entry), "");
    ASSERT_TRUE(line.WaitForStored(2));
    const LinePushResult pushed = sender.PushNow(std::chrono::seconds(30));
    EXPECT_TRUE(pushed.acknowledged) << pushed.reason;
    sender.Stop();
    const FakeLine::Taken taken = line.Counts();
    EXPECT_EQ(taken.stored, 2);
    EXPECT_EQ(taken.duplicates, 0);
    EXPECT_EQ(SavedState().offset, HistorySize());
}

TEST_F(LineSenderTest, TheThreadWaitsForAnotherTokenAfterARefusal) {
    WriteToken("vl_revoked");
    AppendRuns(2);
    LineSenderTiming timing;
    timing.poll = std::chrono::milliseconds(10);
    LineSender sender(Settings(), HistoryPath(), timing);
    sender.Start();
    ASSERT_TRUE(line.WaitForRefusedTokens(1));
    // A new line in the history does not make it try the same token again.
    AppendRuns(1);
    sender.Notify();
    // The token file says another: the lines go.
    WriteToken(line.Token());
    ASSERT_TRUE(line.WaitForStored(3));
    sender.Stop();
    EXPECT_EQ(line.Counts().refusedTokens, 1);
    EXPECT_EQ(SavedState().offset, HistorySize());
}

TEST(LineSender, LinesWaitWhenNothingListens) {
    testing::TempDirectory directory;
    const std::filesystem::path history = directory.Path() / "history.jsonl";
    LedgerEntry entry;
    entry.runId = NewRunId();
    entry.time = "2026-12-11T09:00:00Z";
    ASSERT_EQ(AppendToLedger(history, entry), "");
    // A port nobody listens on: refused at once.
    std::string url;
    {
        FakeLine gone;
        url = gone.Url();
    }
    LineSender sender({url, {}}, history);
    const LinePushResult pushed = sender.PushNow(std::chrono::seconds(30));
    EXPECT_FALSE(pushed.acknowledged);
    EXPECT_EQ(pushed.waiting, 1u);
    EXPECT_NE(pushed.reason.find("the line cannot be reached"), std::string::npos) << pushed.reason;
    std::string error;
    const auto state = ReadLineState(LineStatePath(history), error);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->offset, 0u);
    EXPECT_NE(state->lastAnswer.find("no answer"), std::string::npos);
}

}  // namespace
}  // namespace velmorin
