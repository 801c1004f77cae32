// SPDX-License-Identifier: MIT
// The Line... dialog on Win32.
#include "gui-win32/line_dialog.h"

#include <commctrl.h>

#include <cwctype>
#include <utility>

#include "gui-win32/dialog_controls.h"
#include "gui-win32/file_chooser.h"
#include "gui-win32/resource_ids.h"
#include "gui-win32/wide_text.h"

namespace velmorin::win32 {
namespace {

// The state is read again this often while the dialog is open.
constexpr UINT_PTR kStateTimer = 1;
constexpr UINT kStateIntervalMs = 1000;

// Any name matches: the chooser does not limit the token file to an extension.
constexpr wchar_t kTokenFilter[] = L"All Files (*)\0*\0";

// Reads a string value of the settings key under HKEY_CURRENT_USER; it gives empty text when the
// key or value is missing, is not REG_SZ, or holds not even one character.
std::wstring RegistryText(const wchar_t* value) {
    DWORD size = 0;
    // This first call passes no buffer and only asks for the size in bytes, the terminating zero
    // included.
    if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, value, RRF_RT_REG_SZ, nullptr, nullptr,
                       &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t)) {
        return {};
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    // A value that has grown since the first call no longer fits, so this call fails and gives
    // empty text.
    if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, value, RRF_RT_REG_SZ, nullptr, text.data(),
                       &size) != ERROR_SUCCESS) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    // The written bytes include the terminating zero, so trailing zeros are cut: L"abc" read as 8
    // bytes is 4 characters, and the last of them is dropped.
    while (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return text;
}

// Strips leading and trailing spaces and tabs. Text of blanks only ends empty: find_last_not_of
// gives npos, and npos plus one wraps to 0.
std::wstring Trimmed(std::wstring text) {
    text.erase(0, text.find_first_not_of(L" \t"));
    text.erase(text.find_last_not_of(L" \t") + 1);
    return text;
}

}  // namespace

// Missing values read as empty, giving an empty URL and an empty path.
LineSettings KeptLineSettings() {
    LineSettings line;
    line.url = Narrow(RegistryText(kLineUrlValue));
    line.tokenFile = std::filesystem::path(RegistryText(kLineTokenFileValue));
    return line;
}

// Creates the key when it is absent and writes both values in turn; the first failed write ends
// the loop, so the URL may already be written when the token file fails.
std::string KeepLineSettings(const LineSettings& line) {
    HKEY key = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0,
                                       KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        const std::wstring url = Widen(line.url);
        const std::wstring tokenFile = line.tokenFile.wstring();
        for (const auto& [name, text] :
             {std::pair{kLineUrlValue, &url}, std::pair{kLineTokenFileValue, &tokenFile}}) {
            status =
                ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                                 static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
            if (status != ERROR_SUCCESS) {
                break;
            }
        }
        ::RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        return "cannot keep the line's setting under HKEY_CURRENT_USER\\" + Narrow(kSettingsKey) +
               " (error " + std::to_string(status) + ")";
    }
    return {};
}

LineDialog::LineDialog(HWND owner, LineOverrides overrides, LineSettings line,
                       std::function<LineState()> state, std::filesystem::path historyPath,
                       bool editable)
    : m_owner(owner),
      m_overrides(std::move(overrides)),
      m_line(std::move(line)),
      m_state(std::move(state)),
      m_historyPath(std::move(historyPath)),
      m_editable(editable) {}

// DialogBoxParamW returns the code given to EndDialog; only a kept setting ends with IDOK, and a
// failure to open the dialog (-1) also gives false.
bool LineDialog::Run() {
    return ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ID_LINE_DIALOG), m_owner,
                             DialogProc, reinterpret_cast<LPARAM>(this)) == IDOK;
}

// The object comes with WM_INITDIALOG and is kept in DWLP_USER; messages that arrive before it
// find no object and get FALSE, the default handling.
INT_PTR CALLBACK LineDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<LineDialog*>(lParam);
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->OnInitDialog(window);
        return TRUE;
    }
    auto* self = reinterpret_cast<LineDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
    return self != nullptr ? self->OnMessage(message, wParam, lParam) : FALSE;
}

