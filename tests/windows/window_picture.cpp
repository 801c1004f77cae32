// SPDX-License-Identifier: MIT
// A window's picture through the Windows imaging component.
#include "windows/window_picture.h"

// After windows.h, which they need.
#include <ole2.h>
#include <wincodec.h>

#include <cstdio>
#include <initializer_list>

#include "gui-win32/wide_text.h"

namespace velmorin::testing {

using win32::Narrow;

std::string SaveWindowPicture(HWND window, const std::filesystem::path& file) {
    ::RedrawWindow(window, nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    // The client rectangle always starts at 0,0, so its right and bottom edges are the width and
    // height in pixels.
    RECT client{};
    ::GetClientRect(window, &client);
    const int width = client.right;
    const int height = client.bottom;
    const HDC source = ::GetDC(window);
    const HDC copy = ::CreateCompatibleDC(source);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = width;
    format.bmiHeader.biHeight = -height;  // top row first
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 24;
    format.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    // A DIB section gives `pixels`, a direct pointer to the bitmap's memory, so the copied image
    // can be handed to the encoder without a further GetDIBits call.
    const HBITMAP bitmap = ::CreateDIBSection(copy, &format, DIB_RGB_COLORS, &pixels, nullptr, 0);
    const HGDIOBJ previous = ::SelectObject(copy, bitmap);
    const bool copied = ::BitBlt(copy, 0, 0, width, height, source, 0, 0, SRCCOPY) != FALSE;
    ::GdiFlush();
    // DIB rows are padded to a multiple of four bytes; for a width of 5, 15 bytes round up to a
    // stride of 16.
    const UINT stride = static_cast<UINT>((width * 3 + 3) & ~3);

    // Every later step runs only while the result is a success, so the first failing HRESULT is
    // the one reported.
    HRESULT result = copied ? S_OK : E_FAIL;
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    IPropertyBag2* options = nullptr;
    if (SUCCEEDED(result)) {
        result = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&factory));
    }
    if (SUCCEEDED(result)) {
        result = factory->CreateStream(&stream);
    }
    if (SUCCEEDED(result)) {
        result = stream->InitializeFromFilename(file.c_str(), GENERIC_WRITE);
    }
    if (SUCCEEDED(result)) {
        result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
    }
    if (SUCCEEDED(result)) {
        result = encoder->Initialize(stream, WICBitmapEncoderNoCache);
    }
    if (SUCCEEDED(result)) {
        result = encoder->CreateNewFrame(&frame, &options);
    }
    if (SUCCEEDED(result)) {
        result = frame->Initialize(options);
    }
    // SetPixelFormat may replace the requested format with the nearest one the encoder supports;
    // any other format would not match the BGR rows in `pixels`, so that case fails.
    WICPixelFormatGUID pixelFormat = GUID_WICPixelFormat24bppBGR;
    if (SUCCEEDED(result)) {
        result = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height));
    }
    if (SUCCEEDED(result)) {
        result = frame->SetPixelFormat(&pixelFormat);
    }
    if (SUCCEEDED(result) && !IsEqualGUID(pixelFormat, GUID_WICPixelFormat24bppBGR)) {
        result = E_FAIL;
    }
    if (SUCCEEDED(result)) {
        result = frame->WritePixels(static_cast<UINT>(height), stride,
                                    stride * static_cast<UINT>(height), static_cast<BYTE*>(pixels));
    }
    if (SUCCEEDED(result)) {
        result = frame->Commit();
    }
    if (SUCCEEDED(result)) {
        result = encoder->Commit();
    }
    // Releases in reverse order of creation; pointers still null belong to steps that never ran.
    for (IUnknown* object :
         std::initializer_list<IUnknown*>{options, frame, encoder, stream, factory}) {
        if (object != nullptr) {
            object->Release();
        }
    }
    ::SelectObject(copy, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(copy);
    ::ReleaseDC(window, source);
    if (FAILED(result)) {
        char code[16];
        // "0x" plus eight hex digits and the terminator fit in the 16-byte buffer.
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
        return "cannot write " + Narrow(file.wstring()) + ": " + code;
    }
    std::printf("wrote %s (%d x %d)\n", Narrow(file.wstring()).c_str(), width, height);
    std::fflush(stdout);
    return {};
}

}  // namespace velmorin::testing
