// SPDX-License-Identifier: MIT
// The station window on Win32.
#include "gui-win32/station_window.h"

#include <commctrl.h>
#include <dbt.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "device/windows/device_notifications.h"
#include "gui-win32/dialog_controls.h"
#include "gui-win32/file_chooser.h"
#include "gui-win32/line_dialog.h"
#include "gui-win32/pictures.h"
#include "gui-win32/resource_ids.h"
#include "gui-win32/wide_text.h"
#include "image/file_path.h"
#include "session/ledger.h"
#include "session/upgrade_record.h"
#include "session/window_line.h"

namespace velmorin::win32 {
namespace {

// The main window's class uses WindowProc; the tile area's class, registered next from the same
// structure, differs only in procedure and name.
constexpr wchar_t kWindowClass[] = L"velmorin-station";
constexpr wchar_t kTileAreaClass[] = L"velmorin-station-tiles";
constexpr wchar_t kCaption[] = L"Kestrion Firmware Update - Station";

// The station looks at the devices this often, besides each device change.
constexpr UINT_PTR kScanTimer = 1;
// Five scans a second while the window lives; Scan returns at once when no session is on, so the
// timer costs little when idle.
constexpr UINT kScanIntervalMs = 200;
// The export tells how far it has got after this many runs.
constexpr std::uint64_t kExportProgressEvery = 500;
// The top of the spin's range and the cap on whatever is typed: StopAfter reads "123456" as 99999.
constexpr int kStopAfterMost = 99999;

// The window's client size as it opens, its smallest, and the room around
// controls and between tiles, in dialog units.
constexpr SIZE kOpeningSize{620, 330};
// Used in WM_GETMINMAXINFO. It is turned into pixels by the current font and grown by the frame,
// so the limit follows the DPI.
constexpr SIZE kSmallestSize{440, 240};
// The room at each edge of the client area. Layout converts it with X for left and right and Y for
// top and bottom.
constexpr int kMargin = 7;
// Kept both between tiles and around them. Columns use X of it, rows use Y.
constexpr int kTileGap = 4;

// Pairs of shown name and pattern, each ended by a null; the literal adds the final one. The
// format is chosen from the chosen path's extension, not from the filter picked.
constexpr wchar_t kExportFilter[] = L"CSV (*.csv)\0*.csv\0JSON lines (*.jsonl)\0*.jsonl\0";
constexpr wchar_t kSlotsFilter[] = L"All Files (*)\0*\0";

// Controls that stay as they are while a station is on.
constexpr int kHeldWhileRunning[] = {ID_STATION_PATH_EDIT,       ID_STATION_BROWSE_BUTTON,
                                     ID_STATION_MODEL_EDIT,      ID_STATION_SLOTS_BUTTON,
                                     ID_STATION_STOP_AFTER_EDIT, ID_STATION_STOP_AFTER_SPIN,
                                     ID_STATION_AGAIN_CHECK};

// The labels, which no code changes after they are made.
constexpr int kFileGroup = 1150;
// These ids sit outside the ID_STATION_* numbers, so Layout can place the labels by id. Tiles are
// children of the tile area, not of the window, so their numbers cannot clash with these.
constexpr int kVersionLabel = 1151;
constexpr int kTypeLabel = 1152;
constexpr int kMemoLabel = 1153;
constexpr int kModelLabel = 1154;
constexpr int kStopAfterLabel = 1155;

// "1 upgrade", "2 upgrades".
std::string Count(std::uint64_t count, const char* one, const char* many) {
    // Count(1, "upgrade", "upgrades") gives "1 upgrade"; 0 and 2 take the plural, as in "0
    // upgrades".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string FileNameOf(const std::filesystem::path& path) {
    // Only the last component, for notes and labels: a path ending in "history.csv" gives
    // "history.csv".
    return TextOfPath(path.filename());
}

// The system's text for a Win32 error code, so it can follow "cannot write X: " inside a sentence.
// The trailing line break and full stop are trimmed off, and the loop removes any mix of them from
// the end.
std::string SystemErrorText(DWORD code) {
    std::string text = std::system_category().message(static_cast<int>(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

// Case-insensitive suffix test, one character at a time: "History.JSONL" matches ".jsonl". A text
// shorter than the suffix is false before any comparison.
bool EndsWithNoCase(const std::wstring& text, std::wstring_view end) {
    return text.size() >= end.size() &&
           std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

}  // namespace

// One press of Start to the end of its runs: the device table and the
// station over it. The station's calls, from the runs' threads and from
// Scan, are posted to the window with a copy of the record and the tally as
// they stood, so that a run never waits for the window's thread.
struct StationWindow::Session final : StationListener {
    // The members are built in their declared order: devices and journal exist before station,
    // which is handed both and this object as its listener.
    Session(StationSettings settings, StationWindow& owner, std::uint64_t number,
            LineSender* sender)
        : window(owner),
          id(number),
          devices(settings.plainPorts),
          journal(DefaultLedgerPath()),
          station(std::move(settings), devices, *this, journal) {
        // There is no sender when no line is in use. Then the journal is given no callback and the
        // history stays local.
        if (sender != nullptr) {
            // Each line the history takes goes to the line at once.
            journal.SetLineWritten([sender] { sender->Notify(); });
        }
    }

    // Runs on a run's thread or on the window's thread (from Scan). It never touches the window
    // directly: everything goes through Post.
    void OnChargerChanged(const StationCharger& charger, StationChange change) override {
        // The station's lock is held (and recursive): the tally matches the record.
        Post([session = id, charger, tally = station.Tally()](StationWindow& target) {
            target.ShowCharger(session, charger, tally);
        });
        // A second post, a note, is made only when a run finished and its result carries a ledger
        // error. The tile still shows the run's outcome from the first post.
        if (change != StationChange::Finished || !charger.lastResult ||
            charger.lastResult->ledgerError.empty()) {
            return;
        }
        Post([note = charger.lastResult->ledgerError](StationWindow& target) {
            target.ShowNote(note);
        });
    }
    // Copied into a std::string, because the view behind `text` may be gone by the time the posted
    // work runs.
    void OnNotice(std::string_view text) override {
        Post([note = std::string(text)](StationWindow& target) { target.ShowNote(note); });
    }

    // The work runs later on the window's thread, when kRunPostedWork reaches OnMessage. The
    // window is captured by pointer, so the window must outlive every work posted through it.
    void Post(std::function<void(StationWindow&)> work) {
        StationWindow* target = &window;
        window.m_viewThread.Post([target, work = std::move(work)] { work(*target); });
    }

    // The window the session reports to; the window owns the session through m_session.
    StationWindow& window;
    // Taken from ++m_sessions at Start. ShowCharger compares it, so calls still queued from an
    // earlier session are dropped.
    std::uint64_t id;
    LiveDeviceTable devices;
    RunJournal journal;
    // Last: its destructor waits for the runs, whose calls reach the members above.
    Station station;
};

// `this` travels as the create parameter. WindowProc stores it and sets m_window during
// WM_NCCREATE, so m_window is known before CreateWindowExW returns and OnCreate runs within that
// call.
StationWindow::StationWindow(const std::string& filePath, StationWindowOptions options)
    : m_options(options) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // The system colour index plus one, as a window class's background brush takes it.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassExW(&windowClass);
    // The same structure is reused, so the tile area gets the same cursor and background as the
    // main window.
    windowClass.lpfnWndProc = TileAreaProc;
    windowClass.lpszClassName = kTileAreaClass;
    ::RegisterClassExW(&windowClass);

    ::CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, kWindowClass, kCaption,
                      WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, nullptr, nullptr, instance, this);
    // m_window stays null if WM_NCCREATE never reached WindowProc, and WM_NCDESTROY sets it back
    // to null if creation failed later.
    if (m_window == nullptr) {
        throw std::runtime_error("cannot create the station window (error " +
                                 std::to_string(::GetLastError()) + ")");
    }
    // Setting the text may itself send EN_CHANGE. The explicit CheckFile makes m_file and
    // m_fileAccepted match the text whether or not it does.
    SetControlText(m_window, ID_STATION_PATH_EDIT, filePath);
    CheckFile();
    // Picks the line setting and starts its sender before any session exists; each session is then
    // given this sender.
    UseLine();
}

// The order matters. The export thread reads m_exportCancelled and posts to m_viewThread. The
// session's journal calls the line sender, so the session goes before the sender. Tiles destroy
// their own windows before the parent window goes.
StationWindow::~StationWindow() {
    // An export stops at its next run and leaves no file; the station waits
    // for its runs here. Their posted calls to this window are dropped with
    // it.
    m_exportCancelled = true;
    if (m_exportThread.joinable()) {
        m_exportThread.join();
    }
    m_session.reset();
    EndWindowLineSender(m_lineSender);
    m_tiles.clear();
    if (m_window != nullptr) {
        ::DestroyWindow(m_window);
    }
    for (HICON icon : {m_icon, m_smallIcon}) {
        if (icon != nullptr) {
            ::DestroyIcon(icon);
        }
    }
}

// Shows the window and pumps messages until WM_NCDESTROY clears m_window and IsOpen turns false.
void StationWindow::RunModal() {
    ::ShowWindow(m_window, SW_SHOW);
    while (IsOpen()) {
        MSG message{};
        const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        // GetMessageW gives 0 on WM_QUIT and -1 on error. A WM_QUIT is posted again so that an
        // outer loop sees it too.
        if (got <= 0) {
            if (got == 0) {
                ::PostQuitMessage(static_cast<int>(message.wParam));
            }
            return;
        }
        if (!PreTranslate(message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

// IsDialogMessageW gives the window dialog keyboard handling: Tab moves between controls (into the
// tiles too, through WS_EX_CONTROLPARENT), Enter sends IDOK and Escape sends IDCANCEL to
// OnCommand.
bool StationWindow::PreTranslate(MSG& message) {
    return m_window != nullptr && ::IsDialogMessageW(m_window, &message);
}

// With no session there is nothing to close, and an empty ClosedRuns is returned.
ClosedRuns StationWindow::CloseRunsForExit() {
    return m_session != nullptr ? m_session->journal.CloseAll(kInterruptedRunMessage)
                                : ClosedRuns{};
}

// WM_GETMINMAXINFO can arrive before WM_NCCREATE. Until the pointer is stored, self is null and
// messages go to DefWindowProcW.
LRESULT CALLBACK StationWindow::WindowProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self =
            static_cast<StationWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_window = window;
    }
    auto* self = reinterpret_cast<StationWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    // OnCreate builds the controls. Returning 0 lets the creation go on.
    if (message == WM_CREATE) {
        self->OnCreate(window);
        return 0;
    }
    return self->OnMessage(message, wParam, lParam);
}

// The StationWindow is found through the parent's user data. The check against m_tileArea leaves
// the messages sent while the area is being created, before MakeControls stores its handle, to the
// default procedure.
LRESULT CALLBACK StationWindow::TileAreaProc(HWND area, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    auto* self =
        reinterpret_cast<StationWindow*>(::GetWindowLongPtrW(::GetParent(area), GWLP_USERDATA));
    if (self != nullptr && area == self->m_tileArea) {
        switch (message) {
        case WM_VSCROLL: {
            SCROLLINFO scroll{};
            scroll.cbSize = sizeof scroll;
            scroll.fMask = SIF_ALL;
            ::GetScrollInfo(area, SB_VERT, &scroll);
            // One arrow click scrolls 10 dialog units, in pixels of the current font.
            const int line = self->m_font->Y(10);
            int position = scroll.nPos;
            switch (LOWORD(wParam)) {
            case SB_LINEUP:
                position -= line;
                break;
            case SB_LINEDOWN:
                position += line;
                break;
            case SB_PAGEUP:
                position -= static_cast<int>(scroll.nPage);
                break;
            case SB_PAGEDOWN:
                position += static_cast<int>(scroll.nPage);
                break;
            case SB_THUMBTRACK:
            case SB_THUMBPOSITION:
                // nTrackPos is filled because SIF_ALL includes SIF_TRACKPOS.
                position = scroll.nTrackPos;
                break;
            case SB_TOP:
                position = scroll.nMin;
                break;
            case SB_BOTTOM:
                // nMax is past the last page, but LayoutTiles clamps it. With content 500 pixels
                // high in an area 300 high, 499 becomes 200.
                position = scroll.nMax;
                break;
            default:
                break;
            }
            // ScrollTiles clamps the position, moves every tile and repaints, so positions out of
            // range from any case are harmless.
            self->ScrollTiles(position);
            return 0;
        }
        // One notch (WHEEL_DELTA, positive when rolled away) moves 30 dialog units up. A delta of
        // -240 moves 60 units down.
        case WM_MOUSEWHEEL:
            self->ScrollTiles(self->m_tileScroll -
                              GET_WHEEL_DELTA_WPARAM(wParam) * self->m_font->Y(30) / WHEEL_DELTA);
            return 0;
        default:
            break;
        }
    }
    return ::DefWindowProcW(area, message, wParam, lParam);
}

// Runs inside CreateWindowExW, with m_window already set. Every control exists before the first
// WM_SIZE from the SetWindowPos below needs them for Layout.
void StationWindow::OnCreate(HWND window) {
    // The font, and with it every size in dialog units, follows the DPI of the window's monitor.
    m_font = std::make_unique<DialogFont>(::GetDpiForWindow(window));
    m_icon = LoadProgramIcon(IconSize::Large);
    m_smallIcon = LoadProgramIcon(IconSize::Small);
    ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon));
    MakeControls();

    // The opening size in the font's units, centred on its monitor.
    RECT frame{0, 0, m_font->X(kOpeningSize.cx), m_font->Y(kOpeningSize.cy)};
    ::AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE,
                               WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, ::GetDpiForWindow(window));
    ::SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
    CentreOver(window, nullptr);

    // Attached before anything can post. Sessions, the only ones that post apart from an export,
    // start only later, from Start.
    m_viewThread.Attach(window);
    // Arrivals and removals of HID interfaces and COM ports are sent only to
    // windows that ask.
    m_deviceNotifications = windows_devices::RegisterChargerNotifications(window);
    ::SetTimer(window, kScanTimer, kScanIntervalMs, nullptr);
    // An empty tally shows "Done 0, failed 0, in progress 0, skipped 0" before the first session.
    ShowTally({});
    UpdateControls();
}

// Children are created in z-order, which IsDialogMessageW uses as the Tab order. All are made at
// size zero, and Layout places them.
void StationWindow::MakeControls() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const auto make = [&](DWORD extendedStyle, const wchar_t* className, const wchar_t* text,
                          DWORD style, int id) {
        return ::CreateWindowExW(
            extendedStyle, className, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, m_window,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    };
    // In the order of the Tab key.
    make(0, L"BUTTON", L"Select Update File", BS_GROUPBOX, kFileGroup);
    make(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, ID_STATION_PATH_EDIT);
    make(0, L"BUTTON", L"&Browse...", WS_TABSTOP | BS_PUSHBUTTON, ID_STATION_BROWSE_BUTTON);
    make(0, L"STATIC", L"Version:", SS_LEFT, kVersionLabel);
    // Versions, types, memos and reasons come from files: an ampersand
    // stays an ampersand.
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_STATION_VERSION_TEXT);
    make(0, L"STATIC", L"Type:", SS_LEFT, kTypeLabel);
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_STATION_TYPE_TEXT);
    make(0, L"STATIC", L"Memo:", SS_LEFT, kMemoLabel);
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_STATION_MEMO_TEXT);
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_STATION_FILE_MESSAGE);
    // Hidden until CheckFile finds a reason to reject the file.
    ShowControl(m_window, ID_STATION_FILE_MESSAGE, false);

    make(0, L"STATIC", L"Model:", SS_LEFT, kModelLabel);
    make(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, ID_STATION_MODEL_EDIT);
    ::SendDlgItemMessageW(m_window, ID_STATION_MODEL_EDIT, EM_SETCUEBANNER, TRUE,
                          reinterpret_cast<LPARAM>(L"every model"));
    make(0, L"BUTTON", L"&Slots...", WS_TABSTOP | BS_PUSHBUTTON, ID_STATION_SLOTS_BUTTON);
    make(0, L"STATIC", L"no slot names", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS,
         ID_STATION_SLOTS_TEXT);
    make(0, L"BUTTON", L"&Line...", WS_TABSTOP | BS_PUSHBUTTON, ID_STATION_LINE_BUTTON);
    make(0, L"BUTTON", L"&Export history...", WS_TABSTOP | BS_PUSHBUTTON, ID_STATION_EXPORT_BUTTON);
    make(0, L"BUTTON", L"S&tart", WS_TABSTOP | BS_DEFPUSHBUTTON, ID_STATION_START_BUTTON);

    make(0, L"STATIC", L"Stop after:", SS_LEFT, kStopAfterLabel);
    make(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, ID_STATION_STOP_AFTER_EDIT);
    // The spin keeps its range of 0 to kStopAfterMost, but it never writes the edit. WM_NOTIFY
    // answers UDN_DELTAPOS with 1 and sets the text itself, so "12 chargers" can stand in the
    // edit.
    const HWND spin = make(0, UPDOWN_CLASSW, L"", UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS,
                           ID_STATION_STOP_AFTER_SPIN);
    ::SendMessageW(spin, UDM_SETBUDDY,
                   reinterpret_cast<WPARAM>(Control(ID_STATION_STOP_AFTER_EDIT)), 0);
    ::SendMessageW(spin, UDM_SETRANGE32, 0, kStopAfterMost);
    // A count of 0 is shown as "never".
    ShowStopAfter(0);
    make(0, L"BUTTON", L"&Upgrade chargers done before", WS_TABSTOP | BS_AUTOCHECKBOX,
         ID_STATION_AGAIN_CHECK);

    // Its own class routes scrolling and wheel messages to TileAreaProc. WS_CLIPCHILDREN keeps the
    // area's painting off the tiles.
    m_tileArea = make(WS_EX_CLIENTEDGE | WS_EX_CONTROLPARENT, kTileAreaClass, L"",
                      WS_VSCROLL | WS_CLIPCHILDREN, ID_STATION_TILE_AREA);
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, ID_STATION_TALLY_TEXT);
    // SS_EDITCONTROL wraps long notes over the note's two-line height.
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, ID_STATION_NOTE_TEXT);

    // Tool tips are owned by the window and destroyed with it.
    m_toolTips = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                   WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0, 0, 0, 0, m_window,
                                   nullptr, instance, nullptr);
    const std::pair<int, const wchar_t*> tips[] = {
        {ID_STATION_STOP_AFTER_EDIT,
         L"No charger is started once this many have completed; never for 0"},
        {ID_STATION_AGAIN_CHECK,
         L"Chargers that the history shows completed with this file are upgraded again"},
        {ID_STATION_LINE_BUTTON,
         L"Where the history goes beyond this computer: the production line"}};
    for (const auto& [id, text] : tips) {
        TOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        // TTF_IDISHWND makes uId the control's handle. TTF_SUBCLASS lets the tip watch the
        // control's mouse messages itself, so none are relayed.
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = m_window;
        tool.uId = reinterpret_cast<UINT_PTR>(Control(id));
        tool.lpszText = const_cast<wchar_t*>(text);
        ::SendMessageW(m_toolTips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    // Reaches only the children made so far. Each tile takes the font later, in its own Place.
    SetFontOnChildren(m_window, m_font->Font());
}

// Works from the client size down. Every size is in dialog units turned into pixels by the current
// font. place clamps widths and heights at 0, so a window squeezed below its parts never gives a
// negative size.
void StationWindow::Layout() {
    RECT client{};
    ::GetClientRect(m_window, &client);
    const DialogFont& f = *m_font;
    const int right = client.right - f.X(kMargin);
    const int bottom = client.bottom - f.Y(kMargin);
    const int left = f.X(kMargin);
    const auto place = [&](int id, int x, int y, int width, int height) {
        ::SetWindowPos(Control(id), nullptr, x, y, std::max(width, 0), std::max(height, 0),
                       SWP_NOZORDER | SWP_NOACTIVATE);
    };
    const int buttonHeight = f.Y(14);
    const int editHeight = f.Y(12);
    const int textHeight = f.Y(9);

    // The file, in its group.
    place(kFileGroup, left, f.Y(4), right - left, f.Y(72));
    const int inner = left + f.X(7);
    const int innerRight = right - f.X(7);
    const int browseWidth = f.X(50);
    // The path edit takes the group's width less the Browse button and a 4-unit gap, so it grows
    // with the window.
    place(ID_STATION_PATH_EDIT, inner, f.Y(17), innerRight - inner - browseWidth - f.X(4),
          editHeight);
    place(ID_STATION_BROWSE_BUTTON, innerRight - browseWidth, f.Y(16), browseWidth, buttonHeight);
    const int valueLeft = inner + f.X(34);
    // Version, type and memo rows sit 10 units apart, above the file message at 63.
    const int rows[] = {f.Y(33), f.Y(43), f.Y(53)};
    const std::pair<int, int> fileRows[] = {{kVersionLabel, ID_STATION_VERSION_TEXT},
                                            {kTypeLabel, ID_STATION_TYPE_TEXT},
                                            {kMemoLabel, ID_STATION_MEMO_TEXT}};
    for (int row = 0; row < 3; ++row) {
        place(fileRows[row].first, inner, rows[row], valueLeft - inner, textHeight);
        place(fileRows[row].second, valueLeft, rows[row], innerRight - valueLeft, textHeight);
    }
    place(ID_STATION_FILE_MESSAGE, inner, f.Y(63), innerRight - inner, textHeight);

    // Model, slots, export and start.
    const int settingsTop = f.Y(82);
    place(kModelLabel, left, settingsTop + f.Y(3), f.X(26), textHeight);
    place(ID_STATION_MODEL_EDIT, left + f.X(28), settingsTop + f.Y(1), f.X(90), editHeight);
    place(ID_STATION_SLOTS_BUTTON, left + f.X(122), settingsTop, f.X(46), buttonHeight);
    const int startWidth = f.X(50);
    const int exportWidth = f.X(70);
    const int lineWidth = f.X(46);
    // From the right edge: Start, then Export 4 units to its left, then Line. The slots text fills
    // what is left between the Slots button and Line.
    const int exportLeft = right - startWidth - f.X(4) - exportWidth;
    const int lineLeft = exportLeft - f.X(4) - lineWidth;
    place(ID_STATION_SLOTS_TEXT, left + f.X(172), settingsTop + f.Y(3),
          lineLeft - f.X(4) - (left + f.X(172)), textHeight);
    place(ID_STATION_LINE_BUTTON, lineLeft, settingsTop, lineWidth, buttonHeight);
    place(ID_STATION_EXPORT_BUTTON, exportLeft, settingsTop, exportWidth, buttonHeight);
    place(ID_STATION_START_BUTTON, right - startWidth, settingsTop, startWidth, buttonHeight);

    // The count and the chargers done before.
    const int countTop = f.Y(100);
    place(kStopAfterLabel, left, countTop + f.Y(2), f.X(38), textHeight);
    place(ID_STATION_STOP_AFTER_EDIT, left + f.X(40), countTop, f.X(70), editHeight);
    // The arrows go back to the edit's right edge.
    ::SendDlgItemMessageW(m_window, ID_STATION_STOP_AFTER_SPIN, UDM_SETBUDDY,
                          reinterpret_cast<WPARAM>(Control(ID_STATION_STOP_AFTER_EDIT)), 0);
    place(ID_STATION_AGAIN_CHECK, left + f.X(122), countTop + f.Y(1), f.X(150), f.Y(10));

    // The tiles, then the tally and the note at the bottom.
    const int noteHeight = f.Y(18);
    const int noteTop = bottom - noteHeight;
    const int tallyTop = noteTop - f.Y(11);
    // In dialog units, with a client 330 high: bottom is 323, the note starts at 305, the tally at
    // 294, and the tile area runs from 116 down to 290, which is 174 high.
    const int tilesTop = f.Y(116);
    place(ID_STATION_TILE_AREA, left, tilesTop, right - left, tallyTop - f.Y(4) - tilesTop);
    place(ID_STATION_TALLY_TEXT, left, tallyTop, right - left, textHeight);
    place(ID_STATION_NOTE_TEXT, left, noteTop, right - left, noteHeight);
    LayoutTiles();
    ::InvalidateRect(m_window, nullptr, TRUE);
}

// Lays the tiles out in as many columns as fit, at least one. The scroll range is the height of
// all rows, and every tile is placed minus the scroll offset.
void StationWindow::LayoutTiles() {
    RECT area{};
    ::GetClientRect(m_tileArea, &area);
    const DialogFont& f = *m_font;
    const int gap = f.X(kTileGap);
    const int tileWidth = f.X(StationTile::kWidth);
    const int tileHeight = f.Y(StationTile::kHeight);
    // Say the area is 620 pixels wide, a tile 225 and the gap 6: (620 - 6) / 231 gives 2 columns.
    // An area narrower than one tile still gets 1.
    const int columns = std::max(1, static_cast<int>((area.right - gap) / (tileWidth + gap)));
    const int count = static_cast<int>(m_tiles.size());
    // Rounds up: 5 tiles in 2 columns need 3 rows, and no tiles need 0 rows.
    const int rowCount = (count + columns - 1) / columns;
    const int contentHeight = rowCount * (tileHeight + f.Y(kTileGap)) + f.Y(kTileGap);
    // Clamped whenever the tiles or the area change size, so a shrink never leaves the view past
    // the last row. When all rows fit, the offset is 0.
    m_tileScroll =
        std::clamp(m_tileScroll, 0, std::max(0, contentHeight - static_cast<int>(area.bottom)));
    SCROLLINFO scroll{};
    scroll.cbSize = sizeof scroll;
    scroll.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    scroll.nMin = 0;
    // A range of contentHeight with a page of the area's height. When the page covers the range,
    // the scroll bar has nothing to scroll.
    scroll.nMax = contentHeight - 1;
    scroll.nPage = static_cast<UINT>(std::max<LONG>(area.bottom, 0));
    scroll.nPos = m_tileScroll;
    ::SetScrollInfo(m_tileArea, SB_VERT, &scroll, TRUE);
    // In order of arrival (the record numbers grow), left to right.
    int index = 0;
    // m_tiles is iterated in key order, which is the order in which tiles were made here.
    for (auto& [id, tile] : m_tiles) {
        const int column = index % columns;
        const int row = index / columns;
        // Scrolling moves the tiles themselves. Rows above the view get negative y and are clipped
        // by the area.
        tile->Place(gap + column * (tileWidth + gap),
                    f.Y(kTileGap) + row * (tileHeight + f.Y(kTileGap)) - m_tileScroll, f);
        ++index;
    }
}

void StationWindow::ScrollTiles(int position) {
    m_tileScroll = position;
    LayoutTiles();
    ::InvalidateRect(m_tileArea, nullptr, TRUE);
}

// The new font is set on the children before it replaces the old one. The move to Windows'
// suggested rectangle sends WM_SIZE, and Layout runs once more here for the case where the size
// did not change. The tiles take the new font in LayoutTiles.
void StationWindow::OnDpiChanged(UINT dpi, const RECT& suggested) {
    // The font and every size that comes from it follow the new monitor.
    auto font = std::make_unique<DialogFont>(dpi);
    SetFontOnChildren(m_window, font->Font());
    m_font = std::move(font);
    ::SetWindowPos(m_window, nullptr, suggested.left, suggested.top,
                   suggested.right - suggested.left, suggested.bottom - suggested.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    Layout();
}

// The handle is copied first, because WM_NCDESTROY sets m_window to null before the DefWindowProcW
// call at the end.
LRESULT StationWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND window = m_window;
    switch (message) {
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // The change is applied to what the edit says: "12 chargers" and the up arrow give "13
        // chargers", and the down arrow at "never" stays 0.
        if (header->idFrom == ID_STATION_STOP_AFTER_SPIN && header->code == UDN_DELTAPOS) {
            const auto* change = reinterpret_cast<const NMUPDOWN*>(lParam);
            ShowStopAfter(std::clamp(StopAfter() + change->iDelta, 0, kStopAfterMost));
            return 1;  // the text is set here, not by the control
        }
        break;
    }
    // The m_font test covers sizing messages that arrive before OnCreate has made the font.
    case WM_SIZE:
        if (m_font) {
            Layout();
        }
        return 0;
    case WM_GETMINMAXINFO:
        if (m_font) {
            RECT frame{0, 0, m_font->X(kSmallestSize.cx), m_font->Y(kSmallestSize.cy)};
            ::AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE,
                                       WS_EX_APPWINDOW | WS_EX_CONTROLPARENT,
                                       ::GetDpiForWindow(m_window));
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            limits->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
        }
        return 0;
    // The high word of wParam is the new DPI, and lParam is the window rectangle Windows suggests
    // for it.
    case WM_DPICHANGED:
        OnDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_SETCURSOR:
        // The export reads and writes on a thread of its own; the window
        // works meanwhile, and says so.
        if (Exporting() && LOWORD(lParam) == HTCLIENT) {
            ::SetCursor(::LoadCursorW(nullptr, IDC_APPSTARTING));
            return TRUE;
        }
        break;
    case WM_CLOSE:
        Close();
        return 0;
    case WM_QUERYENDSESSION:
        // The session may end even during runs: they are recorded as
        // interrupted when it does (WM_ENDSESSION).
        return TRUE;
    // A FALSE wParam means the session is not ending after all, and the window carries on.
    case WM_ENDSESSION:
        if (wParam != FALSE) {
            EndSession();
        }
        return 0;
    // Answers TRUE to every device event. Only node changes, arrivals and completed removals lead
    // to a scan.
    case WM_DEVICECHANGE:
        if (wParam == DBT_DEVNODES_CHANGED || wParam == DBT_DEVICEARRIVAL ||
            wParam == DBT_DEVICEREMOVECOMPLETE) {
            Scan();
        }
        return TRUE;
    case WM_TIMER:
        if (wParam == kScanTimer) {
            Scan();
            return 0;
        }
        break;
    // Posted work from the runs and the export thread runs here, on the window's thread.
    case WindowViewThread::kRunPostedWork:
        m_viewThread.RunPosted();
        return 0;
    // The timer and the device registrations are removed while the window's handle is still valid.
    case WM_DESTROY:
        ::KillTimer(m_window, kScanTimer);
        windows_devices::UnregisterChargerNotifications(m_deviceNotifications);
        break;
    // Clearing the handle ends RunModal's loop and makes PreTranslate and CheckFile do nothing.
    case WM_NCDESTROY:
        m_window = nullptr;
        break;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void StationWindow::OnCommand(int id, int code) {
    switch (id) {
    case IDCANCEL:  // Escape
        Close();
        break;
    // IsDialogMessageW sends IDOK on Enter even when Start is disabled, with no accepted file or
    // with a stop under way, so its state is checked first.
    case IDOK:  // Enter: the default button, when it may be pressed
        if (::IsWindowEnabled(Control(ID_STATION_START_BUTTON))) {
            OnStartStop();
        }
        break;
    // Each keystroke in the path reads and checks the file named so far.
    case ID_STATION_PATH_EDIT:
        if (code == EN_CHANGE) {
            CheckFile();
        }
        break;
    case ID_STATION_STOP_AFTER_EDIT:
        // On leaving the edit, its text is rewritten from what StopAfter reads: "12abc" becomes
        // "12 chargers", and "" becomes "never".
        if (code == EN_KILLFOCUS) {
            ShowStopAfter(StopAfter());
        }
        break;
    case ID_STATION_BROWSE_BUTTON:
        if (code == BN_CLICKED) {
            OnBrowse();
        }
        break;
    case ID_STATION_SLOTS_BUTTON:
        if (code == BN_CLICKED) {
            OnSlots();
        }
        break;
    case ID_STATION_START_BUTTON:
        if (code == BN_CLICKED) {
            OnStartStop();
        }
        break;
    case ID_STATION_EXPORT_BUTTON:
        if (code == BN_CLICKED) {
            OnExportHistory();
        }
        break;
    case ID_STATION_LINE_BUTTON:
        if (code == BN_CLICKED) {
            OnLine();
        }
        break;
    default:
        break;
    }
}

// An empty path leaves no file: every text is cleared, the message is hidden and Start stays
// disabled.
void StationWindow::CheckFile() {
    if (m_window == nullptr) {
        return;
    }
    // File names travel through the core as UTF-8.
    const std::string path = Narrow(WindowText(Control(ID_STATION_PATH_EDIT)));
    // Read, checked and hashed here once: what is shown is what Start sends.
    m_file = path.empty() ? nullptr : std::make_shared<const PinnedFile>(path);
    m_fileAccepted = m_file != nullptr && m_file->Accepted();
    const UpgradedFile* shown = m_fileAccepted ? &m_file->Description() : nullptr;
    SetControlText(m_window, ID_STATION_VERSION_TEXT, shown != nullptr ? shown->version : "");
    SetControlText(m_window, ID_STATION_TYPE_TEXT, shown != nullptr ? shown->type : "");
    SetControlText(m_window, ID_STATION_MEMO_TEXT, shown != nullptr ? shown->memo : "");
    // A rejection is shown even for a file that could not be accepted, when the pinned file gives
    // one.
    const std::string reason = m_file != nullptr ? m_file->Rejection() : std::string();
    SetControlText(m_window, ID_STATION_FILE_MESSAGE, reason);
    ShowControl(m_window, ID_STATION_FILE_MESSAGE, !reason.empty());
    UpdateControls();
}

// While idle, the held controls are on and Start needs an accepted file. During a session, the
// button reads Stop and stays enabled until it has been pressed or the count was reached.
void StationWindow::UpdateControls() {
    const bool idle = m_session == nullptr;
    for (int id : kHeldWhileRunning) {
        EnableControl(m_window, id, idle);
    }
    ::SetDlgItemTextW(m_window, ID_STATION_START_BUTTON, idle ? L"S&tart" : L"S&top");
    EnableControl(m_window, ID_STATION_START_BUTTON, idle ? m_fileAccepted : !m_stopping);
}

// Reads the leading digits only: "12 chargers" gives 12, "never" and "" give 0, and "007" gives 7.
// Each step is capped, so "123456" gives 99999 and long input cannot overflow.
int StationWindow::StopAfter() const {
    // "never", "12 chargers" or what the operator typed: its leading number.
    const std::wstring text = WindowText(Control(ID_STATION_STOP_AFTER_EDIT));
    long long count = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            break;
        }
        count = std::min<long long>(count * 10 + (c - L'0'), kStopAfterMost);
    }
    return static_cast<int>(count);
}