void LineDialog::OnInitDialog(HWND window) {
    m_window = window;
    CentreOver(window, m_owner);
    // The fields show the kept setting; the one in use may differ where the
    // command line or the environment says otherwise.
    const LineSettings kept = KeptLineSettings();
    // A value that the command line or the environment gives is shown in place of the kept one,
    // and such a field is made read-only below.
    SetControlText(window, ID_LINE_URL_EDIT, m_overrides.url.value_or(kept.url));
    ::SetDlgItemTextW(window, ID_LINE_TOKEN_FILE_EDIT,
                      m_overrides.tokenFile.value_or(kept.tokenFile).wstring().c_str());
    ::SendDlgItemMessageW(window, ID_LINE_URL_EDIT, EM_SETCUEBANNER, TRUE,
                          reinterpret_cast<LPARAM>(L"no line: the history stays here"));
    // OnOk reads these read-only styles back rather than keeping flags of its own, so the two must
    // agree.
    const bool urlFixed = !m_editable || m_overrides.url.has_value();
    const bool tokenFileFixed = !m_editable || m_overrides.tokenFile.has_value();
    ::SendDlgItemMessageW(window, ID_LINE_URL_EDIT, EM_SETREADONLY, urlFixed, 0);
    ::SendDlgItemMessageW(window, ID_LINE_TOKEN_FILE_EDIT, EM_SETREADONLY, tokenFileFixed, 0);
    EnableControl(window, ID_LINE_BROWSE_BUTTON, !tokenFileFixed);
    if (m_overrides.Any()) {
        SetControlText(window, ID_LINE_NOTE_TEXT,
                       "The command line or the environment (VELMORIN_LINE, "
                       "VELMORIN_LINE_TOKEN_FILE) sets the line of this window.");
    } else if (!m_editable) {
        SetControlText(window, ID_LINE_NOTE_TEXT,
                       "The line can be changed when the station is stopped.");
    }
    // The state is shown at once, then every second until WM_DESTROY kills the timer.
    ShowState();
    ::SetTimer(window, kStateTimer, kStateIntervalMs, nullptr);
}

INT_PTR LineDialog::OnMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK:
            OnOk();
            return TRUE;
        case IDCANCEL:
            ::EndDialog(m_window, IDCANCEL);
            return TRUE;
        case ID_LINE_BROWSE_BUTTON:
            if (HIWORD(wParam) == BN_CLICKED) {
                OnBrowse();
            }
            return TRUE;
        default:
            break;
        }
        break;
    case WM_TIMER:
        if (wParam == kStateTimer) {
            ShowState();
            return TRUE;
        }
        break;
    case WM_DESTROY:
        ::KillTimer(m_window, kStateTimer);
        break;
    default:
        break;
    }
    return FALSE;
}

// On a bad address or a failed write, it shows why and leaves the dialog open for another try.
void LineDialog::OnOk() {
    const auto readOnly = [this](int id) {
        return (::GetWindowLongPtrW(::GetDlgItem(m_window, id), GWL_STYLE) & ES_READONLY) != 0;
    };
    const bool urlFixed = readOnly(ID_LINE_URL_EDIT);
    const bool tokenFileFixed = readOnly(ID_LINE_TOKEN_FILE_EDIT);
    // With both fields fixed, nothing can be kept, so the dialog closes as cancelled and Run
    // returns false.
    if (urlFixed && tokenFileFixed) {
        ::EndDialog(m_window, IDCANCEL);  // nothing of it is kept here
        return;
    }
    const std::string url = Narrow(Trimmed(WindowText(::GetDlgItem(m_window, ID_LINE_URL_EDIT))));
    // Only an editable URL is checked; a fixed one is replaced by the kept URL below.
    if (const std::string problem = LineAddressProblem(url); !problem.empty() && !urlFixed) {
        std::wstring text = Widen(problem);
        // The problem is not empty here, so its first character exists.
        text[0] = static_cast<wchar_t>(std::towupper(text[0]));  // a sentence of its own
        ::MessageBoxW(m_window, text.c_str(), L"Line", MB_OK | MB_ICONERROR);
        return;
    }
    // What the command line sets is not kept: the kept field stays.
    const LineSettings kept = KeptLineSettings();
    LineSettings line;
    // A fixed field keeps what the registry already holds, so an override is never written there.
    line.url = urlFixed ? kept.url : url;
    line.tokenFile =
        tokenFileFixed ? kept.tokenFile
                       : std::filesystem::path(
                             Trimmed(WindowText(::GetDlgItem(m_window, ID_LINE_TOKEN_FILE_EDIT))));
    if (const std::string error = KeepLineSettings(line); !error.empty()) {
        ::MessageBoxW(m_window, Widen(error).c_str(), L"Line", MB_OK | MB_ICONERROR);
        return;
    }
    ::EndDialog(m_window, IDOK);
}

void LineDialog::OnBrowse() {
    const auto chosen =
        ChooseFile(m_window, FileChoice::Open, kTokenFilter, nullptr, {}, L"Token file");
    if (chosen) {
        ::SetDlgItemTextW(m_window, ID_LINE_TOKEN_FILE_EDIT, chosen->c_str());
    }
}

// Reads the line in use (m_line), not the fields being edited; without a line, fixed texts are
// shown and the state callback is not called.
void LineDialog::ShowState() {
    if (!m_line.Enabled()) {
        SetControlText(m_window, ID_LINE_WAITING_TEXT, "No line is set: the history stays here");
        SetControlText(m_window, ID_LINE_LAST_PUSH_TEXT, "none");
        SetControlText(m_window, ID_LINE_REFUSED_TEXT, "");
        return;
    }
    // The callback is asked on each tick, so the texts follow the sender's latest state.
    const LineStateTexts texts = DescribeLineState(m_state(), m_line.url, m_historyPath);
    SetControlText(m_window, ID_LINE_WAITING_TEXT, texts.waiting);
    SetControlText(m_window, ID_LINE_LAST_PUSH_TEXT, texts.lastPush);
    SetControlText(m_window, ID_LINE_REFUSED_TEXT, texts.refused);
}

}  // namespace velmorin::win32
