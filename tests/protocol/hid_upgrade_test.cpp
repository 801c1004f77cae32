// SPDX-License-Identifier: MIT
// The HID upgrade against the simulated HID charger over a virtual HID
// socket: the charger's restart into its bootloader, the challenge, the
// masked blocks, every failure code with its message, and the attempt and
// refusal counters.
#include "protocol/hid_upgrade.h"

#include <cerrno>
#include <regex>

#include "image/update_image.h"
#include "protocol/challenge_crc.h"
#include "protocol/upgrade_fixture.h"
#include "protocol/upgrade_texts.h"
#include "session/device_table.h"
#include "session/upgrade_dispatch.h"
#include "support/recording_host.h"

namespace velmorin {
namespace {

using testing::Bytes;
using testing::RecordingHost;

// Fixture shared by the HID tests, which run every upgrade through Upgrade so that each way out is
// also checked for setting the window back.
class HidUpgradeTest : public testing::UpgradeFixture {
protected:
    UpgradeReport Upgrade(RecordingHost& host) {
        // The same NonceSource serves every run within a test, so a row or a restart after a reply
        // can draw a fresh nonce.
        const UpgradeReport report = UpgradeOverHid(host, m_nonces);
        ExpectWindowSetBack(host);
        return report;
    }

    // Outlives single runs within a test.
    NonceSource m_nonces;
};

TEST(ChallengeCrc, MpegTwoParametersOverWords) {
    // Fed a word's bytes most significant first, the CRC is CRC-32/MPEG-2
    // of those bytes (whose catalogued check, for "123456789", is 0x0376E6E7;
    // a byte-wise table form of it gives 0x49E3C2FB for "12345678"); and a
    // CRC appended to its words makes the CRC of the whole come out 0.
    const std::uint32_t words[4] = {0x00001234, 0xDEADBEEF, 0x01020304, 0xFFFFFFFF};
    // Appending this CRC to the four words is what makes the CRC of all five come out 0 below.
    const std::uint32_t crc = ChallengeCrc(words);
    const std::uint32_t all[5] = {words[0], words[1], words[2], words[3], crc};
    EXPECT_EQ(ChallengeCrc(all), 0u);
    // Flipping the lowest bit of the appended CRC is enough to make the check fail.
    const std::uint32_t spoiled[5] = {words[0], words[1], words[2], words[3], crc ^ 1};
    EXPECT_NE(ChallengeCrc(spoiled), 0u);
    // With no words the result is the register's starting value, 0xFFFFFFFF, with nothing XORed
    // onto it at the end.
    EXPECT_EQ(ChallengeCrc(std::span<const std::uint32_t>()), 0xFFFFFFFFu);
    // Each word carries four characters, most significant byte first, so 0x31323334 stands for
    // "1234".
    const std::uint32_t check[2] = {0x31323334, 0x35363738};  // "12345678"
    EXPECT_EQ(ChallengeCrc(check), 0x49E3C2FBu) << "CRC-32/MPEG-2 of 12345678";
}

TEST(HidTexts, CompletionAndErrors) {
    // The milliseconds are divided by 1000 and printed with two decimals: 12050 gives 12.05.
    EXPECT_EQ(CompletionText(12050), "Upgrade completion! (12.05 Sec)");
    // A trailing zero is kept: 12500 gives 12.50, not 12.5.
    EXPECT_EQ(CompletionText(12500), "Upgrade completion! (12.50 Sec)");
    // The third decimal is dropped, not rounded: 999 ms gives 0.99, where rounding would give
    // 1.00.
    EXPECT_EQ(CompletionText(999), "Upgrade completion! (0.99 Sec)");
    // 8001 and 8002 share one text, so only the code tells them apart.
    EXPECT_EQ(HidErrorText(8001), "8001: Error opening USB HID");
    EXPECT_EQ(HidErrorText(8002), "8002: Error opening USB HID");
    EXPECT_EQ(HidErrorText(8003), "8003: The update file is in inconformity with the device.");
    // The communication errors end in a newline, which the message boxes below keep.
    EXPECT_EQ(HidErrorText(1009), "1009: Error communication.\n");
}

TEST_F(HidUpgradeTest, PayloadArrivesIntact) {
    struct Row {
        const char* name;
        std::size_t length;
        SealedForm form;
        std::uint8_t modelCode;
        std::uint8_t plainPayload;
        std::string version;
        std::uint32_t modelField;
        std::uint32_t versionNumber;
        int blocks;
    };
    // Blocks are 64 bytes and a partial last block counts: 1000 bytes give 15 whole blocks and 40
    // bytes, 16 blocks; 65 give 2; 0 give none.
    const Row rows[] = {
        {"masked, whole-file form", 1000, SealedForm::WholeFile, 0x85, 0, "V2.05", 1, 2005, 16},
        {"plain payload, header form", 1001, SealedForm::HeaderOnly, 0x85, 1, "V1.00", 0xFFFFFF85,
         1000, 16},
        {"one block", 64, SealedForm::HeaderOnly, 0x85, 0, "V1.23", 1, 1203, 1},
        {"65 bytes: a second block of one byte", 65, SealedForm::HeaderOnly, 0x85, 0, "V1.00", 1,
         1000, 2},
        {"no payload", 0, SealedForm::WholeFile, 0x85, 0, "V1.00", 1, 1000, 0},
    };
    // One charger serves all five rows in turn, so its counters below add up over the rows.
    StartCharger("hid", "charger1.json", {"--model-code", "0x85"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes payload = testing::Payload(row.length);
        // The model code 0x85 matches the charger's, so every row is expected to complete.
        const auto file = Seal(payload, row.form, row.modelCode, row.plainPayload, row.version);
        RecordingHost host(file.string(), "HID0");
        const UpgradeReport report = Upgrade(host);
        ASSERT_EQ(host.messageBoxes.size(), 1u);
        EXPECT_TRUE(
            std::regex_match(host.messageBoxes[0],
                             std::regex(R"(Upgrade completion! \(\d+\.\d\d Sec\)\|Success\|none)")))
            << host.messageBoxes[0];
        EXPECT_EQ(host.statusTexts, (std::vector<std::string>{"Open file: " + file.string(),
                                                              "Connecting...", "Upgrading ..."}));
        // The progress bar counts blocks, one step for each frame sent.
        EXPECT_EQ(host.progressMaximum, row.blocks);
        EXPECT_EQ(static_cast<int>(report.framesSent), row.blocks);
        EXPECT_GT(host.pumps, 0);  // the wait for the restarted charger pumps
        ASSERT_TRUE(testing::WaitForFile(Received()));
        EXPECT_EQ(testing::ReadBytes(Received()), payload);
        // Removing the received file keeps the next row from reading this row's payload.
        std::filesystem::remove(Received());
    }
    const auto seen = StopCharger();
    // Five completions, one for each row.
    EXPECT_EQ(seen["completed"], 5);
    EXPECT_EQ(seen["restarts"], 5);  // each run restarted the charger into its bootloader
    // Expects that the charger counted no nonzero bytes beyond the payload, such as the unused
    // part of the 65-byte row's second block.
    EXPECT_EQ(seen["tail_nonzero_bytes"], 0);
    EXPECT_EQ(seen["bad_replies"], 0);
    // The block size the charger read from the start packet agrees with the 64-byte blocks counted
    // above.
    EXPECT_EQ(seen["start_packet"]["block_size"], 64);
}

// Another run completed the charger while this one waited for it: told so as
// it holds the charger, the run sends nothing and tries no second time.
TEST_F(HidUpgradeTest, CompletedMeanwhileSendsNothing) {
    // The charger is started, yet the run is expected to end before sending it any model command.
    StartCharger("hid", "charger1.json", {"--model-code", "0x85"});
    const auto file = Seal(testing::Payload(64), SealedForm::WholeFile, 0x85);
    RecordingHost host(file.string(), "HID0");
    int asked = 0;
    // Returning false tells the run that the charger was completed meanwhile; asked is expected to
    // reach exactly 1.
    host.onChargerReached = [&asked] {
        ++asked;
        return false;
    };
    const UpgradeReport report = Upgrade(host);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(report.outcome, UpgradeOutcome::OpenFailed);
    // This ending is reported as an open failure with EBUSY, and the device name is followed by
    // kCompletedMeanwhile.
    EXPECT_EQ(report.openErrno, EBUSY);
    EXPECT_EQ(report.openError, std::string("HID0") + kCompletedMeanwhile);
    EXPECT_EQ(report.attempts, 1);
    EXPECT_EQ(StopCharger()["model_commands"], 0);
}

TEST_F(HidUpgradeTest, StartPacketFields) {
    StartCharger("hid", "charger1.json", {"--model-code", "0x85"});
    struct Row {
        std::uint8_t plainPayload;
        std::string version;
        std::uint32_t modelField;
        std::uint32_t versionNumber;
    };
    // A plain payload (1) gives a model field of 0xFFFFFF85 and a masked one gives 1; the version
    // becomes major times 1000 plus minor, so V2.05 gives 2005 and V1.23 gives 1203.
    for (const Row& row : {Row{1, "V2.05", 0xFFFFFF85, 2005}, Row{0, "V1.23", 1, 1203}}) {
        const auto file = Seal(testing::Payload(128), SealedForm::HeaderOnly, 0x85,
                               row.plainPayload, row.version);
        RecordingHost host(file.string(), "HID0");
        Upgrade(host);
        // The charger keeps running across both rows, so its report is read from file after a
        // short pause instead of through StopCharger.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(ReportPath());
        const auto seen = nlohmann::json::parse(in);
        EXPECT_EQ(seen["start_packet"]["model_field"], row.modelField);
        EXPECT_EQ(seen["start_packet"]["version"], row.versionNumber);
        EXPECT_EQ(seen["start_packet"]["payload_length"], 128);
    }
}

// One row for each failure case of the parameterized test.
struct FailureRow {
    const char* name;
    std::vector<std::string> charger;  // besides its model code, 0x42 unless given
    // "success" is a special value here: it only requires the completion text at the start of the
    // box.
    std::string message;               // the box's text, caption and icon
    // How many attempts the run reports; every failing row here ends after 2.
    int attempts;
};

// Lets gtest print a row by its name alone.
void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

class HidFailureTest : public HidUpgradeTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(HidFailureTest, ReachesItsMessage) {
    const FailureRow& row = GetParam();
    std::vector<std::string> args = row.charger;
    // Rows that give no model code of their own get 0x42, the code the file is sealed for, so only
    // FileNotForThisCharger's 0x43 mismatches.
    if (std::find(args.begin(), args.end(), "--model-code") == args.end()) {
        args.insert(args.end(), {"--model-code", "0x42"});
    }
    StartCharger("hid", "charger1.json", args);
    // 640 bytes make exactly 10 blocks of 64.
    const Bytes payload = testing::Payload(640);
    const auto file = Seal(payload, SealedForm::WholeFile, 0x42);
    RecordingHost host(file.string(), "HID0");
    const UpgradeReport report = Upgrade(host);
    ASSERT_EQ(host.messageBoxes.size(), 1u);
    if (row.message == "success") {
        EXPECT_EQ(host.messageBoxes[0].rfind("Upgrade completion! (", 0), 0u);
    } else {
        EXPECT_EQ(host.messageBoxes[0], row.message);
    }
    EXPECT_EQ(report.attempts, row.attempts);
    const auto seen = StopCharger();
    if (row.message == "success") {
        EXPECT_EQ(testing::ReadBytes(Received()), payload);
    }
    // Two rows carry extra checks, chosen by their names.
    if (std::string(row.name) == "WrongChallenge") {
        EXPECT_EQ(seen["replies"], 0);  // the reply is not sent
    }
    if (std::string(row.name) == "RestartAfterReply") {
        EXPECT_NE(seen["nonces"][0], seen["nonces"][1]);  // a new nonce for each start packet
    }
}

// The shared tail of the communication messages: the text with its newline, then caption and icon.
const std::string kComm = "Error communication.\n|Error|error";

// Refusals of the start packet are counted across attempts: four are still accepted within one
// attempt, while six lead to 1002 after the second. A single refused block costs one attempt, and
// the second attempt completes.
INSTANTIATE_TEST_SUITE_P(
    Faults, HidFailureTest,
    ::testing::Values(
        FailureRow{"FileNotForThisCharger",
                   {"--model-code", "0x43"},
                   "8003: The update file is in inconformity with the device.|Error|error",
                   2},
        FailureRow{"NeverBack", {"--never-back"}, "8001: Error opening USB HID|Error|error", 2},
        FailureRow{"FifthRefusalAcrossAttempts", {"--refuse-start", "6"}, "1002: " + kComm, 2},
        FailureRow{"FourRefusalsThenAccepted", {"--refuse-start", "4"}, "success", 1},
        FailureRow{"WrongChallenge", {"--wrong-challenge", "2"}, "1003: " + kComm, 2},
        FailureRow{"NoStartAnswer", {"--silent-start", "2"}, "1001: " + kComm, 2},
        FailureRow{"NoReplyAnswer", {"--silent-reply", "2"}, "1006: " + kComm, 2},
        FailureRow{"ReplyRefused", {"--refuse-reply", "2"}, "1007: " + kComm, 2},
        FailureRow{"RestartAfterReply", {"--restart-after-reply", "1"}, "success", 1},
        FailureRow{
            "NoBlockAnswer", {"--silent-block", "3", "--silent-count", "2"}, "1008: " + kComm, 2},
        FailureRow{
            "BlockRefused", {"--refuse-block", "9", "--refuse-count", "2"}, "1009: " + kComm, 2},
        FailureRow{"BlockRefusedOnceThenSecondAttempt", {"--refuse-block", "2"}, "success", 2},
        FailureRow{"BootloaderAlreadyRunning", {"--silent-model", "1"}, "success", 1}),
    [](const ::testing::TestParamInfo<FailureRow>& row) { return std::string(row.param.name); });

// Each file ends the run before any attempt, so the charger needs no model code and is expected to
// receive no model commands.
TEST_F(HidUpgradeTest, FilesThatEndTheRunBeforeConnecting) {
    StartCharger("hid", "charger1.json", {});
    const auto empty = Dir() / "empty.bin";
    std::ofstream(empty).close();
    const auto big = Dir() / "big.bin";
    std::ofstream(big).close();
    // One byte over kMaxUpdateFileSize is the smallest size that is refused.
    std::filesystem::resize_file(big, kMaxUpdateFileSize + 1);
    struct Row {
        std::filesystem::path file;
        std::vector<std::string> messageBoxes;
        std::string fileEvent;  // "" for none
    };
    // An empty file ends the run silently; a file that is too big resets the file field with a
    // reason and no box; a missing file shows a box and resets the field with no text.
    const Row rows[] = {
        {empty, {}, ""},
        {big, {}, "file-reset:The file is big!"},
        {Dir() / "missing.bin", {"Error open file|Error|error"}, "file-reset:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.string());
        RecordingHost host(row.file.string(), "HID0");
        const UpgradeReport report = Upgrade(host);
        EXPECT_EQ(host.messageBoxes, row.messageBoxes);
        EXPECT_EQ(report.attempts, 0);
        const bool reset = std::any_of(host.events.begin(), host.events.end(), [](const auto& e) {
            return e.rfind("file-reset:", 0) == 0;
        });
        EXPECT_EQ(reset, !row.fileEvent.empty());
        if (reset) {
            EXPECT_NE(std::find(host.events.begin(), host.events.end(), row.fileEvent),
                      host.events.end());
        }
    }
    EXPECT_EQ(StopCharger()["model_commands"], 0);
}

TEST_F(HidUpgradeTest, UpdateCommandChoosesTheProcedureByName) {
    StartCharger("hid", "charger1.json", {});
    const auto file = Seal(testing::Payload(64), SealedForm::WholeFile);
    RecordingHost hidHost(file.string(), "HID0");
    // A name the HID test accepts takes the HID upgrade, which completes.
    EXPECT_EQ(RunUpgradeForSelection(hidHost, m_nonces).outcome, UpgradeOutcome::Completed);

    // Any other name goes to the serial upgrade, an empty one included.
    for (const char* name : {"", "COM250"}) {
        RecordingHost serialHost(file.string(), "HID0");
        // Renaming the selection sends the run to the serial upgrade, and it fails at once opening
        // the port, since none by either name exists.
        serialHost.RenameSelected(name);
        RunUpgradeForSelection(serialHost, m_nonces);
        EXPECT_EQ(serialHost.messageBoxes,
                  std::vector<std::string>{"Error opening COM port|Error|error"})
            << name;
    }
    // Only an uppercase "HID" at the very start marks a HID device.
    EXPECT_TRUE(IsHidDeviceName("HID12"));
    EXPECT_FALSE(IsHidDeviceName("XHID1"));
    EXPECT_FALSE(IsHidDeviceName("hid0"));  // letter case counts
}

}  // namespace
}  // namespace velmorin
