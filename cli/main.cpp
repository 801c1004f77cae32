// SPDX-License-Identifier: MIT
// velmorin-cli: the tool's jobs from a terminal and from scripts.
#include <CLI/CLI.hpp>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "batch_command.h"
#include "console.h"
#include "doctor_command.h"
#include "history_command.h"
#include "info_command.h"
#include "line_command.h"
#include "list_command.h"
#include "online_commands.h"
#include "output.h"
#include "session/ledger.h"
#include "session/ledger_path.h"
#include "session/upgrade_record.h"
#include "station_command.h"
#include "terminal_text.h"
#include "update_command.h"

namespace {

// The first argument that is not an option names the command; CLI11 would
// only say that a command is required.
bool RefuseUnknownCommand(const CLI::App& app, const std::vector<std::string>& arguments) {
    // The scan starts at 1 to skip the program's name. Empty arguments and anything starting with
    // '-' are passed over, so the first bare word decides, as "updat" does in `velmorin-cli updat
    // fw.bin`.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument.front() == '-') {
            continue;
        }
        // get_subcommand throws CLI::OptionNotFound for a name that is no subcommand. A known name
        // ends the scan with false and leaves the rest to the parser.
        try {
            app.get_subcommand(argument);
            return false;
        } catch (const CLI::OptionNotFound&) {
        }
        // Only the first bare word is checked: for `updat fw.bin` the message names "updat", and
        // fw.bin is never looked at.
        std::cerr << "velmorin-cli: unknown command \"" << argument << "\"\n"
                  << "Run with --help for more information.\n";
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Called first, before CLI11 can print help or errors and before the arguments are read as
    // text.
    velmorin::cli::SetUpTextEncoding();
    CLI::App app{"Firmware update tool for Kestrion chargers, from a terminal.", "velmorin-cli"};
    // --version ends the parse by throwing a CLI::Success, which is caught below and exits with
    // CLI11's status for it.
    app.set_version_flag("--version", "velmorin-cli " + std::string(velmorin::ToolVersion()),
                         "print the version and exit");
    // Exactly one command must be given: none, or two, is a parse error that exits 2.
    app.require_subcommand(1);

    std::string infoPath;
    bool infoJson = false;
    CLI::App* info = app.add_subcommand(
        "info", "Check an update file and show its version, type and memo (exit 1 if rejected)");
    info->add_option("FILE", infoPath, "the update file (*.bin)")->required();
    info->add_flag("--json", infoJson, "print the result as JSON");

    bool includeComPorts = false;
    bool listJson = false;
    CLI::App* list = app.add_subcommand(
        "list", "List the connected chargers: device name, tab, the line the device list shows");
    list->add_flag("--include-com", includeComPorts,
                   "also list plain serial ports that are free now");
    list->add_flag("--json", listJson, "print the list as JSON");

    const std::string operatorHelp =
        "the name the history records for the upgrades (default: the user's name)";
    velmorin::cli::BatchUpdateOptions updateOptions;
    CLI::App* update = app.add_subcommand(
        "update",
        "Write an update file into a charger, or into several at once (exit 0 only after "
        "\"Upgrade completion!\" on each)");
    update->add_option("FILE", updateOptions.path, "the update file (*.bin)")->required();
    // The Option pointer is kept so --all can exclude it. allow_extra_args(false) makes each
    // --device take one value, so several chargers need the option repeated and a following bare
    // word goes to FILE.
    CLI::Option* updateDevices =
        update
            ->add_option("--device", updateOptions.devices,
                         "the device name as `list` shows it (COMn, HIDn), or a serial node "
                         "path; give it again for several chargers at once")
            ->allow_extra_args(false);
    // Giving --all and --device together is a parse error that exits 2.
    update
        ->add_flag("--all", updateOptions.all,
                   "every charger the device list shows, at once (plain serial ports only "
                   "through --device)")
        ->excludes(updateDevices);
    update->add_flag("--json", updateOptions.json,
                     "print the outcome and the link's figures as JSON (with several chargers, "
                     "an array of them)");
    update->add_option("--operator", updateOptions.operatorName, operatorHelp);
    update->add_option("--trace", updateOptions.tracePath,
                       "write the run's wire trace (bytes, waits, time-outs, opens) to this file, "
                       "for support");
    // Any format other than text or json is refused during parsing. main later turns the text into
    // a bool by comparing it with "json".
    update
        ->add_option("--trace-format", updateOptions.traceFormat,
                     "the trace as text lines (default) or as one JSON object per line")
        ->check(CLI::IsMember({"text", "json"}));

