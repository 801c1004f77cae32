// SPDX-License-Identifier: MIT
// A charger's tile at the Windows station window.
#include "gui-win32/station_tile.h"

#include <commctrl.h>

#include "gui-win32/dialog_controls.h"
#include "gui-win32/resource_ids.h"
#include "gui-win32/wide_text.h"

namespace velmorin::win32 {
namespace {

constexpr wchar_t kTileClass[] = L"velmorin-station-tile";

// `base` moved a little towards `tint`: enough to tell the states apart at
// a glance, little enough to keep the texts readable.
COLORREF Blend(COLORREF base, COLORREF tint, double share) {
    const auto mix = [share](int from, int to) {
        return static_cast<BYTE>(from + (to - from) * share);
    };
    return RGB(mix(GetRValue(base), GetRValue(tint)), mix(GetGValue(base), GetGValue(tint)),
               mix(GetBValue(base), GetBValue(tint)));
}

void RegisterTileClass(WNDPROC procedure) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kTileClass;
    // Registered once per process; a second registration fails harmlessly.
    ::RegisterClassW(&windowClass);
}

HWND MakeControl(HWND parent, const wchar_t* className, DWORD style, int id) {
    return ::CreateWindowExW(0, className, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             ::GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

StationTile::StationTile(HWND parent, int id, const DialogFont& font) {
    RegisterTileClass(WindowProc);
    m_window = ::CreateWindowExW(WS_EX_STATICEDGE | WS_EX_CONTROLPARENT, kTileClass, L"",
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, 0, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 ::GetModuleHandleW(nullptr), nullptr);
    // Until here the tile paints as any window: it has no child to show yet.
    ::SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Names, serial numbers and messages come from devices and files: shown
    // as they stand, an ampersand as an ampersand.
    constexpr DWORD kText = SS_LEFT | SS_NOPREFIX;
    MakeControl(m_window, L"STATIC", kText | SS_ENDELLIPSIS, ID_TILE_LABEL_TEXT);
    MakeControl(m_window, L"STATIC", kText | SS_ENDELLIPSIS, ID_TILE_SERIAL_TEXT);
    MakeControl(m_window, PROGRESS_CLASSW, PBS_SMOOTH, ID_TILE_PROGRESS);
    MakeControl(m_window, L"STATIC", kText | SS_ENDELLIPSIS, ID_TILE_STATE_TEXT);
    MakeControl(m_window, L"STATIC", kText | SS_EDITCONTROL, ID_TILE_DETAIL_TEXT);
    ::SendDlgItemMessageW(m_window, ID_TILE_PROGRESS, PBM_SETRANGE32, 0, 1);
    Tint(m_state);
    Place(0, 0, font);
}

StationTile::~StationTile() {
    ::DestroyWindow(m_window);
    if (m_brush != nullptr) {
        ::DeleteObject(m_brush);
    }
}

void StationTile::Place(int x, int y, const DialogFont& font) {
    ::SetWindowPos(m_window, nullptr, x, y, font.X(kWidth), font.Y(kHeight),
                   SWP_NOZORDER | SWP_NOACTIVATE);
    RECT client{};
    ::GetClientRect(m_window, &client);
    const int margin = font.X(4);
    const int width = client.right - 2 * margin;
    // Rows from the top: label, serial number, progress, state, and two
    // lines of step or message.
    const struct {
        int id;
        int top;
        int height;
    } rows[] = {{ID_TILE_LABEL_TEXT, 4, 9},
                {ID_TILE_SERIAL_TEXT, 15, 9},
                {ID_TILE_PROGRESS, 27, 10},
                {ID_TILE_STATE_TEXT, 41, 9},
                {ID_TILE_DETAIL_TEXT, 52, 22}};
    for (const auto& row : rows) {
        ::SetWindowPos(::GetDlgItem(m_window, row.id), nullptr, margin, font.Y(row.top), width,
                       font.Y(row.height), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetFontOnChildren(m_window, font.Font());
    ::SendDlgItemMessageW(m_window, ID_TILE_LABEL_TEXT, WM_SETFONT,
                          reinterpret_cast<WPARAM>(font.Bold()), TRUE);
}

void StationTile::Show(const StationCharger& charger) {
    SetControlText(m_window, ID_TILE_LABEL_TEXT, charger.label);
    // A charger without a serial number cannot be told from the next one put
    // in its place: the tile says so.
    SetControlText(m_window, ID_TILE_SERIAL_TEXT,
                   charger.device.serialText.empty() ? std::string("no serial number")
                                                     : "S/N:" + charger.device.serialText);
    const HWND progress = ::GetDlgItem(m_window, ID_TILE_PROGRESS);
    if (charger.maximum > 0) {
        ::SendMessageW(progress, PBM_SETRANGE32, 0, charger.maximum);
        ::SendMessageW(progress, PBM_SETPOS, static_cast<WPARAM>(charger.position), 0);
    } else {
        ::SendMessageW(progress, PBM_SETRANGE32, 0, 1);
        ::SendMessageW(progress, PBM_SETPOS, charger.state == StationState::Done ? 1 : 0, 0);
    }
    std::string state(StationStateName(charger.state));
    if (!charger.present) {
        state += " (away)";
    }
    SetControlText(m_window, ID_TILE_STATE_TEXT, state);
    // While a run is on, its step; afterwards how it ended, or why the
    // charger is not started (another model, done before, busy elsewhere).
    SetControlText(m_window, ID_TILE_DETAIL_TEXT,
                   charger.state == StationState::Upgrading ? charger.step : charger.message);
    if (charger.state != m_state) {
        m_state = charger.state;
        Tint(m_state);
    }
}

void StationTile::Tint(StationState state) {
    const COLORREF base = ::GetSysColor(COLOR_BTNFACE);
    COLORREF tinted = base;
    switch (state) {
    case StationState::Waiting:
        break;
    case StationState::Upgrading:
        tinted = Blend(base, RGB(0x3B, 0x82, 0xF6), 0.15);
        break;
    case StationState::Done:
        tinted = Blend(base, RGB(0x22, 0xC5, 0x5E), 0.22);
        break;
    case StationState::Failed:
        tinted = Blend(base, RGB(0xEF, 0x44, 0x44), 0.22);
        break;
    case StationState::Skipped:
        tinted = Blend(base, RGB(0x80, 0x80, 0x80), 0.15);
        break;
    case StationState::BusyElsewhere:
        tinted = Blend(base, RGB(0xF5, 0x9E, 0x0B), 0.18);
        break;
    }
    if (m_brush != nullptr) {
        ::DeleteObject(m_brush);
    }
    m_colour = tinted;
    m_brush = ::CreateSolidBrush(tinted);
    ::InvalidateRect(m_window, nullptr, TRUE);
    ::RedrawWindow(m_window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

LRESULT CALLBACK StationTile::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<StationTile*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
        switch (message) {
        case WM_ERASEBKGND: {
            RECT client{};
            ::GetClientRect(window, &client);
            ::FillRect(reinterpret_cast<HDC>(wParam), &client, self->m_brush);
            return 1;
        }
        case WM_CTLCOLORSTATIC: {
            const auto context = reinterpret_cast<HDC>(wParam);
            ::SetBkColor(context, self->m_colour);
            ::SetTextColor(context, ::GetSysColor(COLOR_BTNTEXT));
            return reinterpret_cast<LRESULT>(self->m_brush);
        }
        default:
            break;
        }
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace velmorin::win32