void StationWindow::ShowStopAfter(int count) {
    ::SetDlgItemTextW(m_window, ID_STATION_STOP_AFTER_EDIT,
                      count == 0 ? L"never" : (std::to_wstring(count) + L" chargers").c_str());
}

void StationWindow::OnBrowse() {
    const auto file = ChooseFile(m_window, FileChoice::Open, kUpdateFileFilter, L"bin");
    if (!file) {
        return;
    }
    // The edit's change runs the check; the chosen file is checked once
    // more even when its path was there already (the file may be new).
    ::SetDlgItemTextW(m_window, ID_STATION_PATH_EDIT, file->c_str());
    CheckFile();
}

// On a read failure the slot names in use, and their label, stay as they were.
void StationWindow::OnSlots() {
    const auto chosen =
        ChooseFile(m_window, FileChoice::Open, kSlotsFilter, nullptr, {}, L"Slot names");
    if (!chosen) {
        return;
    }
    std::string error;
    auto names = SlotNames::Read(std::filesystem::path(*chosen), error);
    if (!names) {
        ShowMessageBox(error, kCaptionError, MessageIcon::Error);
        return;
    }
    m_slots = std::move(*names);
    SetControlText(m_window, ID_STATION_SLOTS_TEXT, FileNameOf(std::filesystem::path(*chosen)));
}

