// SPDX-License-Identifier: MIT
// Catalogue commands.
#include "online_commands.h"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "console.h"
#include "image/code_page.h"
#include "image/file_path.h"
#include "info_command.h"
#include "online/catalogue.h"
#include "output.h"
#include "terminal_text.h"

namespace velmorin::cli {
namespace {

// The text is converted from the code page to UTF-8 before TerminalSafe, so TerminalSafe sees the
// characters as they will be printed.
std::string Shown(const std::string& text) {
    return TerminalSafe(CodePageToUtf8(text));
}

// One column of a tab-separated line: a tab or a line break in it would
// shift the columns or start a row of its own.
std::string Column(const std::string& catalogueText) {
    return TerminalSafeField(CodePageToUtf8(catalogueText));
}

// Gives {"outcome": ..., "reason": ...}. The fetch-failed case adds error_code to it.
nlohmann::json Outcome(std::string_view outcome, const std::string& reason) {
    return {{"outcome", outcome}, {"reason", reason}};
}

// The catalogue fetch of the three commands: the server being asked is named
// on a terminal, and a failure of both is reported on standard error.
CatalogueFetchResult Fetch() {
    CatalogueFetch how;
    how.report = [](const std::string& text) { std::cerr << TerminalSafe(text) << '\n'; };
    // The "Asking" line is shown only on a terminal, so a script reading standard error sees only
    // the reports. std::endl flushes it so it shows before the wait.
    if (StderrIsTerminal()) {
        how.asking = [](const std::string& host) {
            std::cerr << "Asking " << TerminalSafe(host) << " for the catalogue..." << std::endl;
        };
    }
    // Polled during the fetch, so a received ending request stops it.
    how.stop = [] { return EndingRequests::Received(); };
    return TryFetchCatalogue(how);
}

bool SettingsUsable(std::string_view command) {
    // An empty problem text means usable; otherwise the problem is printed under the command's
    // name.
    const std::string problem = ServerSettingsProblem();
    if (!problem.empty()) {
        std::cerr << "velmorin-cli " << command << ": " << TerminalSafe(problem) << '\n';
    }
    return problem.empty();
}

}  // namespace

int RunCheckReleaseCommand() {
    if (!SettingsUsable("check-release")) {
        return 2;
    }
    // Kept alive for the whole check, and Received() is tested after the check returns, so an
    // ending request is handled before any outcome is printed.
    const EndingRequests endingRequests;
    const ReleaseCheck check = CheckRelease([] { return EndingRequests::Received(); });
    if (EndingRequests::Received()) {
        EndingRequests::EndByRequest();
    }
    // Newer exits 0 and NotNewer exits 1, both on standard output. CouldNotCheck, like any other
    // value, falls through to the reason on standard error and kCouldNotCheck.
    switch (check.outcome) {
    case ReleaseCheckOutcome::Newer:
        std::cout << "Please download the newly released version: " << Shown(check.address) << '\n';
        return 0;
    case ReleaseCheckOutcome::NotNewer:
        std::cout << "No newer release than " << kOwnVersion << " is named.\n";
        return 1;
    case ReleaseCheckOutcome::CouldNotCheck:
        break;
    }
    std::cerr << "Could not check for a newer release:\n" << TerminalSafe(check.reason) << '\n';
    return kCouldNotCheck;
}

int RunCatalogueCommand(bool json) {
    if (!SettingsUsable("catalogue")) {
        // With --json, a bad setting still gives one JSON object on standard output, besides the
        // message SettingsUsable printed.
        if (json) {
            PrintJson(Outcome("bad-setting", ServerSettingsProblem()));
        }
        return 2;
    }
    const EndingRequests endingRequests;
    CatalogueFetchResult fetch = Fetch();
    // A failed fetch leaves entries empty. Because fetch.fetched is tested first, a failure exits
    // 1 as fetch-failed, never as empty.
    const std::vector<UpdateEntry> entries =
        fetch.fetched ? LoadCatalogue(fetch.catalogue).entries : std::vector<UpdateEntry>{};
    if (EndingRequests::Received()) {
        if (json) {
            PrintJson(Outcome("interrupted", "Interrupted."));
        }
        EndingRequests::EndByRequest();
    }
    if (!fetch.fetched) {
        if (json) {
            nlohmann::json out = Outcome(
                "fetch-failed", TransferFailureText("Connecting server failed.", fetch.failure));
            // The failure status is given as an unsigned 32-bit number next to the text.
            out["error_code"] = static_cast<std::uint32_t>(fetch.failure.status);
            PrintJson(out);
        }
        return 1;
    }
    if (entries.empty()) {
        // An empty catalogue also exits 1. With --json, the text appears only inside the JSON
        // object.
        constexpr char kEmpty[] = "The catalogue lists no update files.";
        if (json) {
            PrintJson(Outcome("empty", kEmpty));
        } else {
            std::cerr << kEmpty << '\n';
        }
        return 1;
    }
    if (json) {
        nlohmann::json rows = nlohmann::json::array();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const UpdateEntry& e = entries[i];
            // index is the entry's position in entries, the same number that `download` takes as
            // INDEX.
            rows.push_back({{"index", i},
                            {"type", CodePageToUtf8(e.type)},
                            {"file_name", CodePageToUtf8(e.fileName)},
                            {"ver", CodePageToUtf8(e.version)},
                            {"updated", CodePageToUtf8(e.updated)},
                            {"url", CodePageToUtf8(e.url)},
                            {"note", CodePageToUtf8(e.note)}});
        }
        PrintJson(rows);
        return 0;
    }
    // One tab-separated row per entry: the index, then six columns, each passed through Column so
    // no tab or line break in the catalogue can shift them.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const UpdateEntry& e = entries[i];
        std::cout << i << '\t' << Column(e.type) << '\t' << Column(e.fileName) << '\t'
                  << Column(e.version) << '\t' << Column(e.updated) << '\t' << Column(e.url) << '\t'
                  << Column(e.note) << '\n';
    }
    return 0;
}

