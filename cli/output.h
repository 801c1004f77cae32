// SPDX-License-Identifier: MIT
// A command's output: JSON as --json prints it, and the end of the output:
// what it printed must have reached its destination (a full disk, a closed
// pipe), or the exit status says so.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velmorin::cli {

// Prints one JSON value for --json, indented, with bytes that are not UTF-8
// replaced, and a line end.
void PrintJson(const nlohmann::json& value);

// Flushes standard output. When any write to it failed, prints
// "velmorin-cli: cannot write the output: <reason>" on standard error (the
// reason left out when an earlier write failed and none is known now) and
// returns 1, or `status` when that is already a failure (not 0); otherwise
// returns `status`. Call it last, with the status the command would return.
int FinishOutput(int status);

}  // namespace velmorin::cli
