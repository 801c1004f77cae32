// SPDX-License-Identifier: MIT
// Where a station's records go beyond its own history: the production
// line's service (velmorin-line) and the file holding this station's token.
// A window or velmorin-cli fills it in (options, environment, a dialog) and
// hands it to the sender and the station.
#pragma once

#include <filesystem>
#include <string>

namespace velmorin {

struct LineSettings {
    std::string url;  // the service's base address (http://host:8470); empty: no line
    std::filesystem::path tokenFile;  // one line: the token `velmorin-line token add` printed

    bool Enabled() const { return !url.empty(); }
};

}  // namespace velmorin