    // The production line: where the records go beyond this computer.
    const std::string lineHelp =
        "the line's service (http://host:8470) that the history's lines are pushed to "
        "(env VELMORIN_LINE)";
    const std::string lineTokenHelp =
        "the file holding this station's token for the line (env VELMORIN_LINE_TOKEN_FILE)";
    // lineUrl and lineTokenFile are bound to options of several commands. Only one command is
    // parsed, so they hold that command's values or the environment's.
    std::string lineUrl;
    std::string lineTokenFile;
    // Without --line, the VELMORIN_LINE environment value fills lineUrl.
    update->add_option("--line", lineUrl, lineHelp)->envname("VELMORIN_LINE");
    update->add_option("--line-token-file", lineTokenFile, lineTokenHelp)
        ->envname("VELMORIN_LINE_TOKEN_FILE");

    velmorin::cli::StationCommandOptions stationOptions;
    CLI::App* station = app.add_subcommand(
        "station",
        "Upgrade every charger that arrives, in parallel, once per serial number, until "
        "Ctrl-C or --count completions");
    station->add_option("FILE", stationOptions.path, "the update file (*.bin)")->required();
    station->add_option("--model", stationOptions.model,
                        "only chargers whose model text holds this (others are skipped)");
    station->add_option("--slots", stationOptions.slotsPath,
                        "a file of \"KEY = NAME\" lines naming the slots (KEY: udev ID_PATH or "
                        "device name)");
    // Negative counts are refused during parsing.
    station->add_option("--count", stationOptions.count, "end after this many completed upgrades")
        ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    station->add_flag("--again", stationOptions.again,
                      "upgrade chargers that the history shows done with this file too");
    station->add_flag("--json", stationOptions.json,
                      "print one JSON object per event on standard output");
    station->add_option("--operator", stationOptions.operatorName, operatorHelp);
    // This option shares lineUrl and the same environment variable as update's --line; only its
    // help text differs, adding the line-wide once-per-file rule.
    station
        ->add_option("--line", lineUrl,
                     lineHelp +
                         "; a charger completed with this file at any station of the "
                         "line is not upgraded again")
        ->envname("VELMORIN_LINE");
    station->add_option("--line-token-file", lineTokenFile, lineTokenHelp)
        ->envname("VELMORIN_LINE_TOKEN_FILE");

    velmorin::cli::HistoryOptions historyOptions;
    CLI::App* history =
        app.add_subcommand("history", "Show the upgrades recorded in the history (history.jsonl)");
    // The Option pointer is kept so --csv can exclude it: --json and --csv together are a parse
    // error.
    CLI::Option* historyJson =
        history->add_flag("--json", historyOptions.json, "print the entries as a JSON array");
    history->add_flag("--csv", historyOptions.csv, "print the entries as CSV")
        ->excludes(historyJson);
    history->add_option("--serial", historyOptions.serial,
                        "only the upgrades of the charger with this serial number");
    std::string historySince;
    // The Option pointer is kept so main can tell an absent --since, whose count() is 0, from a
    // given one.
    CLI::Option* historySinceOption =
        history->add_option("--since", historySince,
                            "only the upgrades at or after this date (YYYY-MM-DD) or UTC time "
                            "(YYYY-MM-DDTHH:MM:SSZ)");

