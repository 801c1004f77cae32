// SPDX-License-Identifier: MIT
// The font of windows built in code, and its dialog units.
#include "gui-win32/dialog_font.h"

namespace velmorin::win32 {

DialogFont::DialogFont(UINT dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi)) {
        // Systems without the call per DPI: the primary monitor's metrics,
        // scaled from the system's DPI.
        ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
        const HDC screen = ::GetDC(nullptr);
        const int systemDpi = ::GetDeviceCaps(screen, LOGPIXELSY);
        ::ReleaseDC(nullptr, screen);
        metrics.lfMessageFont.lfHeight =
            ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), systemDpi);
    }
    m_font = ::CreateFontIndirectW(&metrics.lfMessageFont);
    LOGFONTW bold = metrics.lfMessageFont;
    bold.lfWeight = FW_BOLD;
    m_bold = ::CreateFontIndirectW(&bold);

    // The base units as the dialog manager measures them: the average width
    // of the 52 letters, and the font's height.
    const HDC screen = ::GetDC(nullptr);
    const HGDIOBJ previous = ::SelectObject(screen, m_font);
    TEXTMETRICW text{};
    SIZE letters{};
    constexpr wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (::GetTextMetricsW(screen, &text) &&
        ::GetTextExtentPoint32W(screen, kLetters, 52, &letters) && letters.cx > 0) {
        m_baseX = (letters.cx / 26 + 1) / 2;
        m_baseY = text.tmHeight;
    }
    ::SelectObject(screen, previous);
    ::ReleaseDC(nullptr, screen);
}

DialogFont::~DialogFont() {
    ::DeleteObject(m_font);
    ::DeleteObject(m_bold);
}

namespace {

BOOL CALLBACK SetChildFont(HWND child, LPARAM font) {
    ::SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    return TRUE;
}

}  // namespace

void SetFontOnChildren(HWND parent, HFONT font) {
    // EnumChildWindows reaches the children's children too.
    ::EnumChildWindows(parent, SetChildFont, reinterpret_cast<LPARAM>(font));
}

}  // namespace velmorin::win32
