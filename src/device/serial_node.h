// SPDX-License-Identifier: MIT
// COM port numbers and the system's serial nodes. The numbers are fixed per
// node so that they do not shift when other devices come and go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin {

// The COM number of a tty by its kernel name (ttyUSB0 is COM33), or nothing
// for ttys that are not serial ports.
std::optional<std::uint32_t> ComNumberForTty(std::string_view ttyName);

// The system's node for COMn ("/dev/ttyUSB0" for COM33), or nothing when no
// kind of port has that number.
std::optional<std::string> SystemNodeForComNumber(std::uint32_t port);

// Whether a serial node is there: on Linux its file exists; on Windows,
// where a device (\\.\COMn, a terminal under Wine) is no file whose
// attributes can be read, it opens or another program holds it.
bool SerialNodeExists(const std::string& node);

// The node to open for COMn: the system's node when it exists, else a
// virtual serial device with that number.
std::optional<std::string> SerialNodeForComNumber(std::uint32_t port);

}  // namespace velmorin
