// SPDX-License-Identifier: MIT
// The station window on Win32 (velmorin.exe --station): the production
// line's view of a Station, as the Qt station window is on Linux. The
// operator picks the update file (read, checked and described once; Start
// hands those very bytes to the station), optionally a model, a slots file,
// a count to stop after and whether chargers done before are upgraded
// again, and presses Start; each charger that arrives gets a tile with its
// progress and state, and a tally counts them. What is started when is the
// Station's business: the window shows what the station tells it and
// forwards the buttons. The runs' calls come from their own threads and
// reach the window as posted work (WindowViewThread); the history is
// exported on a thread of its own. With a production line (Line..., or
// --line on the command line), a sender pushes the history to it for as
// long as the window is open, and each station asks it about the chargers
// that arrive. Built in code, sized in dialog units of the message font at
// the window's DPI.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "gui-win32/dialog_font.h"
#include "gui-win32/station_tile.h"
#include "gui-win32/window_view_thread.h"
#include "image/file_info_display.h"
#include "session/line_sender.h"
#include "session/run_journal.h"
#include "session/station.h"
#include "session/window_line.h"

namespace velmorin::win32 {

struct StationWindowOptions {
    // Plain COM ports are taken for chargers too. The program leaves them
    // out, as the Qt station window does; under Wine, where every COM port
    // is plain, the tests reach their simulated chargers this way.
    bool plainPorts = false;
    // The line's address and token file as the command line and the
    // environment give them, over the setting Line... keeps.
    LineOverrides line;
};

class StationWindow {
public:
    // Makes the window (hidden) showing `filePath` (UTF-8; empty for none).
    // Throws std::runtime_error when the window cannot be made.
    explicit StationWindow(const std::string& filePath = {}, StationWindowOptions options = {});
    // Waits for the runs under way and for an export told to stop (their
    // calls to the window are only posted), pushes to the line what it can
    // within a few seconds, then destroys the window.
    ~StationWindow();
    StationWindow(const StationWindow&) = delete;
    StationWindow& operator=(const StationWindow&) = delete;

    HWND Handle() const { return m_window; }
    // False once the window has been closed.
    bool IsOpen() const { return m_window != nullptr; }
    // A station is on: started, and not every run has ended since Stop.
    bool Running() const { return m_session != nullptr; }
    bool Exporting() const { return m_exportThread.joinable(); }
    // The line in use; empty when none.
    const LineSettings& Line() const { return m_line; }

    // Shows the window and handles the thread's messages until it is closed.
    void RunModal();
    // Handles a message of the thread's loop: the window's keyboard
    // navigation. True when it was the window's.
    bool PreTranslate(MSG& message);

    // The program is asked to end: the runs under way get their interrupted
    // lines in the history, with how far they got, and no run begins or
    // ends on record after. Returns what was closed.
    ClosedRuns CloseRunsForExit();

private:
    struct Session;

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK TileAreaProc(HWND area, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnCreate(HWND window);
    void OnCommand(int id, int code);
    void MakeControls();
    void Layout();
    void LayoutTiles();
    void ScrollTiles(int position);
    void OnDpiChanged(UINT dpi, const RECT& suggested);
    HWND Control(int id) const { return ::GetDlgItem(m_window, id); }

    void CheckFile();
    void UpdateControls();
    void OnBrowse();
    void OnSlots();
    void OnStartStop();
    void OnExportHistory();
    void OnLine();
    // The line from the overrides and the kept setting; a sender for it.
    void UseLine();
    int StopAfter() const;
    void ShowStopAfter(int count);
    void Scan();
    void ShowCharger(std::uint64_t session, const StationCharger& charger,
                     const StationTally& tally);
    void ShowTally(const StationTally& tally);
    void ShowNote(std::string_view text);
    void EndSessionWhenRunsEnded();
    void Close();
    [[noreturn]] void EndSession();
    void ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon);
    void ExportHistory(std::filesystem::path history, std::filesystem::path target, bool jsonLines);
    void EndExport(const std::string& error, std::uint64_t runs, const std::string& fileName,
                   const std::string& warnings);

    StationWindowOptions m_options;
    HWND m_window = nullptr;
    HWND m_tileArea = nullptr;
    HWND m_toolTips = nullptr;
    HICON m_icon = nullptr;
    HICON m_smallIcon = nullptr;
    std::unique_ptr<DialogFont> m_font;
    std::vector<HDEVNOTIFY> m_deviceNotifications;
    int m_tileScroll = 0;  // pixels of the tiles scrolled out at the top

    // The file as the path field names it, read once: shown, and sent by
    // the station that Start begins. Null while the field is empty.
    std::shared_ptr<const PinnedFile> m_file;
    bool m_fileAccepted = false;
    SlotNames m_slots;
    // By the station's record number.
    std::map<int, std::unique_ptr<StationTile>> m_tiles;
    // The sessions started so far: a posted call of an ended one is dropped.
    std::uint64_t m_sessions = 0;
    bool m_stopping = false;
    // The note says that closing was refused while runs were on: it goes
    // once none is.
    bool m_closeRefusedShown = false;
    // The export under way, and the window's end telling it to stop.
    std::thread m_exportThread;
    std::atomic<bool> m_exportCancelled{false};
    LineSettings m_line;
    // Pushes the history to m_line; none without a line. Replaced only
    // while no station is on: the runs notify it.
    std::unique_ptr<LineSender> m_lineSender;
    // Before the session: its runs post here until it is destroyed.
    WindowViewThread m_viewThread;
    std::unique_ptr<Session> m_session;
};

}  // namespace velmorin::win32