// Stop only stops new chargers from starting. The session ends here if no run is in progress, and
// otherwise later from ShowCharger or Scan, once the tally shows none.
void StationWindow::OnStartStop() {
    if (m_session != nullptr) {
        m_stopping = true;
        m_session->station.StopStarting();
        EndSessionWhenRunsEnded();
        UpdateControls();
        return;
    }
    if (m_file != nullptr && m_file->ChangedOnDisk()) {
        // Rewritten since it was shown: the new bytes are read, checked and
        // shown before anything is sent.
        CheckFile();
    }
    if (!m_fileAccepted) {
        return;
    }
    BatchSettings batch;
    batch.filePath = m_file->Description().path;
    batch.file = m_file;
    StationSettings settings;
    settings.batch = std::move(batch);
    std::string model = Narrow(WindowText(Control(ID_STATION_MODEL_EDIT)));
    // The model is trimmed of spaces and tabs at both ends: "  X1\t" becomes "X1". An edit of
    // blanks becomes empty, since npos + 1 wraps to 0.
    model.erase(0, model.find_first_not_of(" \t"));
    model.erase(model.find_last_not_of(" \t") + 1);
    settings.model = std::move(model);
    settings.slotNames = m_slots;
    settings.stopAfter = StopAfter();
    // The edit shows the count that was used, such as "never" for 0.
    ShowStopAfter(settings.stopAfter);
    settings.again = ::IsDlgButtonChecked(m_window, ID_STATION_AGAIN_CHECK) == BST_CHECKED;
    settings.line = m_line;
    // The previous session's tiles go, and the scroll offset is reset.
    m_tiles.clear();
    m_tileScroll = 0;
    LayoutTiles();
    ShowNote({});
    ShowTally({});
    m_stopping = false;
    const bool keepsHistory = !DefaultLedgerPath().empty();
    settings.plainPorts = m_options.plainPorts;
    // The pre-increment gives every session a new id, which ShowCharger uses to drop the calls of
    // earlier sessions.
    m_session =
        std::make_unique<Session>(std::move(settings), *this, ++m_sessions, m_lineSender.get());
    if (!keepsHistory) {
        ShowNote("No history is kept: no home folder was found.");
    }
    UpdateControls();
    // Chargers already connected are started at once, without waiting for the timer or a device
    // change.
    Scan();
}

