// SPDX-License-Identifier: MIT
// The line from a terminal: the sender around update and station, and the
// line's state beside the history.
#include "line_command.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "image/file_path.h"
#include "output.h"
#include "session/history_time.h"
#include "session/ledger.h"
#include "terminal_text.h"

namespace velmorin::cli {
namespace {

// How long update and station wait for the line as they end.
constexpr auto kFinalPush = std::chrono::seconds(3);
// Lines waiting longer than this make `line status` fail.
constexpr auto kWaitedTooLong = std::chrono::minutes(1);

// Chooses the singular only for exactly one, so 1 gives "1 line" and both 0 and 3 take "lines", as
// in "0 lines" and "3 lines".
std::string Lines(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}

}  // namespace

// The URL is copied as given, even when it is empty; whether a line is set is left to
// settings.Enabled(). An empty token file name leaves tokenFile at its default instead of turning
// "" into a path.
LineSettings LineSettingsFrom(const std::string& url, const std::string& tokenFile) {
    LineSettings settings;
    settings.url = url;
    if (!tokenFile.empty()) {
        settings.tokenFile = PathFromText(tokenFile);
    }
    return settings;
}

// Without a line or a history path, m_sender stays null, and Notify, TokenProblem and Finish then
// do nothing. Otherwise the sender starts at once, so it can push while the command is still
// writing.
CommandLineSender::CommandLineSender(const LineSettings& settings) {
    const std::filesystem::path history = DefaultLedgerPath();
    if (!settings.Enabled() || history.empty()) {
        return;
    }
    // Bounded so that the command's end never waits long on a line that
    // does not answer.
    LineSenderTiming timing;
    // 2000 ms to connect and 3000 ms in all for each request.
    timing.connectTimeoutMs = 2000;
    timing.totalTimeoutMs = 3000;
    m_sender = std::make_unique<LineSender>(settings, history, timing);
    m_sender->Start();
}

CommandLineSender::~CommandLineSender() = default;

void CommandLineSender::Notify() {
    if (m_sender) {
        m_sender->Notify();
    }
}

std::string CommandLineSender::TokenProblem() const {
    return m_sender ? m_sender->TokenProblem() : std::string();
}

void CommandLineSender::Finish() {
    if (!m_sender) {
        return;
    }
    // The push comes before Stop, so whatever the command wrote last still gets its chance within
    // kFinalPush. The outcome goes only to standard error and never to a return value.
    const LinePushResult pushed = m_sender->PushNow(kFinalPush);
    m_sender->Stop();
    if (pushed.acknowledged) {
        std::cerr << "velmorin-cli: the line has every line of the history\n";
    } else {
        std::cerr << "velmorin-cli: " << Lines(pushed.waiting) << " wait for the line ("
                  << TerminalSafe(pushed.reason)
                  << "); they go with the next upgrade or `velmorin-cli line push`\n";
    }
}

// Exit status 2 when no history folder is known or no URL can be found, and 1 when the line state
// file cannot be read. The URL from the settings wins, and the one stored in the state is used
// only when no line is given.
int RunLineStatusCommand(const LineSettings& settings, bool json) {
    const std::filesystem::path history = DefaultLedgerPath();
    if (history.empty()) {
        std::cerr << "velmorin-cli line status: no folder for the history is known\n";
        return 2;
    }
    std::string error;
    const std::optional<LineState> read = ReadLineState(LineStatePath(history), error);
    if (!read) {
        std::cerr << "velmorin-cli line status: " << TerminalSafe(error) << '\n';
        return 1;
    }
    LineState state = *read;
    const std::string url = settings.Enabled() ? settings.url : state.url;
    if (url.empty()) {
        std::cerr << "velmorin-cli line status: no line is set: give --line URL (or "
                     "VELMORIN_LINE)\n";
        return 2;
    }
    // A reset state has offset 0, so every line of the history counts as waiting, and the last
    // push and the refused lines of the old URL are dropped.
    if (url != state.url) {
        // Another line has none of the lines yet.
        state = LineState{};
    }
    const LineBacklog backlog = WaitingLines(history, state.offset);
    // Prefers the stored waitingSince and falls back to the time of the first waiting line.
    std::string since = state.waitingSince.empty() ? backlog.firstTime : state.waitingSince;
    bool late = false;
    // Late when lines wait and their time cannot be parsed or is over a minute old. For example,
    // lines waiting for 90 seconds give exit status 1. With nothing waiting, since is cleared, so
    // JSON shows an empty string.
    if (backlog.lines > 0) {
        const auto when = ParseHistoryTime(since);
        late = !when || std::chrono::system_clock::now() - *when > kWaitedTooLong;
    } else {
        since.clear();
    }
    if (json) {
        nlohmann::ordered_json object = {{"url", url},
                                         {"history", TextOfPath(history)},
                                         {"acknowledged_bytes", state.offset},
                                         {"waiting_lines", backlog.lines},
                                         {"waiting_since", since},
                                         {"last_push", state.lastPush},
                                         {"last_answer", state.lastAnswer},
                                         {"refused", RefusedLinesJson(state.refused)}};
        // Indent 2, non-ASCII kept as is, and invalid UTF-8 in any field replaced instead of
        // making dump throw.
        std::cout << object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
        std::cout << "Line: " << TerminalSafeField(url) << '\n'
                  << "History: " << TerminalSafeField(TextOfPath(history)) << '\n'
                  << "Waiting: "
                  << (backlog.lines == 0
                          ? "none"
                          : Lines(backlog.lines) + (since.empty() ? "" : " since " + since))
                  << '\n'
                  << "Last push: "
                  << (state.lastPush.empty()
                          ? std::string("never")
                          : state.lastPush + ": " + TerminalSafeField(state.lastAnswer))
                  << '\n';
        if (!state.refused.empty()) {
            std::cout << "Refused: " << Lines(state.refused.size())
                      << " passed over (the line would not take them):\n";
            for (const RefusedLine& refused : state.refused) {
                std::cout << "  at byte " << refused.offset
                          << (refused.runId.empty() ? "" : ", run " + refused.runId) << ", "
                          << refused.time << ": " << TerminalSafeField(refused.reason) << '\n';
            }
        }
    }
    // The status, 1 only when late, is handed to FinishOutput, which gives the final exit status.
    return FinishOutput(late ? 1 : 0);
}

int RunLinePushCommand(const LineSettings& settings) {
    if (!settings.Enabled()) {
        std::cerr << "velmorin-cli line push: no line is set: give --line URL (or "
                     "VELMORIN_LINE)\n";
        return 2;
    }
    const std::filesystem::path history = DefaultLedgerPath();
    if (history.empty()) {
        std::cerr << "velmorin-cli line push: no folder for the history is known\n";
        return 2;
    }
    // Built without a timing and never started: one PushNow with up to ten minutes to wait does
    // all the work here.
    LineSender sender(settings, history);
    const LinePushResult pushed = sender.PushNow(std::chrono::minutes(10));
    std::cout << "Sent: " << Lines(pushed.sent) << '\n';
    if (pushed.refused > 0) {
        std::cout << "Refused: " << Lines(pushed.refused)
                  << " passed over (`velmorin-cli line status` says why)\n";
    }
    if (!pushed.acknowledged) {
        std::cout << "Waiting: " << Lines(pushed.waiting) << '\n';
        std::cerr << "velmorin-cli line push: " << TerminalSafe(pushed.reason) << '\n';
    }
    // Refused lines alone do not fail the command; only lines still waiting after the push give 1.
    return FinishOutput(pushed.acknowledged ? 0 : 1);
}

}  // namespace velmorin::cli
