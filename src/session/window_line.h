// SPDX-License-Identifier: MIT
// The line a window program sends its history to, and what its Line...
// dialog shows of it. The address and the token file each come from the
// command line (--line URL, --line-token-file FILE), else from the
// environment (VELMORIN_LINE, VELMORIN_LINE_TOKEN_FILE), else from the
// setting the dialog keeps for the user, as velmorin-cli takes them from
// its options and the environment.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/line_sender.h"
#include "session/line_settings.h"

namespace velmorin {

// What the command line and the environment say; each field unset when
// neither does.
struct LineOverrides {
    std::optional<std::string> url;
    std::optional<std::filesystem::path> tokenFile;
    // "--line needs the line's address": the command line cannot be used.
    std::string error;

    bool Any() const { return url.has_value() || tokenFile.has_value(); }
};

// `arguments`: the program's, without the program itself (UTF-8; "--line
// URL" or "--line=URL", the same for --line-token-file). `environmentUrl`
// and `environmentTokenFile`: the variables' values, empty when unset.
LineOverrides ParseLineOverrides(const std::vector<std::string>& arguments,
                                 std::string_view environmentUrl,
                                 std::string_view environmentTokenFile);

// The line to use: each field overridden, or as kept.
LineSettings ChooseLine(const LineOverrides& overrides, const LineSettings& kept);

// Why `url` cannot be a line's address ("the line's address begins with
// http:// or https://"); empty when it can, or when it is empty (no line).
std::string LineAddressProblem(std::string_view url);

// A window's sender of the history at `historyPath` to `line`, started;
// none without a line or without a history.
std::unique_ptr<LineSender> StartWindowLineSender(const LineSettings& line,
                                                  const std::filesystem::path& historyPath);

// As a window closes, its runs' last lines written: what the line takes
// within 3 s goes, then the sender ends; the next start of a window or of
// velmorin-cli sends the rest.
void EndWindowLineSender(std::unique_ptr<LineSender>& sender);

// The line's state as `sender` has it, or as "<history>.line" says without
// a sender.
LineState CurrentLineState(const LineSender* sender, const std::filesystem::path& historyPath);

// The line's state in the dialog's words.
struct LineStateTexts {
    std::string waiting;   // "No line waiting" or "3 lines waiting since TIME"
    std::string lastPush;  // "TIME: ANSWER" or "none yet"
    std::string refused;   // "2 lines refused, the latest: REASON"; empty when none
};

// `state` as the sender (or "<history>.line") has it, for the line at
// `url`, over the history at `historyPath` (whose lines after the
// acknowledged offset are counted).
LineStateTexts DescribeLineState(const LineState& state, const std::string& url,
                                 const std::filesystem::path& historyPath);

}  // namespace velmorin
