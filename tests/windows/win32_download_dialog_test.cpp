// SPDX-License-Identifier: MIT
// The Windows download dialog driven through its control IDs against the
// test HTTP server on 127.0.0.1: the catalogue's rows fill the list with the
// first selected, the chosen row downloads to the path in the Save As field
// (WinHTTP), the checked file goes to the main window and the dialog closes;
// a row whose file is refused leaves the target as it was and says why in a
// message box, and the dialog stays open. The first row's target is proposed
// in the user's Downloads folder. At 100 % and 150 % (LogPixels 96 and 144,
// each in a run of its own) no column cuts its heading or a cell and the
// picture grows to its control; each run leaves a screenshot,
// download-dialog-100.bmp and download-dialog-150.bmp, in
// $VELMORIN_SCREENSHOT_DIR or the working folder.
#include <windows.h>
// The headers below need the types of <windows.h>.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "gui-win32/download_dialog.h"
#include "gui-win32/resource_ids.h"
#include "gui-win32/wide_text.h"
#include "image/update_sealer.h"
#include "support/http_server.h"
#include "support/test_files.h"

namespace velmorin::win32 {
namespace {

// The steps run from a thread timer, which the dialog's own modal loop
// serves; each returns true when it is done with.
std::vector<std::function<bool()>> steps;
std::size_t nextStep = 0;

void CALLBACK RunNextStep(HWND, UINT, UINT_PTR timer, DWORD) {
    ::KillTimer(nullptr, timer);
    if (nextStep < steps.size() && steps[nextStep]()) {
        ++nextStep;
    }
    if (nextStep < steps.size()) {
        ::SetTimer(nullptr, 0, 20, RunNextStep);
    }
}

// The thread's visible window, other than `other`, that has a control of
// this ID.
HWND FindOwnWindow(int controlId, HWND other = nullptr) {
    struct Search {
        int id;
        HWND other;
        HWND found;
    } search{controlId, other, nullptr};
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM data) -> BOOL {
            auto& wanted = *reinterpret_cast<Search*>(data);
            if (window != wanted.other && ::IsWindowVisible(window) &&
                ::GetDlgItem(window, wanted.id) != nullptr) {
                wanted.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The text of a message box's static control (0xFFFF on Windows; any static
// with text will do).
std::wstring MessageBoxText(HWND box) {
    std::wstring text;
    ::EnumChildWindows(
        box,
        [](HWND child, LPARAM data) -> BOOL {
            wchar_t className[16] = {};
            ::GetClassNameW(child, className, 16);
            if (std::wstring(className) == L"Static" && ::GetWindowTextLengthW(child) > 0) {
                *reinterpret_cast<std::wstring*>(data) += WindowText(child);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

std::wstring RowText(HWND list, int row, int column) {
    wchar_t text[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 256;
    ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                   reinterpret_cast<LPARAM>(&item));
    return text;
}

std::wstring DownloadsFolder() {
    PWSTR folder = nullptr;
    std::wstring text;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder))) {
        text = folder;
    }
    ::CoTaskMemFree(folder);
    return text;
}

// The client area of `window` as a 24-bit BMP file; false when it could not
// be copied or written.
bool SaveScreenshot(HWND window, const std::filesystem::path& file) {
    ::RedrawWindow(window, nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    RECT client{};
    ::GetClientRect(window, &client);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = client.right;
    format.bmiHeader.biHeight = client.bottom;  // bottom row first, as BMP files keep it
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 24;
    format.bmiHeader.biCompression = BI_RGB;
    const HDC source = ::GetDC(window);
    const HDC copy = ::CreateCompatibleDC(source);
    void* pixels = nullptr;
    const HBITMAP bitmap = ::CreateDIBSection(copy, &format, DIB_RGB_COLORS, &pixels, nullptr, 0);
    const HGDIOBJ previous = ::SelectObject(copy, bitmap);
    const bool copied =
        ::BitBlt(copy, 0, 0, client.right, client.bottom, source, 0, 0, SRCCOPY) != FALSE;
    ::GdiFlush();
    const DWORD stride = static_cast<DWORD>((client.right * 3 + 3) & ~3);
    const DWORD imageSize = stride * static_cast<DWORD>(client.bottom);
    BITMAPFILEHEADER header{};
    header.bfType = 0x4D42;  // "BM"
    header.bfOffBits = sizeof header + sizeof format.bmiHeader;
    header.bfSize = header.bfOffBits + imageSize;
    format.bmiHeader.biSizeImage = imageSize;
    bool written = false;
    if (copied && pixels != nullptr) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(&header), sizeof header);
        out.write(reinterpret_cast<const char*>(&format.bmiHeader), sizeof format.bmiHeader);
        out.write(static_cast<const char*>(pixels), static_cast<std::streamsize>(imageSize));
        written = static_cast<bool>(out);
    }
    ::SelectObject(copy, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(copy);
    ::ReleaseDC(window, source);
    return written;
}

void Click(HWND dialog, int id) {
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

TEST(Win32DownloadDialog, DownloadsTheChosenRowAndRefusesABadFile) {
    testing::HttpServer server;
    testing::TempDirectory directory;
    UpdateHeader fields;
    fields.version = "V3.01";
    const std::vector<std::uint8_t> sealed =
        SealUpdateFile(fields, std::vector<std::uint8_t>(96, 0x5A), SealedForm::WholeFile);
    const std::string good(sealed.begin(), sealed.end());
    server.Serve("/good.bin", good);
    server.Serve("/bad.bin", "no update file, only text");
    CatalogueContents contents;
    contents.entries = {
        {"1010B", "good", "V3.01", "2026-12-01", "http://" + server.Host() + "/good.bin", ""},
        {"1010B", "bad", "V3.02", "2026-12-02", "http://" + server.Host() + "/bad.bin", ""},
    };
    const auto target = directory.Path() / "saved.bin";
    testing::WriteBytes(target, {'o', 'l', 'd'});

    std::vector<std::string> delivered;
    std::wstring firstRowFile;
    int rows = 0;
    int selectedAtStart = -2;
    std::wstring proposedAtStart;
    std::wstring refusal;
    bool stayedOpen = false;
    HWND dialog = nullptr;
    const auto selectRow = [&](int row) {
        const HWND list = ::GetDlgItem(dialog, ID_UPDATE_LIST);
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row),
                       reinterpret_cast<LPARAM>(&item));
    };
    steps = {
        [&] {
            dialog = FindOwnWindow(ID_UPDATE_LIST);
            if (dialog == nullptr) {
                return false;  // not shown yet
            }
            const HWND list = ::GetDlgItem(dialog, ID_UPDATE_LIST);
            rows = static_cast<int>(::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
            selectedAtStart = static_cast<int>(
                ::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
            proposedAtStart = WindowText(::GetDlgItem(dialog, ID_SAVE_AS_EDIT));
            for (int column = 0; column < 4; ++column) {
                if (RowText(list, 0, column) == L"good") {
                    firstRowFile = L"good";
                }
            }
            // The refused file first: the message box comes up from the
            // click, inside it, so the next step closes it.
            selectRow(1);
            ::SetDlgItemTextW(dialog, ID_SAVE_AS_EDIT, target.c_str());
            ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                           reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
            return true;
        },
        [&] {
            const HWND box = FindOwnWindow(IDOK, dialog);
            if (box == nullptr) {
                return false;
            }
            refusal = MessageBoxText(box);
            Click(box, IDOK);
            return true;
        },
        [&] {
            stayedOpen = ::IsWindow(dialog) && ::IsWindowEnabled(::GetDlgItem(dialog, IDOK));
            if (!stayedOpen) {
                return true;
            }
            // Choosing a row proposes its file name; the operator's path
            // goes back in.
            selectRow(0);
            ::SetDlgItemTextW(dialog, ID_SAVE_AS_EDIT, target.c_str());
            Click(dialog, IDOK);  // returns once the download is done
            return true;
        },
    };
    nextStep = 0;
    ::SetTimer(nullptr, 0, 20, RunNextStep);
    DownloadDialog downloads(nullptr, contents,
                             [&](const std::string& path) { delivered.push_back(path); });
    downloads.Run();

    EXPECT_EQ(nextStep, steps.size()) << "the dialog closed before every step had run";
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(selectedAtStart, 0);
    // A full path in the Downloads folder, whatever the working folder.
    EXPECT_EQ(Narrow(proposedAtStart), Narrow(DownloadsFolder() + L"\\good.bin"));
    EXPECT_EQ(firstRowFile, L"good");
    EXPECT_NE(refusal.find(L"saved.bin"), std::wstring::npos) << Narrow(refusal);
    EXPECT_TRUE(stayedOpen) << "the dialog closed after a refused download";
    // The refused bytes went to the main window from beside the target, the
    // good file from the target itself, which now holds it.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_NE(delivered[0].find("saved.bin.rejected"), std::string::npos) << delivered[0];
    EXPECT_EQ(delivered[1], Narrow(target.wstring()));
    EXPECT_EQ(testing::ReadBytes(target), sealed);
}

// Every column at least as wide as its heading and each of its cells in the
// list's font plus a margin, and the picture as large as its control allows,
// at the DPI this process runs at, and again after WM_DPICHANGED has given
// the dialog a new frame.
TEST(Win32DownloadDialog, ColumnsAndPictureFitAtTheWindowsDpi) {
    CatalogueContents contents;
    contents.entries = {
        {"1010B-Balancer", "Kestrion_1010B_balancer_update", "V2.0345", "2026-12-01",
         "http://updates.example/files/Kestrion_1010B_balancer_update.bin",
         "Balancer firmware for every slot"},
        {"1010B", "short", "V2.01", "2026-12-02", "http://updates.example/s.bin", "Updated"},
    };
    UINT dpi = 0;
    std::vector<std::string> cut;
    std::vector<std::string> pictureProblems;
    bool pictured = false;
    RECT suggested{};
    RECT afterChange{};
    HWND dialog = nullptr;
    // Notes every column that cuts a text and a picture that does not fit
    // its control, `when` saying at which point.
    const auto checkFit = [&](const std::string& when) {
        const HWND list = ::GetDlgItem(dialog, ID_UPDATE_LIST);
        const int margin = ::MulDiv(12, static_cast<int>(dpi), 96);
        const int rowCount = ListView_GetItemCount(list);
        for (int column = 0; column < 6; ++column) {
            wchar_t heading[64] = L"";
            LVCOLUMNW description{};
            description.mask = LVCF_TEXT;
            description.pszText = heading;
            description.cchTextMax = 64;
            ListView_GetColumn(list, column, &description);
            std::vector<std::wstring> texts = {heading};
            for (int row = 0; row < rowCount; ++row) {
                texts.push_back(RowText(list, row, column));
            }
            const int width = ListView_GetColumnWidth(list, column);
            for (const std::wstring& text : texts) {
                const int needed = ListView_GetStringWidth(list, text.c_str()) + margin;
                if (width < needed) {
                    cut.push_back(when + ": column " + std::to_string(column) + " (" +
                                  std::to_string(width) + " px) cuts \"" + Narrow(text) + "\" (" +
                                  std::to_string(needed) + " px)");
                }
            }
        }
        const HWND control = ::GetDlgItem(dialog, ID_DOWNLOAD_PICTURE_CONTROL);
        const auto picture =
            reinterpret_cast<HICON>(::SendMessageW(control, STM_GETIMAGE, IMAGE_ICON, 0));
        RECT client{};
        ::GetClientRect(control, &client);
        ICONINFO parts{};
        BITMAP bitmap{};
        if (picture == nullptr || !::GetIconInfo(picture, &parts) ||
            ::GetObjectW(parts.hbmColor, sizeof bitmap, &bitmap) != sizeof bitmap) {
            pictureProblems.push_back(when + ": no picture");
        } else {
            // It fits, and fills the control across or down.
            const bool fits = bitmap.bmWidth <= client.right && bitmap.bmHeight <= client.bottom;
            const bool fills =
                bitmap.bmWidth >= client.right - 2 || bitmap.bmHeight >= client.bottom - 2;
            if (!fits || !fills) {
                pictureProblems.push_back(
                    when + ": a picture of " + std::to_string(bitmap.bmWidth) + " x " +
                    std::to_string(bitmap.bmHeight) + " in a control of " +
                    std::to_string(client.right) + " x " + std::to_string(client.bottom));
            }
        }
        for (HBITMAP part : {parts.hbmColor, parts.hbmMask}) {
            if (part != nullptr) {
                ::DeleteObject(part);
            }
        }
    };
    steps = {
        [&] {
            dialog = FindOwnWindow(ID_UPDATE_LIST);
            if (dialog == nullptr) {
                return false;
            }
            dpi = ::GetDpiForWindow(dialog);
            checkFit("opened");
            const char* folder = std::getenv("VELMORIN_SCREENSHOT_DIR");
            const std::filesystem::path file =
                std::filesystem::path(folder != nullptr ? folder : ".") /
                ("download-dialog-" + std::to_string(::MulDiv(100, static_cast<int>(dpi), 96)) +
                 ".bmp");
            pictured = SaveScreenshot(dialog, file);
            std::cout << "download dialog at " << dpi << " DPI: " << file.string() << "\n";
            // Moved to a monitor of another DPI: Windows suggests a frame of
            // its own, which the dialog takes before fitting its list again.
            ::GetWindowRect(dialog, &suggested);
            suggested.right += (suggested.right - suggested.left) / 2;
            suggested.bottom += (suggested.bottom - suggested.top) / 2;
            ::SendMessageW(dialog, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                           reinterpret_cast<LPARAM>(&suggested));
            return true;
        },
        [&] {
            ::GetWindowRect(dialog, &afterChange);
            checkFit("after WM_DPICHANGED");
            Click(dialog, IDCANCEL);
            return true;
        },
    };
    nextStep = 0;
    ::SetTimer(nullptr, 0, 20, RunNextStep);
    DownloadDialog downloads(nullptr, contents, [](const std::string&) {});
    downloads.Run();

    ASSERT_EQ(nextStep, steps.size());
    if (const char* expected = std::getenv("VELMORIN_EXPECT_DPI")) {
        EXPECT_EQ(dpi, static_cast<UINT>(std::atoi(expected)));
    }
    EXPECT_EQ(cut, std::vector<std::string>{}) << "at " << dpi << " DPI";
    EXPECT_EQ(pictureProblems, std::vector<std::string>{}) << "at " << dpi << " DPI";
    EXPECT_TRUE(pictured) << "no screenshot at " << dpi << " DPI";
    EXPECT_TRUE(::EqualRect(&afterChange, &suggested))
        << "WM_DPICHANGED's frame not taken: " << afterChange.right - afterChange.left << " x "
        << afterChange.bottom - afterChange.top;
}

INT_PTR CALLBACK LayoutOnly(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

// The main window's controls as its template places them at this DPI: no
// control paints over another (a group box holds others, and a control
// hidden at first is shown in another's place: both are passed over). Each dialog unit is rounded
// on its own, so two controls that meet at 100 % may overlap by a pixel at 150 %.
TEST(Win32MainDialogLayout, NoControlOverlapsAnotherAtTheWindowsDpi) {
    const HWND dialog = ::CreateDialogParamW(
        ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ID_MAIN_DIALOG), nullptr, LayoutOnly, 0);
    ASSERT_NE(dialog, nullptr);
    struct Control {
        int id;
        RECT frame;
    };
    std::vector<Control> controls;
    for (HWND child = ::GetWindow(dialog, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        wchar_t className[32] = L"";
        ::GetClassNameW(child, className, 32);
        const LONG style = ::GetWindowLongW(child, GWL_STYLE);
        if ((std::wstring(className) == L"Button" && (style & BS_TYPEMASK) == BS_GROUPBOX) ||
            (style & WS_VISIBLE) == 0) {
            continue;
        }
        Control control{::GetDlgCtrlID(child), {}};
        ::GetWindowRect(child, &control.frame);
        controls.push_back(control);
    }
    std::vector<std::string> overlaps;
    for (std::size_t a = 0; a < controls.size(); ++a) {
        for (std::size_t b = a + 1; b < controls.size(); ++b) {
            RECT common{};
            if (::IntersectRect(&common, &controls[a].frame, &controls[b].frame)) {
                overlaps.push_back("controls " + std::to_string(controls[a].id) + " and " +
                                   std::to_string(controls[b].id) + " share " +
                                   std::to_string(common.right - common.left) + " x " +
                                   std::to_string(common.bottom - common.top) + " px");
            }
        }
    }
    const UINT dpi = ::GetDpiForWindow(dialog);
    ::DestroyWindow(dialog);
    if (const char* expected = std::getenv("VELMORIN_EXPECT_DPI")) {
        EXPECT_EQ(dpi, static_cast<UINT>(std::atoi(expected)));
    }
    EXPECT_EQ(overlaps, std::vector<std::string>{}) << "at " << dpi << " DPI";
}

// The checks above at 100 % and 150 %: Windows (and Wine) read the DPI as a
// program starts, so each runs in a process of its own with LogPixels set.
TEST(Win32DownloadDialog, ColumnsAndPictureFitAt100And150Percent) {
    if (std::getenv("VELMORIN_EXPECT_DPI") != nullptr) {
        GTEST_SKIP() << "a run at one DPI";
    }
    HKEY desktop = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &desktop, nullptr),
              ERROR_SUCCESS);
    DWORD before = 0;
    DWORD size = sizeof before;
    const bool hadValue =
        ::RegQueryValueExW(desktop, L"LogPixels", nullptr, nullptr,
                           reinterpret_cast<BYTE*>(&before), &size) == ERROR_SUCCESS;
    wchar_t program[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    for (const DWORD dpi : {96UL, 144UL}) {
        ::RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                         sizeof dpi);
        ::SetEnvironmentVariableW(L"VELMORIN_EXPECT_DPI", std::to_wstring(dpi).c_str());
        std::wstring commandLine = L"\"" + std::wstring(program) +
                                   L"\" --gtest_brief=1 "
                                   L"--gtest_filter=*AtTheWindowsDpi";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        DWORD exitCode = 1;
        if (::CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &process)) {
            ::WaitForSingleObject(process.hProcess, INFINITE);
            ::GetExitCodeProcess(process.hProcess, &exitCode);
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
        }
        EXPECT_EQ(exitCode, 0u) << "the run at " << dpi << " DPI failed";
    }
    ::SetEnvironmentVariableW(L"VELMORIN_EXPECT_DPI", nullptr);
    if (hadValue) {
        ::RegSetValueExW(desktop, L"LogPixels", 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&before), sizeof before);
    } else {
        ::RegDeleteValueW(desktop, L"LogPixels");
    }
    ::RegCloseKey(desktop);
}

}  // namespace
}  // namespace velmorin::win32
