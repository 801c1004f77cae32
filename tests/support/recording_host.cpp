// SPDX-License-Identifier: MIT
// The recording host.
#include "support/recording_host.h"

namespace velmorin::testing {

// Picks the first table entry whose name equals deviceName; with no match, m_selected keeps -1.
RecordingHost::RecordingHost(std::string path, const std::string& deviceName)
    : m_path(std::move(path)) {
    m_table.Rebuild(true, false);
    const std::vector<DeviceEntry> entries = m_table.Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].deviceName == deviceName) {
            m_selected = static_cast<int>(i);
            break;
        }
    }
}

DeviceEntry RecordingHost::SelectedEntry() {
    // Reads by index from the current table, so after a rebuild the same index may hold a
    // different device.
    DeviceEntry entry = m_table.At(m_selected);
    if (m_renamed) {
        // The name set by RenameSelected replaces the table's name until PumpMessages next
        // rebuilds the table.
        entry.deviceName = *m_renamed;
    }
    return entry;
}

void RecordingHost::ShowStatus(bool visible) {
    statusVisible = visible;
    // Each visibility change is logged as its own event, so tests can check the order of shows and
    // hides.
    events.push_back(visible ? "status:shown" : "status:hidden");
}

void RecordingHost::SetStatusText(const std::string& text) {
    statusTexts.push_back(text);
    events.push_back("status:" + text);
}

void RecordingHost::ShowProgress(bool visible) {
    progressVisible = visible;
    events.push_back(visible ? "progress:shown" : "progress:hidden");
}

void RecordingHost::SetProgressRange(std::uint16_t maximum) {
    // Range and position keep only their last value and add nothing to events.
    progressMaximum = maximum;
}

void RecordingHost::SetProgressPosition(int position) {
    lastProgressPosition = position;
}

void RecordingHost::EnableUpdateButton(bool enabled) {
    updateEnabled = enabled;
    events.push_back(enabled ? "update:on" : "update:off");
}

void RecordingHost::CopyDataToControls() {
    events.push_back("data-to-controls");
}

void RecordingHost::PumpMessages() {
    ++pumps;
    // While an upgrade runs a device change rebuilds only the table; the
    // selection stays where it was.
    if (m_watcher.ConsumeChanges()) {
        // The rebuild uses the same arguments as the constructor; m_selected is left as it was.
        m_table.Rebuild(true, false);
        // A rebuild drops the rename, so SelectedEntry returns the table's own name again.
        m_renamed.reset();
    }
}

void RecordingHost::ResetFileInfo(std::string_view reason) {
    events.push_back("file-reset:" + std::string(reason));
}

void RecordingHost::ShowFileInfo(const FileInfoText& /*info*/) {
    events.push_back("file-show");
}

void RecordingHost::RunEnding(const UpgradeReport& /*report*/) {
    // The event is pushed before the callback runs, so the callback already sees "run-ending" in
    // events.
    events.push_back("run-ending");
    if (onRunEnding) {
        onRunEnding();
    }
}

void RecordingHost::ShowMessageBox(std::string_view text, std::string_view caption,
                                   MessageIcon icon) {
    // Every icon other than Error and None is named "exclamation".
    const char* iconName = icon == MessageIcon::Error  ? "error"
                           : icon == MessageIcon::None ? "none"
                                                       : "exclamation";
    messageBoxes.push_back(std::string(text) + "|" + std::string(caption) + "|" + iconName);
    // The event holds the same text|caption|icon string, prefixed with "box:".
    events.push_back("box:" + messageBoxes.back());
}

}  // namespace velmorin::testing