void StationWindow::UseLine() {
    // The setting comes from the options and the kept settings together, and it is read again
    // after the line dialog.
    m_line = ChooseLine(m_options.line, KeptLineSettings());
    // The old sender ends its push under way first.
    m_lineSender.reset();
    m_lineSender = StartWindowLineSender(m_line, DefaultLedgerPath());
}

void StationWindow::OnLine() {
    const std::filesystem::path history = DefaultLedgerPath();
    const LineSender* sender = m_lineSender.get();
    // The dialog asks for the line's state through a raw sender pointer. UseLine can replace the
    // sender only after Run returns, so the pointer stays valid while the dialog is open.
    LineDialog dialog(
        m_window, m_options.line, m_line,
        [sender, history] { return CurrentLineState(sender, history); }, history,
        m_session == nullptr);
    // The setting is held while a station is on, as the others are.
    if (dialog.Run() && m_session == nullptr) {
        const LineSettings chosen = ChooseLine(m_options.line, KeptLineSettings());
        // Only a change of address or token file restarts the sender. Otherwise the one running is
        // kept.
        if (chosen.url != m_line.url || chosen.tokenFile != m_line.tokenFile) {
            UseLine();
        }
    }
}

// Reached from the timer, from device changes and from Start. Between sessions it does nothing.
void StationWindow::Scan() {
    if (m_session == nullptr) {
        return;
    }
    m_session->station.Scan();
    // Shown on every scan that reports one, and replaced by whatever note comes next.
    const std::string discoveryError = m_session->devices.DiscoveryError();
    if (!discoveryError.empty()) {
        ShowNote(discoveryError);
    }
    if (!m_stopping && !m_session->station.Starting()) {
        // The count was reached: the session ends with its last run, as
        // after Stop.
        m_stopping = true;
        UpdateControls();
    }
    if (m_stopping) {
        EndSessionWhenRunsEnded();
    }
}

