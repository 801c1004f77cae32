// SPDX-License-Identifier: MIT
// A report-style list view whose columns fit their texts at the window's DPI
// and whose last column always fills the width that the other columns leave
// free: every column at least as wide as its heading and its cells in the
// list's font (and as its minimum, given in pixels at 96 DPI and scaled),
// refitted after the control is resized (once the resize has been handled),
// after a column divider is released and when FitColumns is called again
// (new rows, a new DPI).
#pragma once

#include <windows.h>

#include <vector>

namespace velmorin::win32 {

class AutoSizingList {
public:
    // Sent to the list itself: fit the last column now.
    static constexpr UINT kFitLastColumn = WM_APP + 1;

    AutoSizingList() = default;
    ~AutoSizingList();
    AutoSizingList(const AutoSizingList&) = delete;
    AutoSizingList& operator=(const AutoSizingList&) = delete;

    // Takes over the list view `list`, whose columns are at least
    // `minimumWidths` wide (pixels at 96 DPI, one per column).
    void Attach(HWND list, std::vector<int> minimumWidths = {});
    HWND Handle() const { return m_list; }
    // Sizes every column to its texts and its minimum at the list's DPI,
    // then fits the last column.
    void FitColumns();
    void FitLastColumn();

    // The room a cell or a heading takes beside its text, in pixels at `dpi`.
    static int TextMargin(UINT dpi);

private:
    static LRESULT CALLBACK SubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         UINT_PTR id, DWORD_PTR self);
    // The width column `column` needs for its heading and its cells.
    int TextWidth(int column, UINT dpi) const;
    int MinimumWidth(int column, UINT dpi) const;

    HWND m_list = nullptr;
    std::vector<int> m_minimumWidths;
};

}  // namespace velmorin::win32
