// SPDX-License-Identifier: MIT
// The station window's Line... dialog on Win32: the production line's
// address and the file holding this station's token, kept for the user
// under HKEY_CURRENT_USER\Software\Varno\velmorin, and the line's state as
// the sender left it (lines waiting, the last push and its answer),
// refreshed while the dialog is open. A setting that the command line or
// the environment gives is shown as such, not edited.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "session/line_sender.h"
#include "session/window_line.h"

namespace velmorin::win32 {

// The key under HKEY_CURRENT_USER, and its values.
inline constexpr wchar_t kSettingsKey[] = L"Software\\Varno\\velmorin";
inline constexpr wchar_t kLineUrlValue[] = L"LineUrl";
inline constexpr wchar_t kLineTokenFileValue[] = L"LineTokenFile";

// The setting kept for the user; empty when none is.
LineSettings KeptLineSettings();
// Keeps it; empty on success, else why not.
std::string KeepLineSettings(const LineSettings& line);

class LineDialog {
public:
    // `overrides`: what the command line and the environment set; `line`:
    // the line in use; `state` gives its state as the sender has it;
    // `historyPath`: the history whose waiting lines are counted.
    // `editable`: false while a station is on (the setting is held).
    LineDialog(HWND owner, LineOverrides overrides, LineSettings line,
               std::function<LineState()> state, std::filesystem::path historyPath, bool editable);
    LineDialog(const LineDialog&) = delete;
    LineDialog& operator=(const LineDialog&) = delete;

    // Runs the dialog modally; true when OK kept the setting.
    bool Run();

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND window);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnOk();
    void OnBrowse();
    void ShowState();

    HWND m_owner;
    HWND m_window = nullptr;
    LineOverrides m_overrides;
    LineSettings m_line;
    std::function<LineState()> m_state;
    std::filesystem::path m_historyPath;
    bool m_editable;
};

}  // namespace velmorin::win32
