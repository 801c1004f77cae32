// SPDX-License-Identifier: MIT
// Dialog control helpers.
#include "gui-win32/dialog_controls.h"

#include <algorithm>

#include "gui-win32/wide_text.h"

namespace velmorin::win32 {

void EnableControl(HWND dialog, int id, bool enabled) {
    const HWND control = ::GetDlgItem(dialog, id);
    // Focus is moved on only when disabling, and before EnableWindow, while the control still
    // holds it; WM_NEXTDLGCTL with wParam 0 and lParam FALSE asks the dialog for the next control
    // in tab order.
    if (!enabled && control != nullptr && ::GetFocus() == control) {
        ::SendMessageW(dialog, WM_NEXTDLGCTL, 0, FALSE);
    }
    ::EnableWindow(control, enabled ? TRUE : FALSE);
}

void ShowControl(HWND dialog, int id, bool visible) {
    ::ShowWindow(::GetDlgItem(dialog, id), visible ? SW_SHOWNA : SW_HIDE);
}

void SetControlText(HWND dialog, int id, std::string_view utf8) {
    ::SetDlgItemTextW(dialog, id, Widen(utf8).c_str());
}

UINT MessageBoxIconFlags(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Error:
        return MB_ICONERROR;
    case MessageIcon::Exclamation:
        return MB_ICONEXCLAMATION;
    case MessageIcon::None:
        break;
    }
    // MessageIcon::None, and any value outside the listed ones, give 0: no icon flag.
    return 0;
}

void CentreOver(HWND window, HWND owner) {
    RECT frame{};
    ::GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(
        ::MonitorFromWindow(owner != nullptr ? owner : window, MONITOR_DEFAULTTONEAREST), &monitor);
    // Without an owner the window is centred over the work area of its own nearest monitor.
    RECT around = monitor.rcWork;
    if (owner != nullptr) {
        ::GetWindowRect(owner, &around);
    }
    const LONG width = frame.right - frame.left;
    const LONG height = frame.bottom - frame.top;
    const RECT& work = monitor.rcWork;
    // Example: a 400-pixel window over an owner spanning 1700 to 2100 on a 0 to 1920 work area
    // gives (1700+2100-400)/2 = 1700, clamped to 1520. The std::max keeps clamp's bounds ordered
    // when the window is wider than the work area, pinning it to work.left.
    const LONG left = std::clamp((around.left + around.right - width) / 2, work.left,
                                 std::max(work.left, work.right - width));
    const LONG top = std::clamp((around.top + around.bottom - height) / 2, work.top,
                                std::max(work.top, work.bottom - height));
    ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace velmorin::win32
