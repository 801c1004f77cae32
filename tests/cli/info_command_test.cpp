// SPDX-License-Identifier: MIT
// `velmorin-cli info` on files sealed by `velmorin-sim seal`, run as an
// operator or a script would run them: output, errors and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session/upgrade_record.h"
#include "support/test_support.h"

namespace {

using velmorin::testing::ProgramOutcome;

// Fixture for tests that run the built programs by path. Each test gets a fresh temporary
// directory. Run starts one program with its arguments and hands back its exit code, standard
// output and standard error.
class CliTest : public ::testing::Test {
protected:
    static ProgramOutcome Run(const std::vector<std::string>& args) {
        return velmorin::testing::RunProgram(args);
    }

    // Writes a payload of `length` bytes where byte i is i*7 cut to a char; for example, byte 1 is
    // 7 and byte 37 is 259, which wraps to 3. The length is part of the file name, so equal
    // lengths rewrite the same file with the same bytes. The stream closes when the function
    // returns, so the file is complete before the caller uses the path.
    std::filesystem::path Payload(std::size_t length) {
        const auto path = m_directory.Path() / ("payload-" + std::to_string(length));
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < length; ++i) {
            out.put(static_cast<char>(i * 7));
        }
        return path;
    }

    velmorin::testing::TempDirectory m_directory;
    // Declared after m_directory because members are built in declaration order, so the directory
    // exists when Path() is called for this reference.
    const std::filesystem::path& m_dir = m_directory.Path();
};

// Seals with each row's options, then checks the whole text `info` prints. Fields left unset come
// out as V1.00, 1010B and model code 0x01, and the model code is always shown as two hex digits
// ("7" gives 0x07). ESC becomes U+FFFD. Tab, CR and LF are printed as \t, \r and \n, and a CR LF
// pair gives one \n, so a memo cannot fake a line. A backslash already in the text is printed
// unchanged, which is why Windows paths and a literal "\n" appear as written.
TEST_F(CliTest, InfoShowsWhatTheWindowShows) {
    struct Row {
        const char* name;
        std::vector<std::string> sealArgs;
        std::string expected;
    };
    const Row rows[] = {
        {"whole-file form",
         {"--version", "V2.13", "--type", "2020C", "--memo", "Faster balancing", "--model-code",
          "0x2A"},
         "Version: V2.13\nType: 2020C\nMemo: Faster balancing\nForm: whole file (Triple DES)\n"
         "Chargers: serial and HID\nModel code: 0x2A\nPayload length: 4096 bytes\n"},
        {"header form, plain payload",
         {"--form", "header", "--model-code", "7", "--plain-payload", "--memo", "a\x1b[2Jb"},
         "Version: V1.00\nType: 1010B\nMemo: a\xEF\xBF\xBD[2Jb\nForm: header only (AES-128)\n"
         "Chargers: HID only (a serial charger takes the whole-file form alone)\n"
         "Model code: 0x07\nPayload length: 4096 bytes (sent unmasked over HID)\n"},
        {"texts that would fake lines and columns",
         {"--type", "20\t20C", "--memo", "Fixes:\r\nVersion: V9.99\nModel code: 0xFF\\n\r"},
         "Version: V1.00\nType: 20\\t20C\n"
         "Memo: Fixes:\\nVersion: V9.99\\nModel code: 0xFF\\n\\r\n"
         "Form: whole file (Triple DES)\nChargers: serial and HID\n"
         "Model code: 0x01\nPayload length: 4096 bytes\n"},
        {"a Windows path prints as the system names it",
         {"--memo", "see \\\\.\\COM5 and C:\\Users\\op\\new\\tab.txt"},
         "Version: V1.00\nType: 1010B\n"
         "Memo: see \\\\.\\COM5 and C:\\Users\\op\\new\\tab.txt\n"
         "Form: whole file (Triple DES)\nChargers: serial and HID\n"
         "Model code: 0x01\nPayload length: 4096 bytes\n"},
    };
    // One payload file serves every row; each row reseals it into the same update.bin and
    // overwrites the previous row's file.
    const auto payload = Payload(4096);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto file = (m_dir / "update.bin").string();
        std::vector<std::string> seal = {VELMORIN_SIM, "seal", payload.string(), "-o", file};
        seal.insert(seal.end(), row.sealArgs.begin(), row.sealArgs.end());
        // ASSERT ends the whole test, so `info` never reads a file left over from an earlier row
        // after a failed seal.
        ASSERT_EQ(Run(seal).exitCode, 0);

        const ProgramOutcome info = Run({VELMORIN_CLI, "info", file});
        EXPECT_EQ(info.exitCode, 0) << info.err;
        EXPECT_EQ(info.out, row.expected);
    }
}