// Ends the session only once the station's own tally shows no run in progress.
void StationWindow::EndSessionWhenRunsEnded() {
    // Taken from the station itself: no run can start meanwhile, as only
    // this thread scans.
    if (m_session == nullptr || m_session->station.Tally().inProgress > 0) {
        return;
    }
    // The runs have ended: their last calls are shown before the session
    // goes (a session's calls are dropped once it has gone). One of them may
    // end the session itself.
    m_viewThread.RunPosted();
    if (m_session == nullptr) {
        return;
    }
    // The last run is past its final call: the station's wait for the runs
    // is over at once.
    m_session.reset();
    m_stopping = false;
    UpdateControls();
}

void StationWindow::ShowCharger(std::uint64_t session, const StationCharger& charger,
                                const StationTally& tally) {
    // Calls posted by a session that has since ended, or by an earlier one, are dropped.
    if (m_session == nullptr || session != m_session->id) {
        return;
    }
    // operator[] inserts an empty entry for a new charger. The map's size then counts it, so the
    // third new charger gets number 2 and id ID_STATION_TILE_FIRST + 2.
    std::unique_ptr<StationTile>& tile = m_tiles[charger.id];
    if (tile == nullptr) {
        const int number = static_cast<int>(m_tiles.size()) - 1;
        tile = std::make_unique<StationTile>(m_tileArea, ID_STATION_TILE_FIRST + number, *m_font);
        LayoutTiles();
    }
    tile->Show(charger);
    ShowTally(tally);
    // After Stop, or once the count was reached, the call that reports the last run done also ends
    // the session.
    if (m_stopping && tally.inProgress == 0) {
        EndSessionWhenRunsEnded();
    }
}

