// SPDX-License-Identifier: MIT
// The history from a terminal: every run of history.jsonl, its lines folded
// (a line that cannot be read is named on standard error and skipped),
// chosen by serial number and time, as a table, a JSON array or CSV, read
// and written as it goes, in memory that does not grow with the history.
#include "history_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "console.h"
#include "online/line_client.h"
#include "output.h"
#include "session/history_time.h"
#include "session/ledger.h"
#include "terminal_text.h"
#include "text_table.h"

namespace velmorin::cli {
namespace {

std::string Seconds(std::uint64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

// With `stations` (the line's runs, each station's name on the line), a
// STATION column first.
void PrintTable(const std::vector<LedgerEntry>& entries,
                const std::vector<std::string>* stations = nullptr) {
    std::vector<std::vector<std::string>> rows = {
        {"TIME", "DEVICE", "SLOT", "S/N", "FILE", "VERSION", "OUTCOME", "MESSAGE", "ELAPSED"}};
    if (stations != nullptr) {
        rows.front().insert(rows.front().begin(), "STATION");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LedgerEntry& entry = entries[i];
        std::string_view message = entry.message;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.remove_suffix(1);  // a message box's closing line break
        }
        rows.push_back({TerminalSafeField(entry.time), TerminalSafeField(entry.device),
                        TerminalSafeField(entry.slot), TerminalSafeField(entry.serialNumber),
                        TerminalSafeField(entry.file), TerminalSafeField(entry.fileVersion),
                        std::string(LedgerOutcomeName(entry.outcome)), TerminalSafeField(message),
                        Seconds(entry.elapsedMs)});
        if (stations != nullptr) {
            rows.back().insert(rows.back().begin(), TerminalSafeField((*stations)[i]));
        }
    }
    std::cout << TextTable(rows);
}

// The --since asked for; false (said) when it is no date.
bool SinceOf(const HistoryOptions& options, std::optional<std::chrono::sys_seconds>& since) {
    if (options.since) {
        since = ParseHistoryTime(*options.since);
        if (!since) {
            std::cerr << "velmorin-cli history: --since takes a date (2026-12-10) or a UTC time "
                         "(2026-12-10T16:45:03Z), not \""
                      << TerminalSafeField(*options.since) << "\"\n";
            return false;
        }
    }
    return true;
}

// One JSON object as an element of an indented array.
void AddElement(std::string& pending, const nlohmann::ordered_json& object, std::size_t shown) {
    const std::string element =
        object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    pending += shown == 1 ? "\n  " : ",\n  ";
    for (const char c : element) {
        pending += c;
        if (c == '\n') {
            pending += "  ";
        }
    }
}

}  // namespace

int RunLineHistoryCommand(const HistoryOptions& options, const std::string& url,
                          const std::filesystem::path& tokenFile) {
    std::optional<std::chrono::sys_seconds> since;
    if (!SinceOf(options, since)) {
        return 2;
    }
    // The line chooses the runs; a --since goes as the history writes
    // times.
    LineRequest request;
    request.url = LineBase(url) + "/api/v1/runs?format=" + (options.csv ? "csv" : "json");
    if (!options.serial.empty()) {
        request.url += "&serial=" + EncodeLineSegment(options.serial);
    }
    if (since) {
        request.url += "&since=" + EncodeLineSegment(LedgerTime(*since));
    }
    if (!tokenFile.empty()) {
        std::ifstream in(tokenFile, std::ios::binary);
        in >> request.token;
    }
    request.totalTimeoutMs = 300000;  // a long history takes its time
    const LineAnswer answer = SendLineRequest(request);
    if (answer.status != 200) {
        std::string reason = answer.error;
        if (answer.Answered()) {
            const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
            reason = "the line answered HTTP " + std::to_string(answer.status);
            if (body.is_object() && body.contains("error") && body["error"].is_string()) {
                reason += ": " + body["error"].get<std::string>();
            }
        }
        std::cerr << "velmorin-cli history: " << TerminalSafe(reason) << '\n';
        return 1;
    }
    if (options.csv) {
        // The line writes the history's CSV itself.
        WriteStdoutBytes(answer.body);
        return FinishOutput(0);
    }
    const nlohmann::ordered_json runs = nlohmann::ordered_json::parse(answer.body, nullptr, false);
    if (!runs.is_array()) {
        std::cerr << "velmorin-cli history: the line's answer is no list of runs\n";
        return 1;
    }
    if (options.json) {
        std::string pending = "[";
        std::size_t shown = 0;
        for (const auto& run : runs) {
            AddElement(pending, run, ++shown);
        }
        pending += shown == 0 ? "]\n" : "\n]\n";
        WriteStdoutBytes(pending);
        return FinishOutput(0);
    }
    std::vector<LedgerEntry> entries;
    std::vector<std::string> stations;
    for (const auto& run : runs) {
        if (const auto entry = ParseLedgerLine(run.dump())) {
            entries.push_back(*entry);
            stations.push_back(run.is_object() && run.contains("station_name") &&
                                       run["station_name"].is_string()
                                   ? run["station_name"].get<std::string>()
                                   : entry->station);
        }
    }
    if (entries.empty()) {
        std::cerr << "no recorded upgrade matches\n";
    } else {
        PrintTable(entries, &stations);
    }
    return FinishOutput(0);
}

int RunHistoryCommand(const HistoryOptions& options) {
    std::optional<std::chrono::sys_seconds> since;
    if (!SinceOf(options, since)) {
        return 2;
    }
    const std::filesystem::path path = DefaultLedgerPath();
    if (path.empty()) {
        std::cerr << "velmorin-cli history: no folder for the history is known\n";
        return 1;
    }
    // The history is streamed: an entry goes out as it is read (a table,
    // whose columns need every row first, keeps only the chosen ones).
    const auto chosen = [&](const LedgerEntry& entry) {
        if (!options.serial.empty() && entry.serialNumber != options.serial) {
            return false;
        }
        if (since) {
            const std::optional<std::chrono::sys_seconds> when = ParseHistoryTime(entry.time);
            if (!when || *when < *since) {
                return false;
            }
        }
        return true;
    };
    std::size_t runs = 0;
    std::size_t shown = 0;
    std::vector<LedgerEntry> tableRows;
    std::string pending;  // output gathered to be written in large pieces
    const auto flush = [&pending](bool always) {
        if (always || pending.size() >= 64 * 1024) {
            WriteStdoutBytes(pending);
            pending.clear();
        }
    };
    if (options.csv) {
        pending = LedgerCsvHeader();
    } else if (options.json) {
        pending = "[";
    }
    std::vector<std::string> warnings;
    const bool readable = ForEachLedgerRun(
        path,
        [&](const LedgerEntry& entry) {
            ++runs;
            if (!chosen(entry)) {
                return;
            }
            ++shown;
            if (options.csv) {
                pending += LedgerCsvRow(entry);
            } else if (options.json) {
                // Each entry as its line in the history has it, fields in
                // that order, as an element of an indented array.
                AddElement(pending,
                           nlohmann::ordered_json::parse(LedgerLine(entry), nullptr, false), shown);
            } else {
                tableRows.push_back(entry);
            }
            flush(false);
        },
        warnings, options.serial);
    for (const std::string& warning : warnings) {
        std::cerr << "velmorin-cli: " << TerminalSafe(warning) << '\n';
    }
    if (!readable) {
        // The file could not be read at all: its reason was said.
        return 1;
    }
    if (options.json) {
        pending += shown == 0 ? "]\n" : "\n]\n";
    }
    flush(true);
    if (!options.csv && !options.json) {
        if (tableRows.empty()) {
            std::cerr << (runs == 0 ? "no upgrades recorded\n" : "no recorded upgrade matches\n");
        } else {
            PrintTable(tableRows);
        }
    }
    return FinishOutput(0);
}

}  // namespace velmorin::cli