    std::string historyLine;
    history->add_option("--line", historyLine,
                        "the runs every station pushed to this line's service (http://host:8470) "
                        "instead of this computer's history");
    // Unlike the token options of update, station and line push, history's token option has no
    // environment variable.
    history->add_option("--line-token-file", lineTokenFile,
                        "a file holding a token for the line, when its reads ask for one");

    CLI::App* line = app.add_subcommand(
        "line", "The production line's service that the history's lines are pushed to");
    // `line` on its own is a parse error: status or push must follow.
    line->require_subcommand(1);
    bool lineStatusJson = false;
    CLI::App* lineStatus = line->add_subcommand(
        "status",
        "Show the line, the lines waiting and since when, the last push and its answer (exit 1 "
        "when lines have waited longer than a minute)");
    lineStatus->add_option("--line", lineUrl, lineHelp)->envname("VELMORIN_LINE");
    lineStatus->add_flag("--json", lineStatusJson, "print the state as JSON");
    CLI::App* linePush = line->add_subcommand(
        "push", "Push the lines waiting now and wait for the line (exit 0 when it has them all)");
    linePush->add_option("--line", lineUrl, lineHelp)->envname("VELMORIN_LINE");
    linePush->add_option("--line-token-file", lineTokenFile, lineTokenHelp)
        ->envname("VELMORIN_LINE_TOKEN_FILE");

    CLI::App* checkRelease =
        app.add_subcommand("check-release",
                           "Ask the maker's catalogue for a newer release (exit 0 one is named, "
                           "1 none is named, 3 could not check: the reasons on standard error)");
    bool catalogueJson = false;
    CLI::App* catalogue = app.add_subcommand("catalogue", "List the update files on offer");
    catalogue->add_flag("--json", catalogueJson, "print the entries as JSON");
    // INDEX is required, so a parse that succeeds always overwrites the -1. RunDownloadCommand
    // also refuses negative indexes.
    int downloadIndex = -1;
    std::string downloadPath;
    CLI::App* download =
        app.add_subcommand("download", "Download a catalogue entry and check the file");
    download->add_option("INDEX", downloadIndex, "the entry's index, as `catalogue` shows it")
        ->required();
    download->add_option("-o,--output", downloadPath,
                         "where to save it: a regular file (a link is followed) or a new name "
                         "(default: its file name in this directory)");

    std::string doctorDevice;
    bool doctorJson = false;
    CLI::App* doctor = app.add_subcommand("doctor", velmorin::cli::DoctorDescription());
    doctor->add_option("--device", doctorDevice,
                       "only this device: the name `list` shows (COMn, HIDn) or its node path");
    bool doctorIncludeCom = false;
    doctor->add_flag("--include-com", doctorIncludeCom,
                     "let the plain serial ports' problems count too (they are shown either way)");
    doctor->add_flag("--json", doctorJson, "print the checks as a JSON array");

