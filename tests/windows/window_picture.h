// SPDX-License-Identifier: MIT
// A window's client area saved as a PNG file, for the README's pictures of
// the native windows.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace velmorin::testing {

// Redraws `window` and writes its client area to `file` through the imaging
// component (COM must be initialised on the thread). Returns what went
// wrong, empty on success; never throws (it may run from a timer).
std::string SaveWindowPicture(HWND window, const std::filesystem::path& file);

}  // namespace velmorin::testing