// With 1 failed charger and 3 failed runs, the text reads "Done 4, failed 1 (3 failed runs), in
// progress 0, skipped 2". Busy elsewhere is added only when it is nonzero.
void StationWindow::ShowTally(const StationTally& tally) {
    // The failed runs are told when chargers failed more than once, or
    // failed and then completed.
    const std::string failedRuns =
        tally.failedRuns > tally.failed
            ? " (" +
                  Count(static_cast<std::uint64_t>(tally.failedRuns), "failed run", "failed runs") +
                  ")"
            : std::string();
    std::string text = "Done " + std::to_string(tally.done) + ", failed " +
                       std::to_string(tally.failed) + failedRuns + ", in progress " +
                       std::to_string(tally.inProgress) + ", skipped " +
                       std::to_string(tally.skipped);
    if (tally.busy > 0) {
        text += ", busy elsewhere " + std::to_string(tally.busy);
    }
    SetControlText(m_window, ID_STATION_TALLY_TEXT, text);
    // The note about a refused close goes once no charger is in progress; any other note stays.
    if (m_closeRefusedShown && tally.inProgress == 0) {
        m_closeRefusedShown = false;
        ShowNote({});
    }
}

// Any new note clears the flag, so a later tally cannot wipe a note that was not the refusal.
void StationWindow::ShowNote(std::string_view text) {
    m_closeRefusedShown = false;
    SetControlText(m_window, ID_STATION_NOTE_TEXT, text);
}

