// SPDX-License-Identifier: MIT
// The Windows station window driven as the operator drives it, through its
// control IDs only, against two simulated serial chargers: the first
// completes, the second refuses a block at every attempt (its simulator
// runs with --refuse-block K --refuse-count 7 or more, and holds an earlier
// block with --late-block, so that its run lasts). The window's
// caption and the file's Version, Type and Memo as the core reads them; a
// rejected file's reason with Start disabled; Start starts both chargers at
// once (a tile each), the window refuses to close while they run, Stop
// holds the settings and stops starting chargers while the runs go on, and
// the session ends with its last run: the first charger's tile Done with a
// full bar, the second's Failed with the message its history line holds,
// the tally "Done 1, failed 1, in progress 0, skipped 0", one history line
// per charger (completed, failed) with the file's hash, Export history...
// writes those runs as CSV, and the window closes. The history is kept in a
// fresh %LOCALAPPDATA%.
// With --line (under tests/windows/with-fake-line, which gives the test
// line's address and token file in VELMORIN_TEST_LINE_URL and
// VELMORIN_TEST_LINE_TOKEN_FILE), Line... is given them through its control
// IDs before Start: they are kept in the user's registry (the prefix's) and
// shown when the dialog opens again; both runs' lines then reach the line,
// and Line... shows nothing waiting.
// With --program VELMORIN.EXE it also runs the program: --station FILE
// opens the station window with the file, --help and --version answer in a
// message box (captioned with the program's name; its text read, then
// closed with OK), and on standard output when that is a pipe.
// With --screenshot DIR it saves the window after the runs to
// DIR/windows-station.png.
//
// Usage: win32_station_window_test UPDATE-FILE COMa COMb [--line] [--program EXE]
//                                  [--screenshot DIR]
// The ports are entered in the system's serial map for the run, where Wine
// lists them as plain ports (a charger's USB identity cannot reach Wine, nor
// could its bootloader's 128000 baud); the window is told to take plain
// ports.
// Exit status: 0 passed; 1 a check failed (said on standard error); 2 usage.
#include <windows.h>
// The headers below need the types of <windows.h>.
#include <commctrl.h>
#include <ole2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui-win32/line_dialog.h"
#include "gui-win32/resource_ids.h"
#include "gui-win32/station_window.h"
#include "gui-win32/wide_text.h"
#include "online/catalogue.h"
#include "online/line_client.h"
#include "session/ledger.h"
#include "session/upgrade_record.h"
#include "windows/window_picture.h"