// Bad files must exit 1 with an exact message on standard error and nothing on standard output.
// Usage errors exit 2, and their text is only required to be non-empty.
TEST_F(CliTest, InfoRejectionsAndUsage) {
    const auto payload = Payload(600);
    const auto claimed = (m_dir / "claimed.bin").string();
    // The header claims 601 bytes for a 600-byte payload, one byte more than there is; `info` must
    // reject this as a format error.
    ASSERT_EQ(Run({VELMORIN_SIM, "seal", payload.string(), "-o", claimed, "--claim-length", "601"})
                  .exitCode,
              0);
    const auto big = m_dir / "big.bin";
    { std::ofstream(big, std::ios::binary).put('x'); }
    std::filesystem::resize_file(big, 524289);
    // Never created; the expected message is this path followed by the system's error text.
    const auto missing = (m_dir / "missing.bin").string();

    struct Row {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const Row rows[] = {
        {"length does not match", {VELMORIN_CLI, "info", claimed}, 1, "File format error!\n"},
        {"too big", {VELMORIN_CLI, "info", big.string()}, 1, "The file is big!\n"},
        {"missing",
         {VELMORIN_CLI, "info", missing},
         1,
         "cannot open " + missing + ": No such file or directory\n"},
        {"no file named", {VELMORIN_CLI, "info"}, 2, ""},
        {"unknown command",
         {VELMORIN_CLI, "flash", "x.bin"},
         2,
         "velmorin-cli: unknown command \"flash\"\nRun with --help for more information.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ProgramOutcome outcome = Run(row.args);
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        // An empty err in a row means any non-empty message will do.
        if (!row.err.empty()) {
            EXPECT_EQ(outcome.err, row.err);
            EXPECT_EQ(outcome.out, "");
        } else {
            EXPECT_NE(outcome.err, "");
        }
    }
}

// `--json` output: the memo is converted to UTF-8, the numbers are JSON numbers, and chargers is
// an array. A header-form file lists only "hid", and its memo keeps a raw newline that the text
// output would escape.
TEST_F(CliTest, InfoJsonForScripts) {
    const auto file = (m_dir / "update.bin").string();
    ASSERT_EQ(Run({VELMORIN_SIM, "seal", Payload(100).string(), "-o", file, "--memo", "Cr\xE8me",
                   "--model-code", "200"})
                  .exitCode,
              0);
    const ProgramOutcome accepted = Run({VELMORIN_CLI, "info", "--json", file});
    EXPECT_EQ(accepted.exitCode, 0);
    auto json = nlohmann::json::parse(accepted.out);
    EXPECT_EQ(json["accepted"], true);
    EXPECT_EQ(json["memo"], "Cr\xC3\xA8me");  // code page 1252 to UTF-8
    EXPECT_EQ(json["model_code"], 200);
    EXPECT_EQ(json["payload_length"], 100);
    EXPECT_EQ(json["form"], "whole-file");
    EXPECT_EQ(json["chargers"], nlohmann::json({"serial", "hid"}));

    const auto headerForm = (m_dir / "header.bin").string();
    ASSERT_EQ(Run({VELMORIN_SIM, "seal", Payload(100).string(), "-o", headerForm, "--form",
                   "header", "--memo", "two\nlines"})
                  .exitCode,
              0);
    auto headerJson = nlohmann::json::parse(Run({VELMORIN_CLI, "info", "--json", headerForm}).out);
    EXPECT_EQ(headerJson["chargers"], nlohmann::json({"hid"}));
    EXPECT_EQ(headerJson["memo"], "two\nlines");

    // The simulator's own executable is handed in as the file; the expected reason shows that
    // `info` rejects it as too big. It still prints a JSON object on standard output, with
    // accepted false and the reason without its trailing newline, and exits 1.
    const ProgramOutcome rejected = Run({VELMORIN_CLI, "info", "--json", VELMORIN_SIM});
    EXPECT_EQ(rejected.exitCode, 1);
    const auto reason = nlohmann::json::parse(rejected.out);
    EXPECT_EQ(reason["accepted"], false);
    EXPECT_EQ(reason["reason"], "The file is big!");
}

// Each refusal must print nothing on standard output and leave no output file. Only the start of
// standard error is compared.
TEST_F(CliTest, SealRefusesWhatItCannotSeal) {
    const auto payload = Payload(10).string();
    const auto big = Payload(523777).string();
    const auto missing = (m_dir / "nothing").string();
    const auto fifo = (m_dir / "fifo").string();
    // A FIFO exists at this path, so a seal that opened it without first checking the file kind
    // would block waiting for a writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        std::string payload;
        std::vector<std::string> options;
        int exitCode;
        std::string err;  // how standard error begins
    };
    const Row rows[] = {
        {payload, {"--version", "V1.00.001"}, 1, "velmorin-sim seal: version is 9 bytes"},
        {payload,
         {"--model-code", "256"},
         2,
         "velmorin-sim seal: --model-code must be a number from 0 to 255"},
        {payload,
         {"--model-code", "0x1z"},
         2,
         "velmorin-sim seal: --model-code must be a number from 0 to 255"},
        {big, {}, 1, "velmorin-sim seal: the payload is 523777 bytes"},
        {missing, {}, 1, "velmorin-sim seal: cannot open " + missing + ": No such file"},
        {m_dir.string(),
         {},
         1,
         "velmorin-sim seal: cannot read " + m_dir.string() + ": Is a directory\n"},
        // Reading a FIFO would wait for a writer for ever; the guard turns
        // such a wait into a failure of this row.
        {fifo, {}, 1, "velmorin-sim seal: cannot read " + fifo + ": not a regular file\n"},
    };
    const auto out = (m_dir / "x.bin").string();
    for (const Row& row : rows) {
        // The last option goes into the trace so rows that share a payload can be told apart.
        SCOPED_TRACE(row.payload + (row.options.empty() ? "" : " " + row.options.back()));
        // timeout kills a seal still running after 60 seconds and exits 124, so a hang fails the
        // exit-code check instead of stalling the suite.
        std::vector<std::string> args = {"/usr/bin/timeout", "60", VELMORIN_SIM, "seal",
                                         row.payload,        "-o", out};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const ProgramOutcome outcome = Run(args);
        EXPECT_EQ(outcome.exitCode, row.exitCode);
        // Rows whose text ends in "\n" pin the whole message; the others leave the system's error
        // wording free after the prefix.
        EXPECT_EQ(outcome.err.substr(0, row.err.size()), row.err);
        EXPECT_EQ(outcome.out, "");
        // Every row writes to the same x.bin, so this check also shows that no earlier row left a
        // partial file behind.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Both programs name themselves and the project's version, and stop there.
TEST_F(CliTest, VersionOfEachProgram) {
    const std::string version = velmorin::ToolVersion().data();
    for (const auto& [program, name] :
         {std::pair{VELMORIN_CLI, "velmorin-cli"}, std::pair{VELMORIN_SIM, "velmorin-sim"}}) {
        const ProgramOutcome outcome = Run({program, "--version"});
        EXPECT_EQ(outcome.exitCode, 0) << name;
        EXPECT_EQ(outcome.out, std::string(name) + " " + version + "\n");
    }
    // Checked so that the expected line is never just the program name and a space.
    EXPECT_FALSE(version.empty());
}

}  // namespace
