// SPDX-License-Identifier: MIT
// Loading the pictures.
#include "gui-win32/pictures.h"

#include <initializer_list>

#include "gui-win32/resource_ids.h"

namespace velmorin::win32 {

HICON LoadProgramIcon(IconSize size) {
    const bool smallIcon = size == IconSize::Small;
    const int width = ::GetSystemMetrics(smallIcon ? SM_CXSMICON : SM_CXICON);
    const int height = ::GetSystemMetrics(smallIcon ? SM_CYSMICON : SM_CYICON);
    return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr),
                                           MAKEINTRESOURCEW(ID_PROGRAM_ICON), IMAGE_ICON, width,
                                           height, LR_DEFAULTCOLOR));
}

namespace {

// The size the picture was drawn at; zero when it cannot be loaded.
SIZE DrawnSize(int resource) {
    SIZE size{};
    const auto picture =
        static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource),
                                        IMAGE_ICON, 0, 0, LR_DEFAULTCOLOR));
    ICONINFO parts{};
    if (picture != nullptr && ::GetIconInfo(picture, &parts)) {
        BITMAP bitmap{};
        if (parts.hbmColor != nullptr &&
            ::GetObjectW(parts.hbmColor, sizeof bitmap, &bitmap) == sizeof bitmap) {
            size = {bitmap.bmWidth, bitmap.bmHeight};
        }
        for (HBITMAP part : {parts.hbmColor, parts.hbmMask}) {
            if (part != nullptr) {
                ::DeleteObject(part);
            }
        }
    }
    if (picture != nullptr) {
        ::DestroyIcon(picture);
    }
    return size;
}

}  // namespace

HICON ShowPicture(HWND control, int resource, bool fill) {
    // The picture was drawn for the control at the usual 96 DPI; at another
    // DPI (and in a control of another size) it is scaled to the control.
    RECT client{};
    ::GetClientRect(control, &client);
    int width = client.right - client.left;
    int height = client.bottom - client.top;
    const SIZE drawn = fill ? SIZE{} : DrawnSize(resource);
    if (drawn.cx > 0 && drawn.cy > 0 && width > 0 && height > 0) {
        // The larger scale at which the whole picture fits.
        if (::MulDiv(drawn.cy, width, drawn.cx) <= height) {
            height = ::MulDiv(drawn.cy, width, drawn.cx);
        } else {
            width = ::MulDiv(drawn.cx, height, drawn.cy);
        }
    }
    const auto picture =
        static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource),
                                        IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
    if (picture != nullptr) {
        ::SendMessageW(control, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(picture));
    }
    return picture;
}

}  // namespace velmorin::win32
