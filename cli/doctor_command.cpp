// SPDX-License-Identifier: MIT
// The pre-flight checks from a terminal: the device list's chargers and
// ports with the platform's checks (doctor_checks.h) and whether each takes
// the bootloader's rate, then the virtual device directory, each finding
// with its fix. A plain port nobody asked for is shown but left out of the
// verdict: most PCs have a built-in port that is no charger's.
#include "doctor_command.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "device/device_name.h"
#include "device/hid_interface.h"
#include "device/serial_node.h"
#include "device/serial_port.h"
#include "device/virtual/virtual_devices.h"
#include "device_argument.h"
#include "doctor_checks.h"
#include "image/code_page.h"
#include "output.h"
#include "port_diagnosis.h"
#include "session/device_table.h"
#include "terminal_text.h"
#include "update_command.h"

namespace velmorin::cli {
namespace {

// The rate the bootloader listens at.
constexpr std::uint32_t kBootloaderBaudRate = 128000;

// One block of the report, for a device or for the virtual device directory: its checks are kept
// in the order they are shown; PrintBlock and BlockJson render it, and RunDoctorCommand adds up
// its statuses for the verdict.
struct DoctorBlock {
    std::string device;
    std::string node;
    std::string line;  // the device list's line, UTF-8
    std::vector<DoctorCheck> checks;
    // Whether its findings decide the verdict and the exit status; a plain
    // port's do only when it was named or plain ports were asked for.
    bool counted = true;
};

// The same lower-case word fills the printed status column and the JSON "status" field; the return
// after the switch gives "problem" for a value outside the three enumerators.
const char* StatusName(CheckStatus status) {
    switch (status) {
    case CheckStatus::Ok:
        return "ok";
    case CheckStatus::Warning:
        return "warning";
    case CheckStatus::Problem:
        return "problem";
    }
    return "problem";
}

// An empty list has no problem. CheckDevice uses the result to decide whether the rate check is
// tried at all.
bool HasProblem(const std::vector<DoctorCheck>& checks) {
    return std::any_of(checks.begin(), checks.end(), [](const DoctorCheck& check) {
        return check.status == CheckStatus::Problem;
    });
}

// Whether the port runs at the bootloader's rate: opened as an upgrade opens
// it, so a UART that keeps another rate is caught here rather than half-way.
DoctorCheck CheckBootloaderRate(const DoctorTarget& target, bool blocked) {
    // The check starts as Ok with no finding and no fix; each path below fills in its own.
    DoctorCheck check{"128000 baud", CheckStatus::Ok, "", {}};
    // When the platform checks already found a Problem, the port is not opened and this check is
    // only a Warning, so the verdict rests on the problem found above rather than counting it
    // twice.
    if (blocked) {
        check.status = CheckStatus::Warning;
        check.finding = "not tried: the port cannot be opened now (see above)";
        check.fix = {"Fix the problems above and run `velmorin-cli doctor` again."};
        return check;
    }
    SerialOpenFailure failure;
    // The port is opened only to learn whether it takes the rate; the returned object is not kept,
    // only compared with null.
    if (SerialPort::Open(target.node, kBootloaderBaudRate, failure) != nullptr) {
        check.finding = "the port takes 128000 baud";
        return check;
    }
    check.status = CheckStatus::Problem;
    check.finding = failure.text;
    // The rate is passed on only when the failure says the port kept another rate, so the fix can
    // name 128000; any other failure passes 0.
    check.fix = ExplainPortFailure(target.node, failure.error,
                                   failure.rateKept != 0 ? kBootloaderBaudRate : 0);
    return check;
}

DoctorBlock CheckDevice(const DoctorTarget& target, const std::string& line) {
    // The platform's checks come first, in their own order. The rate check is added last, and only
    // for serial targets, since a HID device has no baud rate.
    DoctorBlock block{target.deviceName, target.node, line, CheckDeviceAccess(target)};
    if (!target.hid) {
        block.checks.push_back(CheckBootloaderRate(target, HasProblem(block.checks)));
    }
    return block;
}

// What the table's entry `entry` is opened through: its node (or socket),
// and whether it is a virtual device.
std::optional<DoctorTarget> TargetOf(const DeviceEntry& entry,
                                     const std::vector<HidInterfaceInfo>& interfaces,
                                     const std::vector<VirtualSerialDevice>& virtualSerial) {
    // A name that does not parse gives no target; RunDoctorCommand then reports the device as
    // having no node.
    const std::optional<DeviceName> name = ParseDeviceName(entry.deviceName);
    if (!name) {
        return std::nullopt;
    }
    DoctorTarget target;
    target.deviceName = entry.deviceName;
    target.plainPort = entry.IsPlainPort();
    if (name->kind == DeviceKind::Hid) {
        // The HID number indexes the enumerated interfaces: HID3, for example, needs at least four
        // of them, otherwise the interface has gone since the table was built and no target is
        // returned.
        if (name->number >= interfaces.size()) {
            return std::nullopt;
        }
        target.hid = true;
        target.node = interfaces[name->number].path;
        target.isVirtual = interfaces[name->number].isVirtual;
        return target;
    }
    // A COM number with no node on this system gives no target.
    const std::optional<std::string> node = SerialNodeForComNumber(name->number);
    if (!node) {
        return std::nullopt;
    }
    target.node = *node;
    // A serial device counts as virtual only when a description has both the same port number and
    // the same node, so a COM number that matches a real node is not taken for a virtual one.
    target.isVirtual = std::any_of(
        virtualSerial.begin(), virtualSerial.end(), [&](const VirtualSerialDevice& serial) {
            return serial.portNumber == name->number && serial.node == target.node;
        });
    return target;
}

// The whole file is read as raw bytes. errno is cleared first so that a stale value is not
// reported; when the open fails without setting errno, EIO stands in. `error` is 0 after a
// successful open.
std::string FileText(const std::filesystem::path& file, int& error) {
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = errno != 0 ? errno : EIO;
        return {};
    }
    error = 0;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The virtual device directory's troubles, decided as the device list
// decides them (ReadVirtualDevices): a directory that cannot be read lists
// nothing; a description file that cannot be read or describes no device
// is skipped, and so is a serial device whose node is gone, one that claims
// a port of this system, and a HID device with nobody listening on its
// socket.
DoctorBlock CheckVirtualDirectory(const std::filesystem::path& directory) {
    // The block's device column holds the variable's name, its node column the directory, and its
    // line "virtual devices".
    DoctorBlock block{kVirtualDevicesVariable, directory.string(), "virtual devices", {}};
    // The same fix serves both a serial node that is gone and a HID socket that nobody listens on.
    const std::string restart = "Start the simulator again (velmorin-sim serial|hid --dir " +
                                directory.string() + "), or remove the file.";
    std::error_code error;
    // With an error_code, a failure does not throw. A status that cannot be learned is not known
    // to exists(), so it is reported here as a missing directory.
    const std::filesystem::file_status status = std::filesystem::status(directory, error);
    if (!std::filesystem::exists(status)) {
        block.checks.push_back({"directory",
                                CheckStatus::Problem,
                                "the directory does not exist, so no virtual device is listed",
                                {"Create it (velmorin-sim makes it with --dir), or unset " +
                                 std::string(kVirtualDevicesVariable) + "."}});
        return block;
    }
    // Something other than a directory sits at that path.
    if (!std::filesystem::is_directory(status)) {
        block.checks.push_back({"directory",
                                CheckStatus::Problem,
                                "not a directory, so no virtual device is listed",
                                {"Point " + std::string(kVirtualDevicesVariable) +
                                 " at the simulator's --dir directory, or unset it."}});
        return block;
    }
    std::vector<std::filesystem::path> files;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) {
        block.checks.push_back(
            {"directory",
             CheckStatus::Problem,
             "the directory cannot be read (" + error.message() +
                 "), so no virtual device is "
                 "listed",
             {"Give this user read and search permission on it (chmod u+rx), or run as the "
              "user who made it."}});
        return block;
    }
    for (const auto& entry : entries) {
        std::error_code typeError;
        // Only regular files named *.json are counted. An entry whose type cannot be read is left
        // out, with its error kept in typeError.
        if (entry.path().extension() == ".json" && entry.is_regular_file(typeError)) {
            files.push_back(entry.path());
        }
    }
    // Sorting makes the description checks come out in file-name order, e.g. a.json before b.json.
    std::sort(files.begin(), files.end());
    // This is what the device list itself would list. Its count goes into the directory's finding,
    // and its HID list decides below whether a socket is listened on.
    const VirtualDevices reachable = ReadVirtualDevices(directory);
    // For example: "readable, 1 description file, 2 device(s) listed".
    block.checks.push_back({"directory",
                            CheckStatus::Ok,
                            "readable, " + std::to_string(files.size()) + " description file" +
                                (files.size() == 1 ? "" : "s") + ", " +
                                std::to_string(reachable.serial.size() + reachable.hid.size()) +
                                " device(s) listed",
                            {}});
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        int readError = 0;
        const std::string text = FileText(file, readError);
        // An unreadable file is only a Warning, because the device list skips it and lists the
        // rest.
        if (readError != 0) {
            block.checks.push_back(
                {"description " + name,
                 CheckStatus::Warning,
                 "cannot be read (" + std::string(std::strerror(readError)) + "); skipped",
                 {"Give this user read permission on it, or remove it."}});
            continue;
        }
        VirtualDevices described;
        AddVirtualDevice(text, directory, described);
        // A file that yields no device is told apart by whether its text parses as JSON at all; if
        // it does, it lacks the fields a device needs.
        if (described.serial.empty() && described.hid.empty()) {
            const bool json = nlohmann::json::accept(text);
            block.checks.push_back(
                {"description " + name,
                 CheckStatus::Warning,
                 json ? "describes no device; skipped" : "is not valid JSON; skipped",
                 {"A serial device needs \"kind\": \"serial\", \"port\": \"COMn\" and \"node\"; a "
                  "HID device \"kind\": \"hid\", \"vendor_id\", \"product_id\" and \"socket\". "
                  "Fix the file or remove it."}});
            continue;
        }
        for (const VirtualSerialDevice& serial : described.serial) {
            const std::string port = "COM" + std::to_string(serial.portNumber);
            // A port number that is a real node on this system is reported first, even when the
            // virtual node exists too.
            const std::optional<std::string> systemNode = SystemNodeForComNumber(serial.portNumber);
            std::error_code existsError;
            if (systemNode && std::filesystem::exists(*systemNode, existsError)) {
                block.checks.push_back(
                    {"description " + name,
                     CheckStatus::Warning,
                     "describes " + port + ", which is this system's " + *systemNode + "; skipped",
                     {"Give the simulated charger another port number (velmorin-sim serial "
                      "--port COMn)."}});
            } else if (!std::filesystem::exists(serial.node, existsError)) {
                block.checks.push_back(
                    {"description " + name,
                     CheckStatus::Warning,
                     "describes " + port + " at " + serial.node + ", which is gone; skipped",
                     {restart}});
            } else {
                block.checks.push_back(
                    {"description " + name, CheckStatus::Ok, port + " at " + serial.node, {}});
            }
        }
        for (const VirtualHidDevice& hid : described.hid) {
            // A HID description is reachable only when the device list's own result holds a device
            // with the same socket path.
            const bool listened = std::any_of(reachable.hid.begin(), reachable.hid.end(),
                                              [&](const VirtualHidDevice& device) {
                                                  return device.socketPath == hid.socketPath;
                                              });
            if (listened) {
                block.checks.push_back({"description " + name,
                                        CheckStatus::Ok,
                                        "HID device at " + hid.socketPath,
                                        {}});
            } else {
                block.checks.push_back(
                    {"description " + name,
                     CheckStatus::Warning,
                     "nothing listens on its socket " + hid.socketPath + "; skipped",
                     {restart}});
            }
        }
    }
    return block;
}

