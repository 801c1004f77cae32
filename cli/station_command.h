// SPDX-License-Identifier: MIT
// The production-line mode: watches for chargers and upgrades each one that
// arrives, in parallel with the others, once per serial number.
#pragma once

#include <functional>
#include <string>

#include "session/line_settings.h"

namespace velmorin::cli {

struct StationCommandOptions {
    std::string path;          // the update file
    std::string model;         // --model: only chargers whose model text holds it
    std::string slotsPath;     // --slots: the slot names file
    int count = 0;             // --count: end after this many completions (0: until Ctrl-C)
    bool json = false;         // --json: one JSON object per event on standard output
    bool again = false;        // --again: chargers done before with this file are upgraded too
    std::string operatorName;  // --operator: the name the history records
    LineSettings line;         // --line, --line-token-file: the line asked about each arrival
    // Called after each line the session's runs add to the history (the
    // sender pushing them to the line is woken by it); may be empty.
    std::function<void()> lineWritten;
    // Why the line takes none of the station's lines until its token file
    // changes, empty when nothing keeps it from them; asked at each scan,
    // told once when it begins. May be empty.
    std::function<std::string()> lineTokenProblem;
};

// Exit status: 0 after --count completions, or after Ctrl-C, when no charger
// failed without completing later; 1 when one did, or the file is rejected;
// 2 for bad options (a slots file that cannot be read).
int RunStationCommand(const StationCommandOptions& options);

}  // namespace velmorin::cli
