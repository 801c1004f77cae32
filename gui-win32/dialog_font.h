// SPDX-License-Identifier: MIT
// The font of windows built in code, at a monitor's DPI, and the dialog
// units it gives: positions and sizes stated in dialog units scale with the
// font and the DPI as a dialog template's do.
#pragma once

#include <windows.h>

namespace velmorin::win32 {

class DialogFont {
public:
    // The system's message font at `dpi`, and a bold one of the same size.
    explicit DialogFont(UINT dpi);
    ~DialogFont();
    DialogFont(const DialogFont&) = delete;
    DialogFont& operator=(const DialogFont&) = delete;

    HFONT Font() const { return m_font; }
    HFONT Bold() const { return m_bold; }
    // Pixels for horizontal and vertical dialog units (a quarter of the
    // font's average character width, an eighth of its height).
    int X(int units) const { return ::MulDiv(units, m_baseX, 4); }
    int Y(int units) const { return ::MulDiv(units, m_baseY, 8); }

private:
    HFONT m_font = nullptr;
    HFONT m_bold = nullptr;
    int m_baseX = 6;
    int m_baseY = 13;
};

// Sets `font` on every child window of `parent`, and on theirs.
void SetFontOnChildren(HWND parent, HFONT font);

}  // namespace velmorin::win32
