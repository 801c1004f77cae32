// SPDX-License-Identifier: MIT
// velmorin-cli's console writer on a real console: the program makes a
// console of its own (AllocConsole), sets its screen buffer's width, sets
// the text up as velmorin-cli does and writes through std::cout, the raw
// byte path and the immediate error path; it reads what the console holds
// back with ReadConsoleOutputCharacterW. Given velmorin-cli.exe and a COM
// port with a simulated charger behind it, it then runs the program on that
// console: `info` on a file whose memo goes beyond ASCII, and `update` on
// the port named twice (the several-chargers display). Its report goes to
// the standard error it was started with (a file or a pipe), and the exit
// status says whether every check passed.
//
//   console_text_test [VELMORIN-CLI.EXE COMn]
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "device/windows/wide_text.h"
#include "image/update_sealer.h"

namespace {

HANDLE report = INVALID_HANDLE_VALUE;
int failures = 0;

void Report(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(report, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string Utf8(std::wstring_view wide) {
    const int length = static_cast<int>(wide.size());
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), needed, nullptr, nullptr);
    return text;
}

void Check(bool passed, const std::string& what) {
    Report((passed ? "ok: " : "FAIL: ") + what + "\n");
    failures += passed ? 0 : 1;
}

// The console's row `row` as UTF-8, trailing blanks left out.
std::string Row(HANDLE console, SHORT row, SHORT width) {
    std::wstring cells(static_cast<std::size_t>(width), L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(console, cells.data(), static_cast<DWORD>(width), COORD{0, row},
                                  &read);
    cells.resize(read);
    cells.erase(cells.find_last_not_of(L' ') + 1);
    return Utf8(cells);
}

SHORT CursorRow(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(console, &info);
    return info.dwCursorPosition.Y;
}

// Runs `commandLine` on the console and returns its exit status, and the
// rows it wrote in `shown` (one line per row).
DWORD RunOnConsole(HANDLE console, const std::wstring& commandLine, SHORT width,
                   std::string& shown) {
    const SHORT first = CursorRow(console);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring line = commandLine;
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process) == 0) {
        shown = "cannot start: error " + std::to_string(::GetLastError());
        return 255;
    }
    ::WaitForSingleObject(process.hProcess, 120000);
    DWORD status = 255;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    shown.clear();
    for (SHORT row = first; row <= CursorRow(console); ++row) {
        shown += Row(console, row, width) + "\n";
    }
    return status;
}

