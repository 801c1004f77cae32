// SPDX-License-Identifier: MIT
// The line's word on an arriving charger: whether any station of the line
// completed it with the same file. The question is bounded (1 s by
// default) so that a station never waits long on a line that is down; the
// station then decides from its own history.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "session/line_settings.h"

namespace velmorin {

struct LineCompletion {
    std::string station;  // the station's name on the line (its token's name)
    std::string time;     // as the history writes it
};

struct LineVerdict {
    bool asked = false;                        // the line answered
    std::optional<LineCompletion> completion;  // the charger's latest completion with the file
    std::string reason;                        // when not asked: why ("127.0.0.1:8470: ...")
};

class LineLookup {
public:
    explicit LineLookup(LineSettings settings,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

    // Asks the line about the charger (its model and serial number, UTF-8)
    // and the file (its SHA-256 as 64 lowercase hex digits). Never throws.
    LineVerdict Find(const std::string& model, const std::string& serialNumber,
                     const std::string& fileSha256) const;

private:
    const LineSettings m_settings;
    const std::chrono::milliseconds m_limit;
};

}  // namespace velmorin
