// SPDX-License-Identifier: MIT
// The station tests' fixture: a station over a device list the test sets,
// with a sealed update file, a history of its own and a recorder of what the
// station reports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/virtual/virtual_devices.h"
#include "image/update_sealer.h"
#include "session/run_journal.h"
#include "session/station.h"
#include "support/test_files.h"

namespace velmorin {
namespace {

inline DiscoveredDevice Charger(const std::string& port, const std::string& model,
                                const std::string& serial) {
    DiscoveredDevice record;
    record.portName = port;
    record.friendlyName = model + " (" + port + ")";
    record.isUsbDevice = 1;
    record.busDescription = model;
    record.devicePath = "\\\\?\\usb#vid_0483&pid_5740#" + serial + "#/dev/null";
    return record;
}

// Keeps the records and notices the station reports.
class Recorder : public StationListener {
public:
    void OnChargerChanged(const StationCharger& charger, StationChange change) override {
        const std::lock_guard lock(m_mutex);
        last[charger.id] = charger;
        changes.emplace_back(charger.id, change);
    }
    void OnNotice(std::string_view text) override {
        const std::lock_guard lock(m_mutex);
        notices.emplace_back(text);
    }
    std::mutex m_mutex;
    std::map<int, StationCharger> last;
    std::vector<std::pair<int, StationChange>> changes;
    std::vector<std::string> notices;
};

// A station over a device list the test sets, with a sealed update file
// and a history of its own. No virtual devices: every run fails at its open.
class StationTest : public ::testing::Test {
protected:
    StationTest() { WriteFile("V1.00", 7); }

    void WriteFile(const std::string& version, std::uint8_t seed) {
        UpdateHeader fields;
        fields.version = version;
        fields.type = "1010B";
        fields.modelCode = 1;
        testing::WriteBytes(FilePath(), SealUpdateFile(fields, std::vector<std::uint8_t>(504, seed),
                                                       SealedForm::WholeFile));
    }
    std::filesystem::path FilePath() const { return m_directory.Path() / "update.bin"; }
    std::filesystem::path LedgerPath() const { return m_directory.Path() / "history.jsonl"; }

    Station& Open(StationSettings settings = {}) {
        settings.batch.filePath = FilePath().string();
        m_station = std::make_unique<Station>(std::move(settings), m_devices, recorder, m_journal);
        return *m_station;
    }
    // Lists `devices` and lets the station look at them.
    void List(std::vector<DiscoveredDevice> devices) {
        m_listed = std::move(devices);
        m_devices.Rebuild();
        m_station->Scan();
        m_station->WaitForRuns();
    }
    std::vector<StationCharger> ByPort(const std::string& port) const {
        std::vector<StationCharger> found;
        for (const StationCharger& c : m_station->Chargers()) {
            if (c.device.deviceName == port) {
                found.push_back(c);
            }
        }
        return found;
    }

    testing::TempDirectory m_directory;
    testing::ScopedEnvironment m_devicesVariable{kVirtualDevicesVariable,
                                                 m_directory.Path().string()};
    std::vector<DiscoveredDevice> m_listed;
    LiveDeviceTable m_devices{
        false, [this](std::vector<DiscoveredDevice>& records, bool) { records = m_listed; }, false};
    RunJournal m_journal{LedgerPath()};
    Recorder recorder;
    std::unique_ptr<Station> m_station;
};

}  // namespace
}  // namespace velmorin