bool Has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// velmorin-cli.exe on the console, a simulated charger behind `port`.
void RunTheProgram(HANDLE console, SHORT width, const std::wstring& program,
                   const std::wstring& port) {
    // The memo as the maker's tools store it (Windows-1252).
    std::vector<std::uint8_t> payload(4096);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 13 + 7);
    }
    velmorin::UpdateHeader fields;
    fields.version = "V3.01";
    fields.memo = "Ladeger\xE4t 12 V \x96 Stand M\xE4rz";
    fields.modelCode = 0x01;
    const std::vector<std::uint8_t> sealed =
        velmorin::SealUpdateFile(fields, payload, velmorin::SealedForm::WholeFile);
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring file = std::wstring(folder) + L"velmorin-console-memo.bin";
    {
        std::ofstream out(file.c_str(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(sealed.data()),
                  static_cast<std::streamsize>(sealed.size()));
    }
    const std::wstring quoted = L"\"" + program + L"\"";

    std::string shown;
    DWORD status = RunOnConsole(console, quoted + L" info \"" + file + L"\"", width, shown);
    Check(status == 0 && Has(shown, "Memo: Ladeger\xC3\xA4t 12 V \xE2\x80\x93 Stand M\xC3\xA4rz"),
          "info shows the memo as it is (status " + std::to_string(status) + "):\n" + shown);

    // Named twice, the charger is upgraded once by the several-chargers
    // display: plain lines where the console prints escape sequences as
    // text, and none of them on the screen.
    status = RunOnConsole(
        console,
        quoted + L" update --device " + port + L" --device " + port + L" \"" + file + L"\"", width,
        shown);
    const std::string name = velmorin::windows_text::Utf8(port);
    Check(status == 0, "update exited " + std::to_string(status) + ":\n" + shown);
    if (!velmorin::cli::StdoutTakesEscapeSequences()) {
        Check(Has(shown, name + ": progress: 50%") &&
                  Has(shown, name + ": Success: Upgrade completion!"),
              "update shows plain lines:\n" + shown);
        Check(!Has(shown, "[J") && !Has(shown, "1A"), "no escape sequence shows:\n" + shown);
    } else {
        Check(Has(shown, "100%") && !Has(shown, "[J"), "update draws the live lines:\n" + shown);
    }
    ::DeleteFileW(file.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    report = ::GetStdHandle(STD_ERROR_HANDLE);
    ::FreeConsole();
    if (::AllocConsole() == 0) {
        Report("FAIL: no console could be made (error " + std::to_string(::GetLastError()) + ")\n");
        return 1;
    }
    const HANDLE console =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    ::SetStdHandle(STD_OUTPUT_HANDLE, console);
    ::SetStdHandle(STD_ERROR_HANDLE, console);
    constexpr SHORT kWidth = 132;
    const bool sized = ::SetConsoleScreenBufferSize(console, COORD{kWidth, 200}) != 0;
    Check(sized, "the screen buffer takes 132 columns");

    velmorin::cli::SetUpTextEncoding();
    Check(velmorin::cli::StdoutIsTerminal(), "standard output is a terminal");
    Check(!sized || velmorin::cli::TerminalColumns() == kWidth,
          "the width is the screen buffer's: " + std::to_string(velmorin::cli::TerminalColumns()));

    // Text beyond ASCII through std::cout, one character cut between two
    // writes.
    SHORT row = CursorRow(console);
    std::cout << "Memo: Ladeger\xC3" << std::flush;
    std::cout << "\xA4t 12 V \xE2\x80\x93 Stand M\xC3\xA4rz\n" << std::flush;
    const std::string memo = Row(console, row, kWidth);
    Check(memo == "Memo: Ladeger\xC3\xA4t 12 V \xE2\x80\x93 Stand M\xC3\xA4rz",
          "std::cout shows the memo as it is: \"" + memo + "\"");

    row = CursorRow(console);
    velmorin::cli::WriteStdoutBytes("Gr\xC3\xB6\xC3\x9F\x65 \xE2\x82\xAC\n");
    const std::string bytes = Row(console, row, kWidth);
    Check(bytes == "Gr\xC3\xB6\xC3\x9F\x65 \xE2\x82\xAC",
          "raw UTF-8 bytes show as their characters: \"" + bytes + "\"");

    row = CursorRow(console);
    velmorin::cli::WriteErrorNow("Interrupted: Ger\xC3\xA4t\n");
    const std::string error = Row(console, row, kWidth);
    Check(error == "Interrupted: Ger\xC3\xA4t",
          "the immediate error text shows as it is: \"" + error + "\"");

    // Escape sequences: used where the console carries them out; where it
    // prints them as text (Wine's console window, whatever it says to
    // SetConsoleMode), the program's look at it leaves no trace.
    row = CursorRow(console);
    std::cout << "abc" << std::flush;
    const bool escapes = velmorin::cli::StdoutTakesEscapeSequences();
    Report(std::string("escape sequences carried out: ") + (escapes ? "yes" : "no") + "\n");
    std::cout << "def\n" << std::flush;
    const std::string looked = Row(console, row, kWidth);
    Check(looked == "abcdef", "the look at the console left no trace: \"" + looked + "\"");
    if (escapes) {
        row = CursorRow(console);
        std::cout << "abcdef\x1b[3Dxy\n" << std::flush;
        const std::string moved = Row(console, row, kWidth);
        Check(moved == "abcxyf", "the cursor moved back 3 columns: \"" + moved + "\"");
    }

    if (argc == 3) {
        RunTheProgram(console, kWidth, argv[1], argv[2]);
    }

    Report(failures == 0 ? "console writer: all checks passed\n"
                         : std::to_string(failures) + " failure(s)\n");
    return failures == 0 ? 0 : 1;
}
