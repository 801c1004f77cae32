// SPDX-License-Identifier: MIT
// velmorin.exe: the operator's window on Windows, or with --station [FILE]
// the production line's station window. --help and --version answer in a
// message box, or on standard output when it is redirected to a file or a
// pipe; they open no other window.
#include <windows.h>
// The headers below need the types of <windows.h>.
#include <commctrl.h>
#include <ole2.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "gui-win32/application.h"
#include "gui-win32/line_dialog.h"
#include "gui-win32/main_dialog.h"
#include "gui-win32/resource_ids.h"
#include "gui-win32/station_window.h"
#include "gui-win32/wide_text.h"
#include "online/catalogue.h"
#include "session/ledger.h"
#include "session/ledger_path.h"
#include "session/startup.h"
#include "session/window_line.h"

namespace {

using namespace velmorin::win32;

constexpr char kUsage[] =
    "Usage: velmorin [--help] [--version]\n"
    "       velmorin --station [FILE]\n"
    "       velmorin [--station [FILE]] --line URL [--line-token-file FILE]\n"
    "The window of the Kestrion charger firmware update tool: lists the connected\n"
    "chargers, checks an update file and writes it into the selected charger.\n"
    "With --station, the station window instead: upgrades every charger that arrives\n"
    "with FILE, many at once, and keeps their history.\n"
    "With --line, the history also goes to the production line at URL (default\n"
    "%VELMORIN_LINE%, else the station window's Line... setting), with the token in\n"
    "FILE (default %VELMORIN_LINE_TOKEN_FILE%).\n"
    "velmorin-cli does the same from a console.\n";

std::vector<std::wstring> Arguments() {
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 1; words != nullptr && i < count; ++i) {
        arguments.emplace_back(words[i]);
    }
    ::LocalFree(words);
    return arguments;
}

// The answer to --help or --version. A script that redirects standard
// output to a file or a pipe reads it there. Otherwise it goes into a
// message box: a console that started this window program does not wait for
// it, so text written there would land after the console's next prompt.
void Answer(const std::string& text) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD type =
        output != nullptr && output != INVALID_HANDLE_VALUE ? ::GetFileType(output) : 0;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) {
        DWORD written = 0;
        ::WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    ::MessageBoxW(nullptr, Widen(text).c_str(), Widen(ApplicationName()).c_str(),
                  MB_OK | MB_ICONINFORMATION);
}

// The variable's value (UTF-8); empty when it is unset.
std::string EnvironmentText(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value != nullptr ? Narrow(value) : std::string();
}

void ShowStartupMessage(const std::string& text) {
    ::MessageBoxW(nullptr, Widen(text).c_str(), Widen(ApplicationName()).c_str(),
                  MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const std::vector<std::wstring> arguments = Arguments();
    for (const std::wstring& argument : arguments) {
        if (argument == L"--help") {
            Answer(kUsage);
            return 0;
        }
        if (argument == L"--version") {
            Answer("velmorin " + std::string(velmorin::kOwnVersion) + "\n");
            return 0;
        }
    }

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&controls);
    // The file choosers and the shell's opening of addresses run COM objects
    // on this thread.
    if (FAILED(::OleInitialize(nullptr))) {
        wchar_t text[256] = L"";
        ::LoadStringW(instance, ID_TEXT_OLE_FAILED, text, static_cast<int>(std::size(text)));
        ShowStartupMessage(Narrow(text));
        return 1;
    }

    // --station, with the update file after it unless another switch follows.
    const auto stationAt = std::find(arguments.begin(), arguments.end(), L"--station");
    const bool station = stationAt != arguments.end();
    std::string stationFile;
    if (station && stationAt + 1 != arguments.end() && !(stationAt + 1)->starts_with(L"-")) {
        stationFile = Narrow(*(stationAt + 1));
    }
    std::vector<std::string> texts;
    for (const std::wstring& argument : arguments) {
        texts.push_back(Narrow(argument));
    }
    const velmorin::LineOverrides line = velmorin::ParseLineOverrides(
        texts, EnvironmentText(L"VELMORIN_LINE"), EnvironmentText(L"VELMORIN_LINE_TOKEN_FILE"));
    if (!line.error.empty()) {
        std::string problem = line.error;
        if (problem[0] >= 'a' && problem[0] <= 'z') {
            problem[0] = static_cast<char>(problem[0] - 'a' + 'A');
        }
        ::MessageBoxW(nullptr, Widen(problem).c_str(), Widen(ApplicationName()).c_str(),
                      MB_OK | MB_ICONERROR);
        ::OleUninitialize();
        return 2;
    }
    if (station) {
        // The station records every upgrade: a history that is no regular
        // file is refused before any charger is touched.
        if (std::string problem = velmorin::LedgerPathProblem(velmorin::DefaultLedgerPath());
            !problem.empty()) {
            problem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(problem[0])));
            ::MessageBoxW(nullptr, Widen(problem).c_str(), Widen(ApplicationName()).c_str(),
                          MB_OK | MB_ICONERROR);
            ::OleUninitialize();
            return 1;
        }
    }

    velmorin::StartupHooks hooks;
    hooks.showMessage = ShowStartupMessage;
    hooks.runMainDialog = [station, &stationFile, &line] {
        try {
            if (station) {
                StationWindowOptions options;
                options.line = line;
                StationWindow window(stationFile, options);
                window.RunModal();
                return;
            }
            MainDialog dialog;
            // The main window has no Line... of its own: the station
            // window's setting applies.
            dialog.SendToLine(velmorin::ChooseLine(line, KeptLineSettings()));
            dialog.RunModal();
        } catch (const std::exception& error) {
            ShowStartupMessage(error.what());
        }
    };
    // The station window has a running copy of its own, beside the main
    // window's: one station per user, as two would both take every charger.
    velmorin::RunStartup(texts, ApplicationName() + (station ? "-station" : ""), hooks);
    ::OleUninitialize();
    return 0;
}