// Closing is allowed when no session is on or no run is in progress. Resetting the session then
// waits for the station's runs.
void StationWindow::Close() {
    if (m_session != nullptr && m_session->station.Tally().inProgress > 0) {
        // A closed window would leave the chargers under way unwatched.
        ShowNote(
            "Chargers are being upgraded: press Stop and close the window when they have ended.");
        m_closeRefusedShown = true;
        return;
    }
    m_session.reset();
    m_stopping = false;
    ::DestroyWindow(m_window);
}

// Does not return: the process ends with every run still open closed in the history as
// interrupted.
void StationWindow::EndSession() {
    // Windows ends the process once this message returns, whatever its
    // threads are doing: the runs' lines are written first. While they are,
    // the shutdown screen says why the program is still there.
    const bool upgrading = m_session != nullptr && m_session->station.Tally().inProgress > 0;
    if (upgrading) {
        ::ShutdownBlockReasonCreate(m_window, L"Recording the interrupted upgrades in the history");
    }
    // The closed runs it returns are not used here.
    CloseRunsForExit();
    if (upgrading) {
        ::ShutdownBlockReasonDestroy(m_window);
    }
    ::ExitProcess(0);
}

void StationWindow::ShowMessageBox(std::string_view text, std::string_view caption,
                                   MessageIcon icon) {
    ::MessageBoxW(m_window, Widen(text).c_str(), Widen(caption).c_str(),
                  MB_OK | MessageBoxIconFlags(icon));
}

