// SPDX-License-Identifier: MIT
// The pre-flight checks on Windows: a port belongs to the one program that
// has it open, so opening it tells both whether this account may and
// whether another program holds it (the system cannot say which program);
// and an FTDI adapter's driver holds every answer of the charger back for
// its latency timer, which the registry keeps for each of its ports.
#include "doctor_checks.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "device/hid_interface.h"
#include "device/serial_port.h"
#include "port_diagnosis.h"

namespace velmorin::cli {
namespace {

// The advice the update gives for the same failure, after its first line
// (the finding says it).
std::vector<std::string> Advice(const std::string& node, int error) {
    std::vector<std::string> fix;
    const std::vector<std::string> advice = ExplainPortFailure(node, error);
    for (std::size_t i = advice.size() > 1 ? 1 : 0; i < advice.size(); ++i) {
        const std::string& line = advice[i];
        const std::size_t start = line.find_first_not_of(' ');
        fix.push_back(start == std::string::npos ? line : line.substr(start));
    }
    return fix;
}

// Where the FTDI driver keeps each port's settings: a key per adapter
// (VID_0403+PID_pppp+serial) and per instance under it, each with a
// "Device Parameters" key naming its port (PortName = COMn) and holding its
// LatencyTimer in ms.
constexpr wchar_t kFtdiDevices[] = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
// The driver's latency timer when the registry sets none.
constexpr DWORD kDefaultLatencyMs = 16;

// An FTDI port's latency timer, as the registry has it.
struct LatencyTimer {
    std::string key;         // its Device Parameters key (HKLM\SYSTEM\...), UTF-8
    DWORD milliseconds = 0;  // the value, or the driver's default when not set
    bool set = false;        // the registry has the value
};

class RegistryKey {
public:
    RegistryKey(HKEY parent, const std::wstring& name) {
        if (::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &m_key) != ERROR_SUCCESS) {
            m_key = nullptr;
        }
    }
    ~RegistryKey() {
        if (m_key != nullptr) {
            ::RegCloseKey(m_key);
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    bool IsOpen() const { return m_key != nullptr; }
    HKEY Get() const { return m_key; }

    // The names of its subkeys.
    std::vector<std::wstring> Subkeys() const {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD length = static_cast<DWORD>(std::size(name));
            if (::RegEnumKeyExW(m_key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                return names;
            }
            names.emplace_back(name, length);
        }
    }
    std::optional<std::wstring> Text(const wchar_t* value) const {
        wchar_t text[64] = {};
        DWORD type = 0;
        DWORD size = sizeof text - sizeof text[0];  // room for a terminating zero
        if (::RegQueryValueExW(m_key, value, nullptr, &type, reinterpret_cast<BYTE*>(text),
                               &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return std::nullopt;
        }
        return std::wstring(text);
    }
    std::optional<DWORD> Number(const wchar_t* value) const {
        DWORD number = 0;
        DWORD type = 0;
        DWORD size = sizeof number;
        if (::RegQueryValueExW(m_key, value, nullptr, &type, reinterpret_cast<BYTE*>(&number),
                               &size) != ERROR_SUCCESS ||
            type != REG_DWORD) {
            return std::nullopt;
        }
        return number;
    }

private:
    HKEY m_key = nullptr;
};

std::string Utf8(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              size, nullptr, nullptr);
    }
    return out;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The latency timer of the FTDI adapter (USB vendor 0403) whose port is
// `port` (COMn); none when no FTDI adapter's port has that name.
std::optional<LatencyTimer> FindLatencyTimer(const std::string& port) {
    const RegistryKey devices(HKEY_LOCAL_MACHINE, kFtdiDevices);
    if (!devices.IsOpen()) {
        return std::nullopt;
    }
    const std::wstring portName(port.begin(), port.end());  // COMn is ASCII
    for (const std::wstring& device : devices.Subkeys()) {
        if (device.size() < 8 || !SameName(device.substr(0, 8), L"VID_0403")) {
            continue;
        }
        const RegistryKey adapter(devices.Get(), device);
        if (!adapter.IsOpen()) {
            continue;
        }
        for (const std::wstring& instance : adapter.Subkeys()) {
            const std::wstring parametersName = instance + L"\\Device Parameters";
            const RegistryKey parameters(adapter.Get(), parametersName);
            const std::optional<std::wstring> named =
                parameters.IsOpen() ? parameters.Text(L"PortName") : std::nullopt;
            if (!named || !SameName(*named, portName)) {
                continue;
            }
            LatencyTimer timer;
            timer.key = "HKLM\\" +
                        Utf8(std::wstring(kFtdiDevices) + L"\\" + device + L"\\" + parametersName);
            const std::optional<DWORD> latency = parameters.Number(L"LatencyTimer");
            timer.set = latency.has_value();
            timer.milliseconds = latency.value_or(kDefaultLatencyMs);
            return timer;
        }
    }
    return std::nullopt;
}

// "COM5" for the system's path "\\.\COM5".
std::string PortName(const std::string& node) {
    return node.rfind("\\\\.\\", 0) == 0 ? node.substr(4) : node;
}

// An FTDI adapter's driver sends what it has received once its latency timer
// runs out (or its buffer fills): the charger's one-byte answer to each
// frame waits that long, 32 000 times in an upgrade.
DoctorCheck CheckLatencyTimer(const DoctorTarget& target) {
    DoctorCheck check{"latency timer", CheckStatus::Ok, "", {}};
    const std::string port = PortName(target.node);
    const std::optional<LatencyTimer> timer = FindLatencyTimer(port);
    if (!timer) {
        check.finding = "not an FTDI adapter's port: no latency timer to set";
        return check;
    }
    const std::string ms = std::to_string(timer->milliseconds) + " ms";
    if (timer->milliseconds <= 1) {
        check.finding = "the FTDI adapter's latency timer is " + ms;
        return check;
    }
    check.status = CheckStatus::Warning;
    check.finding = "the FTDI adapter's latency timer is " + ms +
                    (timer->set ? "" : " (the driver's default)") +
                    ": every answer of the charger waits up to " + ms +
                    ", so an upgrade takes minutes instead of well under one";
    check.fix = {"Set it to 1 ms: Device Manager > Ports (COM & LPT) > " + port +
                     " > Properties > Port Settings > Advanced... > Latency Timer (msec) = 1,",
                 "or set the registry value LatencyTimer (REG_DWORD) to 1 in " + timer->key +
                     ", then unplug the adapter and plug it in again."};
    return check;
}

}  // namespace

const char* PlatformCheckSummary() {
    return "access, another program holding the port, the adapter's driver (an FTDI adapter's "
           "latency timer)";
}

std::vector<DoctorCheck> CheckDeviceAccess(const DoctorTarget& target) {
    DoctorCheck access{"access", CheckStatus::Ok, "", {}};
    DoctorCheck holders{"in use", CheckStatus::Ok, "", {}};
    if (target.hid && target.isVirtual) {
        // Connecting would be taken for a host by the simulated charger.
        access.finding = "not checked for a virtual HID device";
        holders.finding = "not checked for a virtual HID device";
        return {access, holders};
    }
    int error = 0;
    std::string reason;
    if (target.hid) {
        if (OpenSystemHidInterface(target.node) == nullptr) {
            error = errno != 0 ? errno : ENODEV;
            reason = target.node + ": " + std::strerror(error);
        }
    } else {
        SerialOpenFailure failure;
        if (SerialPort::Open(target.node, 9600, failure) == nullptr) {
            error = failure.error;
            reason = failure.text;
        }
    }
    if (error == 0) {
        access.finding = "this account may open " + target.node;
        holders.finding = "no other program has it open";
    } else if (error == EBUSY) {
        access.finding = "not known: another program has it open";
        holders.status = CheckStatus::Problem;
        holders.finding = reason;
        holders.fix = Advice(target.node, error);
    } else {
        access.status = CheckStatus::Problem;
        access.finding = reason;
        access.fix = Advice(target.node, error);
        holders.finding = "not known: the device does not open";
    }
    if (target.hid) {
        return {access, holders};
    }
    return {access, holders, CheckLatencyTimer(target)};
}

}  // namespace velmorin::cli