namespace {

using namespace velmorin;
using namespace velmorin::win32;

// A generous bound for two serial upgrades at once under Wine.
constexpr DWORD kRunsTimeoutMs = 300000;
constexpr DWORD kWindowTimeoutMs = 30000;

struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void Check(bool condition, const std::string& what) {
    if (!condition) {
        throw CheckFailed(what);
    }
}

void Say(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Text(HWND window, int id) {
    return Narrow(WindowText(::GetDlgItem(window, id)));
}

bool Enabled(HWND window, int id) {
    return ::IsWindowEnabled(::GetDlgItem(window, id)) != FALSE;
}

bool Visible(HWND window, int id) {
    return ::IsWindowVisible(::GetDlgItem(window, id)) != FALSE;
}

void Click(HWND window, int id) {
    ::SendDlgItemMessageW(window, id, BM_CLICK, 0, 0);
}

// Handles the thread's messages until `done` says so or `timeoutMs` has
// passed; false on the time-out.
bool PumpUntil(StationWindow* station, const std::function<bool()>& done, DWORD timeoutMs) {
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    while (!done()) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end) {
            return false;
        }
        ::MsgWaitForMultipleObjectsEx(0, nullptr,
                                      static_cast<DWORD>(std::min<ULONGLONG>(end - now, 50)),
                                      QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (station == nullptr || !station->PreTranslate(message)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
        }
    }
    return true;
}

// A charger's tile as the window shows it.
struct Tile {
    std::string label;
    std::string serial;
    std::string state;
    std::string detail;
    LRESULT position = 0;
    LRESULT maximum = 0;
};

std::vector<Tile> Tiles(HWND window) {
    const HWND area = ::GetDlgItem(window, ID_STATION_TILE_AREA);
    std::vector<Tile> tiles;
    for (int number = 0;; ++number) {
        const HWND tile = ::GetDlgItem(area, ID_STATION_TILE_FIRST + number);
        if (tile == nullptr) {
            return tiles;
        }
        const HWND progress = ::GetDlgItem(tile, ID_TILE_PROGRESS);
        tiles.push_back({Text(tile, ID_TILE_LABEL_TEXT), Text(tile, ID_TILE_SERIAL_TEXT),
                         Text(tile, ID_TILE_STATE_TEXT), Text(tile, ID_TILE_DETAIL_TEXT),
                         ::SendMessageW(progress, PBM_GETPOS, 0, 0),
                         ::SendMessageW(progress, PBM_GETRANGE, FALSE, 0)});
    }
}

std::optional<Tile> TileOf(HWND window, const std::string& label) {
    for (const Tile& tile : Tiles(window)) {
        if (tile.label == label) {
            return tile;
        }
    }
    return std::nullopt;
}

void SayTiles(HWND window) {
    for (const Tile& tile : Tiles(window)) {
        Say("tile: " + tile.label + " | " + tile.serial + " | " + std::to_string(tile.position) +
            "/" + std::to_string(tile.maximum) + " | " + tile.state + " | " + tile.detail);
    }
}

// Answers the common save dialog captioned `caption` with `file` as soon as
// it shows; it looks every 50 ms from a timer of a window of its own, so it
// also runs inside the dialog's own message loop.
class SaveDialogAnswer {
public:
    SaveDialogAnswer(std::wstring caption, std::wstring file)
        : m_caption(std::move(caption)), m_file(std::move(file)) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"velmorin-test-save-answer";
        ::RegisterClassW(&windowClass);
        m_window = ::CreateWindowExW(0, windowClass.lpszClassName, nullptr, 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ::SetTimer(m_window, 1, 50, nullptr);
    }
    ~SaveDialogAnswer() { ::DestroyWindow(m_window); }
    SaveDialogAnswer(const SaveDialogAnswer&) = delete;
    SaveDialogAnswer& operator=(const SaveDialogAnswer&) = delete;

    bool Answered() const { return m_answered; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self =
            reinterpret_cast<SaveDialogAnswer*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_TIMER && self != nullptr) {
            self->Look();
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    static BOOL CALLBACK AddWindow(HWND window, LPARAM windows) {
        reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
        return TRUE;
    }

    void Look() {
        if (m_answered) {
            return;
        }
        std::vector<HWND> windows;
        ::EnumThreadWindows(::GetCurrentThreadId(), AddWindow, reinterpret_cast<LPARAM>(&windows));
        for (HWND window : windows) {
            if (!::IsWindowVisible(window) || WindowText(window) != m_caption) {
                continue;
            }
            // The file name box (cmb13, or edt1 in older dialogs), then OK.
            HWND name = ::GetDlgItem(window, 0x47C);
            if (name == nullptr) {
                name = ::GetDlgItem(window, 0x480);
            }
            if (name == nullptr) {
                continue;
            }
            ::SetWindowTextW(name, m_file.c_str());
            ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                           reinterpret_cast<LPARAM>(::GetDlgItem(window, IDOK)));
            m_answered = true;
            return;
        }
    }

