// SPDX-License-Identifier: MIT
// One charger at the Windows station window: its label (slot or device
// name), serial number (or that it has none), transfer progress, state and
// step or last message, on a background tinted by its state. A child window
// whose controls carry the ID_TILE_* numbers; it shows a StationCharger
// record as the station gave it.
#pragma once

#include <windows.h>

#include "gui-win32/dialog_font.h"
#include "session/station.h"

namespace velmorin::win32 {

class StationTile {
public:
    // A tile's size in dialog units.
    static constexpr int kWidth = 150;
    static constexpr int kHeight = 78;

    // Makes the tile as child `id` of `parent`, at no place yet.
    StationTile(HWND parent, int id, const DialogFont& font);
    ~StationTile();
    StationTile(const StationTile&) = delete;
    StationTile& operator=(const StationTile&) = delete;

    HWND Handle() const { return m_window; }
    void Show(const StationCharger& charger);
    // Moves the tile's top left corner to (x, y) of its parent and lays out
    // its controls in `font`'s units (after a change of DPI too).
    void Place(int x, int y, const DialogFont& font);

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Tint(StationState state);

    HWND m_window = nullptr;
    HBRUSH m_brush = nullptr;
    COLORREF m_colour = 0;
    StationState m_state = StationState::Waiting;
};

}  // namespace velmorin::win32