void PrintBlock(const DoctorBlock& block) {
    // The heading line is device, node and the list's line, separated by two spaces; every field
    // goes through TerminalSafeField.
    std::cout << TerminalSafeField(block.device) << "  " << TerminalSafeField(block.node) << "  "
              << TerminalSafeField(block.line) << '\n';
    if (!block.counted) {
        std::cout << "  (a plain port, not a charger: shown for information; --device "
                  << TerminalSafeField(block.device) << " or --include-com counts it)\n";
    }
    for (const DoctorCheck& check : block.checks) {
        std::string status = StatusName(check.status);
        // The status is padded to nine characters, so "ok" gets seven spaces and "warning" and
        // "problem" two each. With the two-space indent, every check name then starts in column
        // 11.
        status.resize(9, ' ');
        std::cout << "  " << status << TerminalSafeField(check.check) << ": "
                  << TerminalSafeField(check.finding) << '\n';
        // "fix:" opens the first line of the fix; the others line up under it.
        for (std::size_t i = 0; i < check.fix.size(); ++i) {
            // Both prefixes are 16 characters wide: 11 spaces followed by "fix: ", so "fix:" sits
            // under the check name and the fix text starts at the same column on every line.
            std::cout << (i == 0 ? "           fix: " : "                ")
                      << TerminalSafeField(check.fix[i]) << '\n';
        }
    }
}