    std::wstring m_caption;
    std::wstring m_file;
    HWND m_window = nullptr;
    bool m_answered = false;
};

// Acts on the dialog of this thread captioned `caption` as soon as it shows
// (from a timer, so also inside the dialog's own message loop): `act` is
// given the dialog and says which button ends it.
class DialogAnswer {
public:
    DialogAnswer(std::wstring caption, std::function<int(HWND dialog)> act)
        : m_caption(std::move(caption)), m_act(std::move(act)) {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = WindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"velmorin-test-dialog-answer";
        ::RegisterClassW(&windowClass);
        m_window = ::CreateWindowExW(0, windowClass.lpszClassName, nullptr, 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ::SetTimer(m_window, 1, 50, nullptr);
    }
    ~DialogAnswer() { ::DestroyWindow(m_window); }
    DialogAnswer(const DialogAnswer&) = delete;
    DialogAnswer& operator=(const DialogAnswer&) = delete;

    bool Answered() const { return m_answered; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<DialogAnswer*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_TIMER && self != nullptr) {
            self->Look();
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    static BOOL CALLBACK AddWindow(HWND window, LPARAM windows) {
        reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
        return TRUE;
    }

    void Look() {
        if (m_answered) {
            return;
        }
        std::vector<HWND> windows;
        ::EnumThreadWindows(::GetCurrentThreadId(), AddWindow, reinterpret_cast<LPARAM>(&windows));
        for (HWND window : windows) {
            if (::IsWindowVisible(window) && WindowText(window) == m_caption) {
                m_answered = true;
                const int button = m_act(window);
                ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                               reinterpret_cast<LPARAM>(::GetDlgItem(window, button)));
                return;
            }
        }
    }

    std::wstring m_caption;
    std::function<int(HWND)> m_act;
    HWND m_window = nullptr;
    bool m_answered = false;
};

// The line's setting kept for the user is taken out while it lives (the
// Wine prefix outlives the test), and again at the end.
class KeptLineCleared {
public:
    KeptLineCleared() { Clear(); }
    ~KeptLineCleared() { Clear(); }
    KeptLineCleared(const KeptLineCleared&) = delete;
    KeptLineCleared& operator=(const KeptLineCleared&) = delete;

private:
    static void Clear() {
        for (const wchar_t* value : {kLineUrlValue, kLineTokenFileValue}) {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, value);
        }
    }
};

std::wstring RegistryText(const wchar_t* value) {
    wchar_t text[1024] = L"";
    DWORD size = sizeof text;
    if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, value, RRF_RT_REG_SZ, nullptr, text,
                       &size) != ERROR_SUCCESS) {
        return L"(none)";
    }
    return text;
}

// The test line (with-fake-line).
struct TestLine {
    std::string url;
    std::wstring tokenFile;
};

// The runs the line holds, by run_id: their outcome.
std::map<std::string, std::string> LineRuns(const TestLine& line) {
    LineRequest request;
    request.url = LineBase(line.url) + "/api/v1/runs";
    const LineAnswer answer = SendLineRequest(request);
    std::map<std::string, std::string> runs;
    const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !body.is_array()) {
        return runs;
    }
    for (const nlohmann::json& run : body) {
        runs[run.value("run_id", "")] = run.value("outcome", "");
    }
    return runs;
}

// The port in the system's serial map (HARDWARE\DEVICEMAP\SERIALCOMM, a
// volatile key), under a device name of its own that is taken out again at
// the end.
class MappedPort {
public:
    explicit MappedPort(const std::wstring& port) : m_deviceName(L"\\Device\\VelmorinTest" + port) {
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &m_key,
                              nullptr) != ERROR_SUCCESS) {
            m_key = nullptr;
            return;
        }
        ::RegSetValueExW(m_key, m_deviceName.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(port.c_str()),
                         static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
    }
    ~MappedPort() {
        if (m_key != nullptr) {
            ::RegDeleteValueW(m_key, m_deviceName.c_str());
            ::RegCloseKey(m_key);
        }
    }
    MappedPort(const MappedPort&) = delete;
    MappedPort& operator=(const MappedPort&) = delete;

private:
    std::wstring m_deviceName;
    HKEY m_key = nullptr;
};

// The system's serial map without the ports of others (Wine's prefix maps
// COM1 to the host's first serial port) while it lives: a station takes
// every plain port, and must not write to a port that is not the test's.
// They are put back at the end.
class OtherPortsHidden {
public:
    explicit OtherPortsHidden(const std::vector<std::wstring>& ours) {
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, &m_key) != ERROR_SUCCESS) {
            m_key = nullptr;
            return;
        }
        for (DWORD index = 0;; ++index) {
            wchar_t name[256] = L"";
            auto nameLength = static_cast<DWORD>(std::size(name));
            wchar_t port[64] = L"";
            auto portSize = static_cast<DWORD>(sizeof port - sizeof(wchar_t));
            DWORD type = 0;
            const LSTATUS result = ::RegEnumValueW(m_key, index, name, &nameLength, nullptr, &type,
                                                   reinterpret_cast<BYTE*>(port), &portSize);
            if (result == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (result == ERROR_SUCCESS && type == REG_SZ &&
                std::find(ours.begin(), ours.end(), std::wstring(port)) == ours.end()) {
                m_hidden.emplace_back(name, port);
            }
        }
        for (const auto& [name, port] : m_hidden) {
            ::RegDeleteValueW(m_key, name.c_str());
            Say("hidden from the station: " + Narrow(port));
        }
    }
    ~OtherPortsHidden() {
        if (m_key == nullptr) {
            return;
        }
        for (const auto& [name, port] : m_hidden) {
            ::RegSetValueExW(m_key, name.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(port.c_str()),
                             static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
        }
        ::RegCloseKey(m_key);
    }
    OtherPortsHidden(const OtherPortsHidden&) = delete;
    OtherPortsHidden& operator=(const OtherPortsHidden&) = delete;

private:
    HKEY m_key = nullptr;
    std::vector<std::pair<std::wstring, std::wstring>> m_hidden;
};

