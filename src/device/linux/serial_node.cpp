// SPDX-License-Identifier: MIT
// COM numbers of Linux serial nodes: ttyS<k> is COM(k+1), ttyUSB<k>
// COM(k+33), ttyACM<k> COM(k+65), ttyAMA<k> COM(k+97), rfcomm<k> COM(k+129),
// k from 0 to 31.
#include "device/serial_node.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "device/virtual/virtual_devices.h"

namespace velmorin {
namespace {

// One kind of kernel tty name; node k of the family gets COM number firstPort + k, so ttyUSB3 is
// COM36.
struct NodeFamily {
    std::string_view prefix;
    std::uint32_t firstPort;
};

// The families start 32 apart and each holds 32 nodes, so their number ranges (1-32, 33-64, 65-96,
// 97-128, 129-160) never overlap and each COM number maps back to one node.
constexpr std::array<NodeFamily, 5> kFamilies = {{
    {"ttyS", 1},
    {"ttyUSB", 33},
    {"ttyACM", 65},
    {"ttyAMA", 97},
    {"rfcomm", 129},
}};
constexpr std::uint32_t kNodesPerFamily = 32;

}  // namespace

std::optional<std::uint32_t> ComNumberForTty(std::string_view ttyName) {
    for (const NodeFamily& family : kFamilies) {
        if (ttyName.substr(0, family.prefix.size()) != family.prefix) {
            continue;
        }
        // Only one or two digits follow the prefix, which keeps stoul within range and rejects
        // names such as ttySAC0 or ttyUSB100; a leading zero is accepted, so ttyS05 and ttyS5 are
        // both COM6.
        const std::string_view digits = ttyName.substr(family.prefix.size());
        if (digits.empty() || digits.size() > 2 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            continue;
        }
        const std::uint32_t k = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
        // Numbers 32 to 99 parse but belong to no port; the loop goes on to the other prefixes,
        // which cannot match, and ends with nothing.
        if (k < kNodesPerFamily) {
            return family.firstPort + k;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SystemNodeForComNumber(std::uint32_t port) {
    for (const NodeFamily& family : kFamilies) {
        // The reverse of ComNumberForTty: 36 falls in [33, 65) and gives "/dev/ttyUSB3"; 0 and
        // anything above 160 give nothing.
        if (port >= family.firstPort && port < family.firstPort + kNodesPerFamily) {
            return "/dev/" + std::string(family.prefix) + std::to_string(port - family.firstPort);
        }
    }
    return std::nullopt;
}

bool SerialNodeExists(const std::string& node) {
    std::error_code error;
    // The error_code overload does not throw; when existence cannot be checked, the node counts as
    // absent.
    return std::filesystem::exists(node, error);
}

std::optional<std::string> SerialNodeForComNumber(std::uint32_t port) {
    const auto system = SystemNodeForComNumber(port);
    std::error_code error;
    // A present system node wins over a virtual device; among virtual devices sharing a number,
    // the first in file-name order is taken.
    if (system && std::filesystem::exists(*system, error)) {
        return system;
    }
    for (const VirtualSerialDevice& device : ReadVirtualDevices().serial) {
        if (device.portNumber == port) {
            return device.node;
        }
    }
    return std::nullopt;
}

}  // namespace velmorin
