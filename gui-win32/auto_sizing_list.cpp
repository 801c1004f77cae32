// SPDX-License-Identifier: MIT
// The auto-sizing list.
#include "gui-win32/auto_sizing_list.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

namespace velmorin::win32 {
namespace {

constexpr UINT_PTR kSubclassId = 1;
// Cells of the catalogue are short; longer texts are measured to this length.
constexpr int kLongestText = 512;

}  // namespace

AutoSizingList::~AutoSizingList() {
    if (m_list != nullptr) {
        ::RemoveWindowSubclass(m_list, SubclassProc, kSubclassId);
    }
}

void AutoSizingList::Attach(HWND list, std::vector<int> minimumWidths) {
    m_list = list;
    m_minimumWidths = std::move(minimumWidths);
    ::SetWindowSubclass(list, SubclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
}

int AutoSizingList::TextMargin(UINT dpi) {
    // The list view's padding on both sides of a cell's text, and the
    // header's around a heading, at 96 DPI: 16 pixels.
    return ::MulDiv(16, static_cast<int>(dpi), 96);
}

int AutoSizingList::TextWidth(int column, UINT dpi) const {
    wchar_t text[kLongestText] = L"";
    LVCOLUMNW heading{};
    heading.mask = LVCF_TEXT;
    heading.pszText = text;
    heading.cchTextMax = kLongestText;
    int width = 0;
    if (ListView_GetColumn(m_list, column, &heading)) {
        width = ListView_GetStringWidth(m_list, text);
    }
    const int rows = ListView_GetItemCount(m_list);
    for (int row = 0; row < rows; ++row) {
        text[0] = L'\0';
        ListView_GetItemText(m_list, row, column, text, kLongestText);
        width = std::max(width, ListView_GetStringWidth(m_list, text));
    }
    return width + TextMargin(dpi);
}

int AutoSizingList::MinimumWidth(int column, UINT dpi) const {
    const auto index = static_cast<std::size_t>(column);
    return index < m_minimumWidths.size()
               ? ::MulDiv(m_minimumWidths[index], static_cast<int>(dpi), 96)
               : 0;
}

void AutoSizingList::FitColumns() {
    const HWND header = ListView_GetHeader(m_list);
    const int columns = header != nullptr ? Header_GetItemCount(header) : 0;
    // The list's font is the window's at its DPI; the minimums scale with it.
    const UINT dpi = ::GetDpiForWindow(m_list);
    for (int column = 0; column + 1 < columns; ++column) {
        ListView_SetColumnWidth(m_list, column,
                                std::max(MinimumWidth(column, dpi), TextWidth(column, dpi)));
    }
    FitLastColumn();
}

void AutoSizingList::FitLastColumn() {
    const HWND header = ListView_GetHeader(m_list);
    const int columns = header != nullptr ? Header_GetItemCount(header) : 0;
    if (columns == 0) {
        return;
    }
    const int last = columns - 1;
    RECT client{};
    ::GetClientRect(m_list, &client);
    int free = client.right - client.left;
    for (int column = 0; column < last; ++column) {
        free -= ListView_GetColumnWidth(m_list, column);
    }
    // The rest of the width, but never less than the column's texts need:
    // then the list scrolls sideways rather than cut them.
    const UINT dpi = ::GetDpiForWindow(m_list);
    const int width = std::max(free, TextWidth(last, dpi));
    if (ListView_GetColumnWidth(m_list, last) != width) {
        ListView_SetColumnWidth(m_list, last, width);
    }
}

LRESULT CALLBACK AutoSizingList::SubclassProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam, UINT_PTR, DWORD_PTR self) {
    auto& list = *reinterpret_cast<AutoSizingList*>(self);
    switch (message) {
    case WM_SIZE: {
        const LRESULT result = ::DefSubclassProc(window, message, wParam, lParam);
        // Fitted after the list view has laid itself out for the new size.
        ::PostMessageW(window, kFitLastColumn, 0, 0);
        return result;
    }
    case kFitLastColumn:
        list.FitLastColumn();
        return 1;
    case WM_NOTIFY: {
        const auto& notice = *reinterpret_cast<const NMHDR*>(lParam);
        if (notice.hwndFrom == ListView_GetHeader(window) &&
            (notice.code == HDN_ENDTRACKW || notice.code == HDN_ENDTRACKA)) {
            ::DefSubclassProc(window, message, wParam, lParam);
            // The header applies the released width after this notice: the
            // fit waits for it.
            ::PostMessageW(window, kFitLastColumn, 0, 0);
            return 1;
        }
        break;
    }
    case WM_NCDESTROY:
        ::RemoveWindowSubclass(window, SubclassProc, kSubclassId);
        list.m_list = nullptr;
        break;
    default:
        break;
    }
    return ::DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace velmorin::win32