struct Options {
    std::filesystem::path updateFile;
    std::wstring completingPort;
    std::wstring refusingPort;
    std::optional<std::filesystem::path> program;
    std::optional<std::filesystem::path> screenshots;
    std::optional<TestLine> line;
};

std::optional<Options> ParseOptions(int argc, wchar_t** argv) {
    Options options;
    std::vector<std::wstring> positional;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (argument == L"--line") {
            const wchar_t* url = ::_wgetenv(L"VELMORIN_TEST_LINE_URL");
            const wchar_t* tokenFile = ::_wgetenv(L"VELMORIN_TEST_LINE_TOKEN_FILE");
            if (url == nullptr || tokenFile == nullptr) {
                std::fputs("--line: run under tests/windows/with-fake-line\n", stderr);
                return std::nullopt;
            }
            options.line = TestLine{Narrow(url), tokenFile};
        } else if (argument == L"--program" && i + 1 < argc) {
            options.program = argv[++i];
        } else if (argument == L"--screenshot" && i + 1 < argc) {
            options.screenshots = argv[++i];
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 3) {
        return std::nullopt;
    }
    options.updateFile = positional[0];
    options.completingPort = positional[1];
    options.refusingPort = positional[2];
    return options;
}

void TheStation(const Options& options, const std::filesystem::path& history) {
    const PinnedFile expected(Narrow(options.updateFile.wstring()));
    Check(expected.Accepted(), "the core does not accept " + Narrow(options.updateFile.wstring()) +
                                   " (" + expected.Rejection() + ")");
    const std::filesystem::path rejected =
        std::filesystem::temp_directory_path() /
        ("velmorin-station-rejected-" + std::to_string(::GetCurrentProcessId()) + ".bin");
    std::ofstream(rejected, std::ios::binary) << std::string(600, '\x5A');
    const std::string rejection = PinnedFile(Narrow(rejected.wstring())).Rejection();
    Check(!rejection.empty(), "the core gives no reason for rejecting a file of 600 bytes");

    // Wine lists every COM port as plain: the station is told to take them.
    StationWindowOptions windowOptions;
    windowOptions.plainPorts = true;
    StationWindow station(Narrow(rejected.wstring()), windowOptions);
    const HWND window = station.Handle();
    ::ShowWindow(window, SW_SHOW);
    PumpUntil(
        &station, [] { return false; }, 300);
    Check(WindowText(window) == L"Kestrion Firmware Update - Station",
          "the caption is \"" + Narrow(WindowText(window)) + "\"");

    // A rejected file: its reason, nothing to start.
    Check(Visible(window, ID_STATION_FILE_MESSAGE) &&
              Text(window, ID_STATION_FILE_MESSAGE) == rejection,
          "a rejected file shows \"" + Text(window, ID_STATION_FILE_MESSAGE) + "\", not \"" +
              rejection + "\"");
    Check(!Enabled(window, ID_STATION_START_BUTTON), "Start is enabled with a rejected file");
    std::filesystem::remove(rejected);

    // The update file: what the core reads from it.
    ::SetDlgItemTextW(window, ID_STATION_PATH_EDIT, options.updateFile.c_str());
    const UpgradedFile& file = expected.Description();
    const std::pair<int, std::string> shown[] = {{ID_STATION_VERSION_TEXT, file.version},
                                                 {ID_STATION_TYPE_TEXT, file.type},
                                                 {ID_STATION_MEMO_TEXT, file.memo}};
    for (const auto& [id, text] : shown) {
        Check(Text(window, id) == text, "control " + std::to_string(id) + " shows \"" +
                                            Text(window, id) + "\" instead of \"" + text + "\"");
    }
    Check(!Visible(window, ID_STATION_FILE_MESSAGE),
          "the file message stays with an accepted file");
    Check(Enabled(window, ID_STATION_START_BUTTON) &&
              Text(window, ID_STATION_START_BUTTON) == "S&tart",
          "Start is not offered with an accepted file");
    Check(Text(window, ID_STATION_STOP_AFTER_EDIT) == "never" &&
              Text(window, ID_STATION_SLOTS_TEXT) == "no slot names" &&
              Text(window, ID_STATION_TALLY_TEXT) == "Done 0, failed 0, in progress 0, skipped 0",
          "the settings or the tally do not start empty");
    Say("file information: Version " + file.version + ", Type " + file.type + ", Memo " +
        file.memo);

    if (options.line) {
        // Line...: the fields set through their IDs, kept with OK, shown
        // again by the next opening (read, then Cancel).
        const TestLine& line = *options.line;
        {
            const DialogAnswer answer(L"Line", [&](HWND dialog) {
                ::SetDlgItemTextW(dialog, ID_LINE_URL_EDIT, Widen(line.url).c_str());
                ::SetDlgItemTextW(dialog, ID_LINE_TOKEN_FILE_EDIT, line.tokenFile.c_str());
                return IDOK;
            });
            Click(window, ID_STATION_LINE_BUTTON);
            Check(answer.Answered(), "Line... shows no dialog captioned \"Line\"");
        }
        Check(RegistryText(kLineUrlValue) == Widen(line.url) &&
                  RegistryText(kLineTokenFileValue) == line.tokenFile,
              "Line... keeps \"" + Narrow(RegistryText(kLineUrlValue)) + "\" and \"" +
                  Narrow(RegistryText(kLineTokenFileValue)) + "\"");
        Check(station.Line().url == line.url, "the window does not use the line it was given");
        std::wstring shownUrl;
        std::wstring shownTokenFile;
        {
            const DialogAnswer answer(L"Line", [&](HWND dialog) {
                shownUrl = WindowText(::GetDlgItem(dialog, ID_LINE_URL_EDIT));
                shownTokenFile = WindowText(::GetDlgItem(dialog, ID_LINE_TOKEN_FILE_EDIT));
                return IDCANCEL;
            });
            Click(window, ID_STATION_LINE_BUTTON);
            Check(answer.Answered(), "Line... does not open again");
        }
        Check(shownUrl == Widen(line.url) && shownTokenFile == line.tokenFile,
              "Line... shows \"" + Narrow(shownUrl) + "\" and \"" + Narrow(shownTokenFile) +
                  "\" as kept");
        Say("Line...: kept " + line.url + " and " + Narrow(line.tokenFile));
    }

    // Start: both chargers at once. The second one's simulator holds a
    // block for seconds and refuses another at each of its seven attempts,
    // so its run is certainly on when the window is asked to close.
    Click(window, ID_STATION_START_BUTTON);
    Check(Text(window, ID_STATION_START_BUTTON) == "S&top" &&
              !Enabled(window, ID_STATION_PATH_EDIT) &&
              !Enabled(window, ID_STATION_BROWSE_BUTTON) && !Enabled(window, ID_STATION_MODEL_EDIT),
          "Start does not turn into Stop or leaves the settings open");
    const std::string completing = Narrow(options.completingPort);
    const std::string refusing = Narrow(options.refusingPort);
    Check(PumpUntil(
              &station,
              [&] {
                  const auto first = TileOf(window, completing);
                  const auto second = TileOf(window, refusing);
                  return first && second && first->state == "upgrading" &&
                         second->state == "upgrading";
              },
              kWindowTimeoutMs) ||
              (SayTiles(window), false),
          "the two chargers do not show upgrading (note: \"" + Text(window, ID_STATION_NOTE_TEXT) +
              "\", tally: \"" + Text(window, ID_STATION_TALLY_TEXT) + "\")");
    SayTiles(window);
    ::SendMessageW(window, WM_CLOSE, 0, 0);
    Check(station.IsOpen(), "the window closed while chargers were upgraded");
    Check(Text(window, ID_STATION_NOTE_TEXT) ==
              "Chargers are being upgraded: press Stop and close the window when they have ended.",
          "the refused close says \"" + Text(window, ID_STATION_NOTE_TEXT) + "\"");
    Say("closing refused: " + Text(window, ID_STATION_NOTE_TEXT));

    // Stop: no charger is started any more; the runs under way go on.
    Click(window, ID_STATION_START_BUTTON);
    Check(station.Running() && !Enabled(window, ID_STATION_START_BUTTON) &&
              !Enabled(window, ID_STATION_PATH_EDIT),
          "Stop ends the session or opens the settings while runs are on");
    Check(PumpUntil(
              &station, [&] { return !station.Running(); }, kRunsTimeoutMs),
          "the session did not end within " + std::to_string(kRunsTimeoutMs / 1000) + " s");
    SayTiles(window);
    Check(Text(window, ID_STATION_START_BUTTON) == "S&tart" &&
              Enabled(window, ID_STATION_START_BUTTON) && Enabled(window, ID_STATION_PATH_EDIT),
          "after the last run, Start and the settings are not offered again");
    const std::string tally = Text(window, ID_STATION_TALLY_TEXT);
    Say("tally: " + tally);
    Check(tally == "Done 1, failed 1, in progress 0, skipped 0",
          "the tally reads \"" + tally + "\"");
    Check(Text(window, ID_STATION_NOTE_TEXT).empty(),
          "with no run on, the note still says \"" + Text(window, ID_STATION_NOTE_TEXT) + "\"");
    Check(Tiles(window).size() == 2,
          "the window shows " + std::to_string(Tiles(window).size()) + " tiles for two chargers");
    const Tile done = *TileOf(window, completing);
    const Tile failed = *TileOf(window, refusing);
    Check(done.state == "done" && done.maximum > 0 && done.position == done.maximum,
          completing + "'s tile shows " + done.state + " at " + std::to_string(done.position) +
              " of " + std::to_string(done.maximum));
    Check(failed.state == "failed" && !failed.detail.empty() && failed.position < failed.maximum,
          refusing + "'s tile shows " + failed.state + " (\"" + failed.detail + "\") at " +
              std::to_string(failed.position) + " of " + std::to_string(failed.maximum));
    Check(done.serial == "no serial number" && failed.serial == "no serial number",
          "a plain port's tile shows " + done.serial);

    // The history: one line per charger, with the file's hash.
    const LedgerContents contents = ReadLedger(history);
    Check(contents.warnings.empty(), "the history has lines that cannot be read");
    Check(contents.entries.size() == 2,
          "the history holds " + std::to_string(contents.entries.size()) + " runs, not two");
    for (const LedgerEntry& run : contents.entries) {
        Say("history: " + run.device + " " + std::string(LedgerOutcomeName(run.outcome)) + " \"" +
            run.message + "\" attempts " + std::to_string(run.attempts) + " frames " +
            std::to_string(run.frames));
        Check(run.fileSha256 == file.sha256 && run.fileVersion == file.version,
              "a history line describes another file");
        if (run.device == completing) {
            Check(run.outcome == LedgerOutcome::Completed,
                  completing + " is not on record as completed");
        } else {
            Check(run.device == refusing && run.outcome == LedgerOutcome::Failed &&
                      run.message == failed.detail,
                  "the history holds " + run.device + " " +
                      std::string(LedgerOutcomeName(run.outcome)) + " (\"" + run.message +
                      "\"), not " + refusing + " failed as its tile says (\"" + failed.detail +
                      "\")");
        }
    }
    if (options.line) {
        // Both runs reach the line, pushed by the window's sender.
        std::map<std::string, std::string> onLine;
        const bool arrived = PumpUntil(
            &station,
            [&] {
                onLine = LineRuns(*options.line);
                return std::all_of(contents.entries.begin(), contents.entries.end(),
                                   [&](const LedgerEntry& run) {
                                       return onLine[run.runId] == LedgerOutcomeName(run.outcome);
                                   });
            },
            kWindowTimeoutMs);
        Check(arrived, "the line holds " + std::to_string(onLine.size()) +
                           " runs, not the history's two with their outcomes");
        std::string waiting;
        {
            const DialogAnswer answer(L"Line", [&](HWND dialog) {
                waiting = Narrow(WindowText(::GetDlgItem(dialog, ID_LINE_WAITING_TEXT)));
                return IDCANCEL;
            });
            Click(window, ID_STATION_LINE_BUTTON);
            Check(answer.Answered(), "Line... does not open after the runs");
        }
        Check(waiting == "No line waiting", "Line... says \"" + waiting + "\"");
        Say("line: both runs arrived; Line... says " + waiting);
    }
    if (options.screenshots) {
        std::filesystem::create_directories(*options.screenshots);
        const std::string problem =
            testing::SaveWindowPicture(window, *options.screenshots / "windows-station.png");
        Check(problem.empty(), problem);
    }

    // Export history...: the same runs as CSV, a header and a row each.
    const std::filesystem::path exported = history.parent_path() / "exported.csv";
    {
        const SaveDialogAnswer answer(L"Export history", exported.wstring());
        Click(window, ID_STATION_EXPORT_BUTTON);
        Check(answer.Answered(), "no chooser captioned \"Export history\" was answered");
    }
    Check(PumpUntil(
              &station, [&] { return !station.Exporting(); }, kWindowTimeoutMs),
          "the export did not end");
    PumpUntil(
        &station, [] { return false; }, 200);
    const std::string note = Text(window, ID_STATION_NOTE_TEXT);
    Say("export: " + note);
    Check(note == "2 upgrades exported to exported.csv", "the export says \"" + note + "\"");
    std::ifstream csv(exported, std::ios::binary);
    const std::string rows((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
    Check(rows == LedgerCsv(contents.entries), "the exported file is not the history's CSV");

    ::SendMessageW(window, WM_CLOSE, 0, 0);
    Check(!station.IsOpen(), "the window does not close once the runs have ended");
}

// The program itself, in processes of its own.
struct Child {
    PROCESS_INFORMATION process{};
    std::string output;  // what it wrote to a pipe, when given one
};

Child Start(const std::filesystem::path& program, const std::wstring& arguments, bool pipe) {
    std::wstring commandLine = L"\"" + program.wstring() + L"\" " + arguments;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (pipe) {
        Check(::CreatePipe(&readEnd, &writeEnd, &inheritable, 0) != FALSE, "no pipe");
        ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    // Without a pipe, no standard handle at all: as from the Start menu or
    // a console that does not wait for a window program.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    Child child;
    Check(::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, pipe, 0, nullptr,
                           nullptr, &startup, &child.process) != FALSE,
          "cannot run " + Narrow(program.wstring()));
    if (pipe) {
        ::CloseHandle(writeEnd);
        char buffer[512];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            child.output.append(buffer, got);
        }
        ::CloseHandle(readEnd);
    }
    return child;
}

DWORD End(Child& child) {
    const DWORD waited = ::WaitForSingleObject(child.process.hProcess, kWindowTimeoutMs);
    if (waited != WAIT_OBJECT_0) {
        ::TerminateProcess(child.process.hProcess, 3);
    }
    DWORD status = 0;
    ::GetExitCodeProcess(child.process.hProcess, &status);
    ::CloseHandle(child.process.hThread);
    ::CloseHandle(child.process.hProcess);
    Check(waited == WAIT_OBJECT_0, "the program did not end");
    return status;
}

struct FoundWindow {
    DWORD processId = 0;
    std::wstring caption;
    HWND window = nullptr;
};

BOOL CALLBACK FindProcessWindow(HWND window, LPARAM found) {
    auto* wanted = reinterpret_cast<FoundWindow*>(found);
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    if (processId == wanted->processId && ::IsWindowVisible(window) &&
        WindowText(window) == wanted->caption) {
        wanted->window = window;
        return FALSE;
    }
    return TRUE;
}

// The child's visible top-level window captioned `caption`, waited for.
HWND WaitForWindow(const Child& child, const std::wstring& caption) {
    FoundWindow found{child.process.dwProcessId, caption, nullptr};
    PumpUntil(
        nullptr,
        [&] {
            ::EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&found));
            return found.window != nullptr;
        },
        kWindowTimeoutMs);
    Check(found.window != nullptr,
          "the program shows no window captioned \"" + Narrow(caption) + "\"");
    return found.window;
}