int RunDownloadCommand(int index, const std::string& path) {
    if (!SettingsUsable("download")) {
        return 2;
    }
    // A target that cannot take a download is refused before anything is fetched.
    if (!path.empty()) {
        // The target is checked before the catalogue is fetched, so a bad --output costs no
        // network request.
        if (const std::string problem = DownloadTargetProblem(PathFromText(path));
            !problem.empty()) {
            std::cerr << "velmorin-cli download: " << TerminalSafe(problem) << '\n';
            return 1;
        }
    }
    const EndingRequests endingRequests;
    CatalogueFetchResult fetch = Fetch();
    const std::vector<UpdateEntry> entries =
        fetch.fetched ? LoadCatalogue(fetch.catalogue).entries : std::vector<UpdateEntry>{};
    if (EndingRequests::Received()) {
        EndingRequests::EndByRequest();
    }
    if (!fetch.fetched) {
        return 1;
    }
    // With 3 entries, index 3 or -1 is refused with "(3 entries)" and exits 2, like other usage
    // errors.
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) {
        std::cerr << "velmorin-cli download: the catalogue has no entry " << index << " ("
                  << entries.size() << " entries)\n";
        return 2;
    }
    const UpdateEntry& entry = entries[static_cast<std::size_t>(index)];
    // The catalogue names the file in the maker's code page, as the window
    // shows it; the proposed name is that text in UTF-8 (on Windows, the
    // characters of the UTF-16 name).
    const std::string target =
        path.empty() ? ProposedFileName(CodePageToUtf8(entry.fileName)) : path;
    // A given --output path is used as written. Otherwise the name comes from the entry's file
    // name, converted to UTF-8.
    const std::filesystem::path targetPath = PathFromText(target);
    const TransferResult result =
        DownloadUpdateFile(entry.url, targetPath, [] { return EndingRequests::Received(); });
    // A transfer stopped by an ending request is handled through EndByRequest before the result is
    // reported.
    if (static_cast<std::uint32_t>(result.status) == kTransferStatusStopped) {
        EndingRequests::EndByRequest();
    }
    // A rejected result is reported with its own text before the general failure check.
    if (result.Rejected()) {
        std::cerr << TerminalSafe(RejectedDownloadText(result, targetPath)) << '\n';
        return 1;
    }
    if (!result.Succeeded()) {
        std::cerr << TerminalSafe(TransferFailureText("Download failed.", result)) << '\n';
        return 1;
    }
    std::cout << "Downloaded " << Shown(entry.url) << " to " << TerminalSafe(target) << '\n';
    // After a download, the info check of the saved file decides the exit status, so a file saved
    // but rejected exits 1.
    return RunInfoCommand(target, false);
}

}  // namespace velmorin::cli
