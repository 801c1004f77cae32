// SPDX-License-Identifier: MIT
#include "gui-win32/file_chooser.h"

#include <commdlg.h>

#include <algorithm>
#include <cwchar>

namespace velmorin::win32 {

std::optional<std::wstring> ChooseFile(HWND owner, FileChoice choice, const wchar_t* filter,
                                       const wchar_t* extension, std::wstring_view suggested,
                                       const wchar_t* title) {
    // Room for the longest path the chooser can return.
    std::wstring file(32768, L'\0');
    // The suggestion is copied only when it leaves room for the terminating zero; one of 32768
    // characters or more leaves the name box empty.
    if (suggested.size() < file.size()) {
        std::copy(suggested.begin(), suggested.end(), file.begin());
    }
    OPENFILENAMEW chooser{};
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = owner;
    chooser.lpstrFilter = filter;
    chooser.lpstrFile = file.data();
    chooser.nMaxFile = static_cast<DWORD>(file.size());
    chooser.lpstrDefExt = extension;
    chooser.lpstrTitle = title;
    // Open asks that the file exist, and Save asks before overwriting one; OFN_NOCHANGEDIR leaves
    // the process's current folder as it was.
    chooser.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
                    (choice == FileChoice::Open ? OFN_FILEMUSTEXIST : OFN_OVERWRITEPROMPT);
    const BOOL chosen =
        choice == FileChoice::Open ? ::GetOpenFileNameW(&chooser) : ::GetSaveFileNameW(&chooser);
    if (!chosen) {
        return std::nullopt;
    }
    // The chooser writes a zero-terminated path into the padded buffer, so cutting at the first
    // zero returns only the path.
    file.resize(std::wcslen(file.c_str()));
    return file;
}

}  // namespace velmorin::win32
