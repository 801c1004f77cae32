// SPDX-License-Identifier: MIT
// velmorin-cli and the production line: the sender that runs while update
// and station record upgrades, `line status`, `line push`, and the line's
// line's state beside the history.
#pragma once

#include <memory>
#include <string>

#include "session/line_sender.h"

namespace velmorin::cli {

// --line and --line-token-file as given (CLI11 fills them from
// VELMORIN_LINE and VELMORIN_LINE_TOKEN_FILE when they are not).
LineSettings LineSettingsFrom(const std::string& url, const std::string& tokenFile);

// The sender of a command that records upgrades: started with the command,
// pushing as the history grows; Finish pushes what is left, waits a few
// seconds at most and says on standard error how many lines still wait.
// The line never changes the command's exit status.
class CommandLineSender {
public:
    // Nothing happens without a line.
    explicit CommandLineSender(const LineSettings& settings);
    ~CommandLineSender();
    CommandLineSender(const CommandLineSender&) = delete;
    CommandLineSender& operator=(const CommandLineSender&) = delete;
    // A line was written to the history (a run journal calls it).
    void Notify();
    // Why the line takes none of the lines until the token file changes;
    // empty when nothing keeps it from them (or there is no line).
    std::string TokenProblem() const;
    void Finish();

private:
    std::unique_ptr<LineSender> m_sender;
};

// `velmorin-cli line status`: the line's address, the lines waiting and
// since when, the last push and its answer, the lines refused. Exit status
// 0; 1 when lines have waited longer than a minute; 2 when no line is set
// and the history names none either.
int RunLineStatusCommand(const LineSettings& settings, bool json);

// `velmorin-cli line push`: pushes now and waits for the line's answers.
// Exit status 0 when every line is acknowledged; 1 with the reason when
// lines still wait; 2 when no line is set.
int RunLinePushCommand(const LineSettings& settings);

}  // namespace velmorin::cli