void TheProgram(const Options& options) {
    const std::filesystem::path& program = *options.program;
    const std::wstring name = program.stem().wstring();
    const std::string version = "velmorin " + std::string(kOwnVersion) + "\n";
    // --help and --version without a console: a message box each, its text
    // read before OK closes it and the program ends with 0.
    const std::pair<std::wstring, std::string> answers[] = {{L"--help", ""},
                                                            {L"--version", version}};
    for (const auto& [argument, expected] : answers) {
        Child child = Start(program, argument, false);
        const HWND box = WaitForWindow(child, name);
        const std::string text = Narrow(WindowText(::GetDlgItem(box, 0xFFFF)));
        Say("velmorin " + Narrow(argument) + ": message box \"" + Narrow(name) + "\": " + text);
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        Check(End(child) == 0, Narrow(argument) + " does not end with 0");
        if (argument == L"--help") {
            Check(text.starts_with("Usage: velmorin [--help] [--version]") &&
                      text.find("velmorin --station [FILE]") != std::string::npos,
                  "--help's box does not give the usage with --station");
        } else {
            Check(text.substr(0, text.find_last_not_of('\n') + 1) + "\n" == expected,
                  "--version's box says \"" + text + "\"");
        }
    }
    // Standard output a pipe: the text goes there.
    Child piped = Start(program, L"--version", true);
    Check(End(piped) == 0 && piped.output == version,
          "--version into a pipe wrote \"" + piped.output + "\"");
    Say("velmorin --version into a pipe: " + piped.output.substr(0, piped.output.size() - 1));

    // --station FILE: the station window with the file, not the main window.
    Child station = Start(program, L"--station \"" + options.updateFile.wstring() + L"\"", false);
    const HWND window = WaitForWindow(station, L"Kestrion Firmware Update - Station");
    // An edit control of another process tells its text only when asked.
    std::wstring path(32768, L'\0');
    path.resize(static_cast<std::size_t>(::SendMessageW(::GetDlgItem(window, ID_STATION_PATH_EDIT),
                                                        WM_GETTEXT, path.size(),
                                                        reinterpret_cast<LPARAM>(path.data()))));
    const std::wstring version2 = WindowText(::GetDlgItem(window, ID_STATION_VERSION_TEXT));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    Check(End(station) == 0, "the station window's program does not end with 0");
    Check(path == options.updateFile.wstring() && !version2.empty(),
          "velmorin --station FILE shows \"" + Narrow(path) + "\" with Version \"" +
              Narrow(version2) + "\"");
    Say("velmorin --station FILE: the station window shows the file, Version " + Narrow(version2));
}