nlohmann::json BlockJson(const DoctorBlock& block) {
    nlohmann::json checks = nlohmann::json::array();
    for (const DoctorCheck& check : block.checks) {
        // The fix lines are joined with "\n" into a single string; an empty fix gives "".
        std::string fix;
        for (const std::string& line : check.fix) {
            fix += (fix.empty() ? "" : "\n") + line;
        }
        checks.push_back({{"check", check.check},
                          {"status", StatusName(check.status)},
                          {"finding", check.finding},
                          {"fix", fix}});
    }
    // "counted" is included so that a reader of the JSON can tell which blocks the verdict left
    // out.
    return {{"device", block.device},
            {"node", block.node},
            {"line", block.line},
            {"counted", block.counted},
            {"checks", checks}};
}

}  // namespace

// The platform's list of checks goes into the help text before the shared rate check.
std::string DoctorDescription() {
    return "Check what an upgrade needs of each charger and port (" +
           std::string(PlatformCheckSummary()) +
           ", 128000 baud) and say how to fix it (exit 0 nothing blocks an upgrade, 1 something "
           "does)";
}

int RunDoctorCommand(const std::string& device, bool includeComPorts, bool json) {
    DeviceTable table;
    // Every port, held or not: a held port is one of the findings.
    const DeviceTableRebuild rebuild = table.Rebuild(true, false);
    // The lines are copied so that a named port added below can be given a line of its own.
    std::vector<std::string> lines = rebuild.lines;
    const std::vector<HidInterfaceInfo> interfaces = EnumerateHidInterfaces();
    const std::vector<VirtualSerialDevice> virtualSerial = ReadVirtualDevices().serial;

    std::vector<int> selected;
    bool missing = false;
    if (device.empty()) {
        // With no device named, every table entry is checked, in table order.
        for (int i = 0; i < table.Count(); ++i) {
            selected.push_back(i);
        }
    } else {
        const std::string deviceName = DeviceNameFor(device);
        // A negative index means the name is not in the table; the fallbacks below then try a
        // hidraw node and a named port.
        int index = table.IndexOf(deviceName);
        // A HID charger given by its hidraw node (or virtual socket).
        for (int i = 0; index < 0 && i < table.Count(); ++i) {
            const std::optional<DoctorTarget> target =
                TargetOf(table.At(i), interfaces, virtualSerial);
            if (target && target->hid && target->node == device) {
                index = i;
            }
        }
        if (index < 0) {
            const std::optional<DeviceName> name = ParseDeviceName(deviceName);
            std::error_code error;
            // Only a serial name with a number other than 0 is tried as a port that discovery did
            // not list.
            if (name && name->kind == DeviceKind::Serial && name->number != 0) {
                const std::optional<std::string> node = SerialNodeForComNumber(name->number);
                // A port discovery does not list is checked when its node is
                // there or when it opens by its name, as update takes it
                // (\\.\COMn is no file whose existence can be asked).
                if ((node && std::filesystem::exists(*node, error)) || NamedPortOpens(deviceName)) {
                    index = table.AddNamedPort(deviceName);
                    // The added index can lie past the copied lines. Every new slot is then filled
                    // with the device's name: with 3 lines and index 3, lines grows to 4 and the
                    // new line reads, for example, "COM7".
                    if (index >= static_cast<int>(lines.size())) {
                        lines.resize(static_cast<std::size_t>(index) + 1, deviceName);
                    }
                }
            }
        }
        if (index >= 0) {
            selected.push_back(index);
        } else {
            missing = true;
        }
    }

    std::vector<DoctorBlock> blocks;
    for (const int index : selected) {
        const DeviceEntry entry = table.At(index);
        // The table's line is in the code page; DoctorBlock keeps it as UTF-8.
        const std::string line = CodePageToUtf8(lines[static_cast<std::size_t>(index)]);
        if (const std::optional<DoctorTarget> target = TargetOf(entry, interfaces, virtualSerial)) {
            blocks.push_back(CheckDevice(*target, line));
        } else {
            // An entry that no longer resolves to a node gets one access Problem, with the fix
            // that ExplainPortFailure gives for ENODEV.
            blocks.push_back({entry.deviceName,
                              "",
                              line,
                              {{"access", CheckStatus::Problem, "the device has no node any more",
                                ExplainPortFailure("", ENODEV)}}});
        }
        // A charger always counts. A plain port counts with --include-com, or when a device was
        // named, because that device is then the only one selected.
        blocks.back().counted = !entry.IsPlainPort() || includeComPorts || !device.empty();
    }
    // The count is taken before the virtual directory's block is added, so the summary counts
    // devices only. That block still counts towards problems and warnings, since its counted flag
    // stays true.
    const std::size_t deviceBlocks = blocks.size();
    if (const auto directory = VirtualDeviceDirectory()) {
        blocks.push_back(CheckVirtualDirectory(*directory));
    }

    int problems = 0;
    int warnings = 0;
    int plainPortProblems = 0;  // on plain ports left out of the verdict
    // A block left out of the verdict adds only its problems to plainPortProblems; its warnings
    // are dropped.
    for (const DoctorBlock& block : blocks) {
        for (const DoctorCheck& check : block.checks) {
            if (!block.counted) {
                plainPortProblems += check.status == CheckStatus::Problem ? 1 : 0;
                continue;
            }
            problems += check.status == CheckStatus::Problem ? 1 : 0;
            warnings += check.status == CheckStatus::Warning ? 1 : 0;
        }
    }

    // A discovery error goes to standard error in both formats, before any block is printed.
    if (!rebuild.discoveryError.empty()) {
        std::cerr << TerminalSafe(rebuild.discoveryError) << '\n';
    }
    if (json) {
        nlohmann::json out = nlohmann::json::array();
        for (const DoctorBlock& block : blocks) {
            out.push_back(BlockJson(block));
        }
        // With error_handler_t::replace, a field that is not valid UTF-8 is dumped with
        // replacement characters instead of throwing.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // Blocks are separated by one blank line.
            std::cout << (i == 0 ? "" : "\n");
            PrintBlock(blocks[i]);
        }
        // When the named device was not found, no summary is printed; the blocks can then hold
        // only the virtual directory's.
        if (!missing) {
            // For example: "2 devices checked: 1 problem, 0 warnings. An upgrade would fail until
            // the problems are fixed."
            std::cout << (blocks.empty() ? "" : "\n") << deviceBlocks << " device"
                      << (deviceBlocks == 1 ? "" : "s") << " checked: " << problems << " problem"
                      << (problems == 1 ? "" : "s") << ", " << warnings << " warning"
                      << (warnings == 1 ? "" : "s");
            if (plainPortProblems > 0) {
                std::cout << " (and " << plainPortProblems << " problem"
                          << (plainPortProblems == 1 ? "" : "s")
                          << " on plain ports, which count only with --include-com)";
            }
            std::cout << ". "
                      << (deviceBlocks == 0 ? "No charger to upgrade."
                          : problems > 0    ? "An upgrade would fail until the problems are fixed."
                                            : "Nothing stands in the way of an upgrade.")
                      << '\n';
        }
    }
    // A named device that was not found gives exit status 2, even after the JSON or the blocks
    // have been printed.
    if (missing) {
        std::cerr << "velmorin-cli doctor: "
                  << TerminalSafe("no device " + device +
                                  " is connected; `velmorin-cli list --include-com` shows the "
                                  "devices")
                  << '\n';
        return FinishOutput(2);
    }
    // With nothing to check, the device-not-found text is added and the status is 1.
    if (deviceBlocks == 0) {
        std::cerr << kTextDeviceNotFound << '\n';
    }
    // Warnings never raise the status: it is 1 only for a counted problem or for no device at all.
    return FinishOutput(problems > 0 || deviceBlocks == 0 ? 1 : 0);
}

}  // namespace velmorin::cli