    // File names reach the core as the texts it takes (UTF-8 on Windows).
    const std::vector<std::string> arguments = velmorin::cli::ArgumentsAsText(argc, argv);
    // This runs before parsing so a mistyped command gets its own message instead of CLI11's. It
    // exits 2 like any other usage error.
    if (RefuseUnknownCommand(app, arguments)) {
        return 2;
    }
    try {
        // CLI11 takes the arguments after the program's name, last first.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        if (!reversed.empty()) {
            reversed.pop_back();  // the program's name
        }
        app.parse(std::move(reversed));
    } catch (const CLI::Success& e) {
        // --help and --version land here. app.exit prints their text and returns CLI11's status
        // for them.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the parse error, but the exit status is always 2, whatever code CLI11 would
        // give.
        app.exit(e);
        return 2;
    }

    // The catalogue commands are handled before the history check and before the line settings are
    // built, so neither of those affects them.
    if (*checkRelease) {
        return velmorin::cli::FinishOutput(velmorin::cli::RunCheckReleaseCommand());
    }
    if (*catalogue) {
        return velmorin::cli::FinishOutput(velmorin::cli::RunCatalogueCommand(catalogueJson));
    }
    if (*download) {
        return velmorin::cli::RunDownloadCommand(downloadIndex, downloadPath);
    }
    // The commands that record upgrades refuse a history that is no regular
    // file (a FIFO would hold the first record) before touching a charger.
    if (*update || *station) {
        // Both update and station check the default history path. An empty problem text means the
        // path can be used.
        const std::string problem = velmorin::LedgerPathProblem(velmorin::DefaultLedgerPath());
        if (!problem.empty()) {
            std::cerr << "velmorin-cli: " << velmorin::cli::TerminalSafe(problem) << '\n';
            return 2;
        }
    }
    // Built from the options or their environment values, then shared by line status, line push,
    // update, station and the history read from the line.
    const velmorin::LineSettings lineSettings =
        velmorin::cli::LineSettingsFrom(lineUrl, lineTokenFile);
    if (*lineStatus) {
        return velmorin::cli::RunLineStatusCommand(lineSettings, lineStatusJson);
    }
    if (*linePush) {
        return velmorin::cli::RunLinePushCommand(lineSettings);
    }
    if (*update) {
        // CLI11 treats both --device and --all as optional, so giving neither is caught here as a
        // usage error.
        if (!updateOptions.all && updateOptions.devices.empty()) {
            std::cerr << "velmorin-cli update: name the charger with --device NAME (again for "
                         "several), or give --all\n"
                      << "Run with --help for more information.\n";
            return 2;
        }
        // The history's lines go to the line while the upgrades run; the
        // line never changes the outcome.
        velmorin::cli::CommandLineSender sender(lineSettings);
        // One named device without --all takes the single-charger path, which also takes the trace
        // options. --all, or two or more devices (for example --device COM3 --device COM4), goes
        // to the batch command with the whole option set.
        const int status = !updateOptions.all && updateOptions.devices.size() == 1
                               ? velmorin::cli::RunUpdateCommand(
                                     updateOptions.path, updateOptions.devices.front(),
                                     updateOptions.json, updateOptions.operatorName,
                                     updateOptions.tracePath, updateOptions.traceFormat == "json")
                               : velmorin::cli::RunBatchUpdateCommand(updateOptions);
        // Finish runs after the status is known, and the status is returned unchanged, whatever
        // happened on the line.
        sender.Finish();
        return status;
    }
    if (*station) {
        stationOptions.line = lineSettings;
        velmorin::cli::CommandLineSender sender(lineSettings);
        // Both lambdas hold sender by reference. sender is declared before RunStationCommand and
        // finished only after it returns.
        stationOptions.lineWritten = [&sender] { sender.Notify(); };
        stationOptions.lineTokenProblem = [&sender] { return sender.TokenProblem(); };
        const int status = velmorin::cli::RunStationCommand(stationOptions);
        sender.Finish();
        return status;
    }
    if (*history) {
        // Only a given --since is copied, so historyOptions.since keeps its default when the
        // option is absent.
        if (historySinceOption->count() > 0) {
            historyOptions.since = historySince;
        }
        // History's --line reads from the line's service, using the token file from lineSettings.
        // Without it, this computer's history is shown.
        if (!historyLine.empty()) {
            return velmorin::cli::RunLineHistoryCommand(historyOptions, historyLine,
                                                        lineSettings.tokenFile);
        }
        return velmorin::cli::RunHistoryCommand(historyOptions);
    }
    if (*doctor) {
        return velmorin::cli::RunDoctorCommand(doctorDevice, doctorIncludeCom, doctorJson);
    }
    if (*list) {
        return velmorin::cli::RunListCommand(includeComPorts, listJson);
    }
    if (*info) {
        return velmorin::cli::RunInfoCommand(infoPath, infoJson);
    }
    // Every command defined above has a branch, so this returns 2 only when the parsed command
    // matches none of them.
    return 2;
}
