// SPDX-License-Identifier: MIT
// The station and the production line: a charger that another station of
// the line completed with this file is not upgraded again; when the line
// cannot be asked, this computer's history decides and the station says so.
// The line is a copy of the service on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "image/sha256.h"
#include "session/ledger.h"
#include "session/line_sender.h"
#include "session/station_fixture.h"
#include "support/fake_line.h"
#include "support/test_files.h"

namespace velmorin {
namespace {

// The station fixture under a suite name of its own: this file is another
// translation unit than the fixture's other tests.
class StationLineTest : public StationTest {};

TEST_F(StationLineTest, ChargersAnyStationOfTheLineCompletedWithThisFileAreNotUpgradedAgain) {
    const std::string digest = Sha256Hex(testing::ReadBytes(FilePath()));
    const auto completion = [&](const std::string& serial, const std::string& time,
                                const std::string& station) {
        LedgerEntry entry;
        entry.runId = NewRunId();
        entry.time = time;
        entry.station = station;
        entry.model = "Varno Kestrion X";
        entry.serialNumber = serial;
        entry.fileSha256 = digest;
        entry.outcome = LedgerOutcome::Completed;
        return entry;
    };
    testing::FakeLine line;
    const std::filesystem::path token = m_directory.Path() / "line.token";
    std::ofstream(token) << line.Token() << "\n";
    {
        // Another station pushed its completion of S1; this computer's
        // history has none.
        testing::TempDirectory elsewhere;
        const std::filesystem::path history = elsewhere.Path() / "history.jsonl";
        ASSERT_EQ(AppendToLedger(history, completion("S1", "2026-12-10T07:00:00Z", "bench-9")), "");
        LineSender sender({line.Url(), token}, history);
        ASSERT_TRUE(sender.PushNow(std::chrono::seconds(30)).acknowledged);
    }
    // This computer's history knows S2.
    ASSERT_EQ(AppendToLedger(LedgerPath(), completion("S2", "2026-12-10T08:00:00Z", "line-7")), "");
    std::string nowhere;
    {
        testing::FakeLine gone;
        nowhere = gone.Url();
    }

    struct Row {
        const char* name;
        std::string url;
        bool again;
        std::vector<int> runs;              // S1, S2, S3
        std::vector<std::string> messages;  // of those not started
        bool noticed;                       // the line could not be asked
    };
    const Row rows[] = {
        {"the line knows S1, the history S2",
         line.Url(),
         false,
         {0, 0, 1},
         {"done at bench-1, 2026-12-10T07:00:00Z", "done before (2026-12-10T08:00:00Z, line-7)",
          ""},
         false},
        {"the line down: the history decides",
         nowhere,
         false,
         {1, 0, 1},
         {"", "done before (2026-12-10T08:00:00Z, line-7); the line could not be asked: 127.0.0.1",
          ""},
         true},
        {"upgraded again when asked", line.Url(), true, {1, 1, 1}, {"", "", ""}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StationSettings settings;
        settings.again = row.again;
        settings.line = {row.url, token};
        Open(settings);
        List({Charger("COM250", "Varno Kestrion X", "S1"),
              Charger("COM251", "Varno Kestrion X", "S2"),
              Charger("COM252", "Varno Kestrion X", "S3")});
        for (std::size_t i = 0; i < row.runs.size(); ++i) {
            const StationCharger charger = ByPort("COM25" + std::to_string(i)).at(0);
            EXPECT_EQ(charger.runs, row.runs[i]) << charger.device.deviceName;
            if (row.runs[i] == 0) {
                EXPECT_EQ(charger.state, StationState::Done);
                EXPECT_EQ(charger.message.rfind(row.messages[i], 0), 0u) << charger.message;
            }
        }
        {
            const std::lock_guard lock(recorder.m_mutex);
            const bool noticed = std::any_of(
                recorder.notices.begin(), recorder.notices.end(), [](const std::string& notice) {
                    return notice.rfind("the line could not be asked: 127.0.0.1", 0) == 0;
                });
            EXPECT_EQ(noticed, row.noticed);
            recorder.notices.clear();
        }
        List({});
    }
}

}  // namespace
}  // namespace velmorin