void Run(const Options& options) {
    // A history of this run's own, where the program keeps it on Windows.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("velmorin-station-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", folder.c_str());
    ::_wputenv_s(L"LOCALAPPDATA", folder.c_str());
    const std::filesystem::path history = DefaultLedgerPath();
    Check(history.parent_path().parent_path() == folder,
          "the history is not kept under %LOCALAPPDATA%: " + Narrow(history.wstring()));
    try {
        TheStation(options, history);
        if (options.program) {
            TheProgram(options);
        }
    } catch (...) {
        std::filesystem::remove_all(folder);
        throw;
    }
    std::filesystem::remove_all(folder);
    Say("passed");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) {
        std::fputs(
            "usage: win32_station_window_test UPDATE-FILE COMa COMb [--line] [--program EXE] "
            "[--screenshot DIR]\n",
            stderr);
        return 2;
    }
    const KeptLineCleared keptLine;
    const MappedPort first(options->completingPort);
    const MappedPort second(options->refusingPort);
    const OtherPortsHidden others({options->completingPort, options->refusingPort});
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&controls);
    if (FAILED(::OleInitialize(nullptr))) {
        std::fputs("win32_station_window_test: OLE cannot be initialised\n", stderr);
        return 1;
    }
    int status = 0;
    try {
        Run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "win32_station_window_test: %s\n", error.what());
        status = 1;
    }
    ::OleUninitialize();
    return status;
}