// One export at a time. A second press while one runs does nothing, and the button is also
// disabled until EndExport.
void StationWindow::OnExportHistory() {
    if (Exporting()) {
        return;
    }
    const auto target = ChooseFile(m_window, FileChoice::Save, kExportFilter, L"csv",
                                   L"history.csv", L"Export history");
    if (!target) {
        return;
    }
    // A path ending in ".jsonl", in any case, gets JSON lines; any other path gets CSV.
    const bool jsonLines = EndsWithNoCase(*target, L".jsonl");
    // A long history is read and written on a thread of its own: the
    // window, and the station's tiles, go on meanwhile.
    EnableControl(m_window, ID_STATION_EXPORT_BUTTON, false);
    const std::filesystem::path targetPath(*target);
    ShowNote("Exporting the history to " + FileNameOf(targetPath) + "...");
    // Cleared before the thread starts. The destructor sets it to stop the thread at its next run.
    m_exportCancelled = false;
    // The paths are passed by value, so the thread holds its own copies.
    m_exportThread = std::thread(&StationWindow::ExportHistory, this, DefaultLedgerPath(),
                                 targetPath, jsonLines);
}

// On the export's thread: reaches the window only through posted work. The
// rows go into a file beside the target, which takes the target's place
// only when every row is written: a failed export leaves what was there.
void StationWindow::ExportHistory(std::filesystem::path history, std::filesystem::path target,
                                  bool jsonLines) {
    const auto post = [this](std::function<void()> work) { m_viewThread.Post(std::move(work)); };
    const std::string targetText = TextOfPath(target);
    // The rows go to the target's name plus ".part": history.csv is written as history.csv.part.
    std::filesystem::path partial = target;
    partial += L".part";
    // No sharing while it is written. CREATE_ALWAYS truncates a leftover ".part" from an earlier
    // export.
    const HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A failure to open still posts EndExport, with 0 runs, so the thread is joined and the
        // button enabled again.
        post([this, error = "cannot write " + targetText + ": " +
                            SystemErrorText(::GetLastError())] { EndExport(error, 0, {}, {}); });
        return;
    }
    DWORD writeError = 0;
    // The first error is kept and every later write is skipped. A short write counts as failed,
    // and if no error code is set, ERROR_WRITE_FAULT stands in.
    const auto write = [&](const std::string& text) {
        DWORD written = 0;
        if (writeError == 0 &&
            (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
             written != text.size())) {
            writeError = ::GetLastError() != 0 ? ::GetLastError() : ERROR_WRITE_FAULT;
        }
    };
    // CSV rows as the runs come, under one header row.
    if (!jsonLines) {
        write(LedgerCsvHeader());
    }
    std::uint64_t runs = 0;
    std::vector<std::string> warnings;
    const bool read = ForEachLedgerRun(
        history,
        [&](const LedgerEntry& entry) {
            // After an error or a cancel, the remaining runs are still read but no longer written
            // or counted.
            if (writeError != 0 || m_exportCancelled) {
                return;
            }
            write(jsonLines ? LedgerLine(entry) + "\n" : LedgerCsvRow(entry));
            // A note every 500 runs: at 500, 1000 and so on. Each checks Exporting, in case the
            // export has ended by the time it runs.
            if (++runs % kExportProgressEvery == 0) {
                post([this, runs] {
                    if (Exporting()) {
                        ShowNote("Exporting the history: " + Count(runs, "upgrade", "upgrades") +
                                 " so far...");
                    }
                });
            }
        },
        warnings);
    ::CloseHandle(file);
    std::string error;
    // A cancel comes only from the destructor, which joins this thread. Nothing is posted, because
    // the window is going.
    if (m_exportCancelled) {
        ::DeleteFileW(partial.c_str());
        return;
    }
    // An unreadable history, a write error and a failed rename each become one error, checked in
    // that order. The first warning is used as the message for an unreadable history.
    if (!read) {
        // The history could not be read at all: an empty export would hide it.
        error = warnings.empty() ? std::string("cannot read the history") : warnings.front();
        warnings.clear();
    } else if (writeError != 0) {
        error = "cannot write " + targetText + ": " + SystemErrorText(writeError);
    } else if (!::MoveFileExW(partial.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = "cannot write " + targetText + ": " + SystemErrorText(::GetLastError());
    }
    // On any error the partial file is removed and an existing target stays as it was.
    if (!error.empty()) {
        ::DeleteFileW(partial.c_str());
    }
    std::string note;
    // The warnings of a readable history are joined with "; " into a single note.
    for (const std::string& warning : warnings) {
        note += (note.empty() ? "" : "; ") + warning;
    }
    post([this, error, runs, name = FileNameOf(target), note] {
        EndExport(error, runs, name, note);
    });
}

// Runs on the window's thread from the export's last post, so the join waits at most for the
// thread's return.
void StationWindow::EndExport(const std::string& error, std::uint64_t runs,
                              const std::string& fileName, const std::string& warnings) {
    // The thread has posted its last call: it is ending by now.
    m_exportThread.join();
    EnableControl(m_window, ID_STATION_EXPORT_BUTTON, true);
    // On an error the progress note is cleared and the error shown in a message box, and no count
    // is shown.
    if (!error.empty()) {
        ShowNote({});
        ShowMessageBox(error, kCaptionError, MessageIcon::Error);
        return;
    }
    // For example: "1200 upgrades exported to history.csv", followed by any warnings after "; ".
    std::string note = Count(runs, "upgrade", "upgrades") + " exported to " + fileName;
    if (!warnings.empty()) {
        note += "; " + warnings;
    }
    ShowNote(note);
}

}  // namespace velmorin::win32
