// SPDX-License-Identifier: MIT
// Store and forward to the production line: the history is written first,
// as always; the sender then pushes the lines the line has not acknowledged,
// in batches, from the byte offset it reached, and remembers that offset in
// "<history>.line" beside the history (with the line's address, the last
// push and its answer, and since when lines wait), so that a restart, a
// dead network or a stopped service loses nothing and a line is only sent
// again when its answer was lost (the line stores each line once). Tests
// put a small HTTP server on 127.0.0.1 in the line's place.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session/line_settings.h"

namespace velmorin {

// The most lines one push sends.
inline constexpr std::size_t kLineBatchLines = 100;

// The answer to a token the line does not know (or revoked).
inline constexpr std::string_view kLineTokenRefused = "the line refused this station's token";

// A line of the history the line refused (or that is no history line at
// all); it is passed over so that the lines after it still go.
struct RefusedLine {
    std::uint64_t offset = 0;  // where the line begins in the history
    std::string runId;         // as sent; empty when the line could not be read
    std::string reason;        // the line's answer, or why it was not sent
    std::string time;          // when it was refused
};

// What "<history>.line" holds.
struct LineState {
    std::string url;                   // the line the offset belongs to
    std::uint64_t offset = 0;          // bytes of the history acknowledged, whole lines only
    std::string lastPush;              // when the last push was tried (as the history writes times)
    std::string lastAnswer;            // what the line answered then ("stored 3, 0 duplicates")
    std::string waitingSince;          // since when lines wait; empty when none wait
    std::vector<RefusedLine> refused;  // the latest refused lines, oldest first
};

// The refused lines as the state file and `line status --json` give them.
nlohmann::ordered_json RefusedLinesJson(const std::vector<RefusedLine>& refused);

// "<history>.line".
std::filesystem::path LineStatePath(const std::filesystem::path& historyPath);
// The state file's content; an empty state when there is none. Nothing,
// with `error` set, when it exists but cannot be read.
std::optional<LineState> ReadLineState(const std::filesystem::path& statePath, std::string& error);
// Writes the state: a temporary file beside it, then renamed over it, so
// that a reader never sees half of it. Empty on success, else why not.
std::string WriteLineState(const std::filesystem::path& statePath, const LineState& state);

// A history line as the line takes it: the object of the line, given a
// run_id when it has none (an older history's line, or another object): the
// first 32 hex digits of the SHA-256 of the line's text, the same each time
// it is sent. Nothing when the text is no JSON object.
std::optional<std::string> LineForSending(std::string_view line);

// The lines of the history after `offset` (whole lines, blank ones not
// counted), and the time the first of them gives, if any.
struct LineBacklog {
    std::uint64_t lines = 0;
    std::string firstTime;
};
LineBacklog WaitingLines(const std::filesystem::path& historyPath, std::uint64_t offset);

struct LinePushResult {
    bool acknowledged = false;  // every whole line of the history is acknowledged (or refused)
    std::uint64_t sent = 0;     // lines the line took in this push (duplicates included)
    std::uint64_t refused = 0;  // lines refused and passed over in this push
    std::uint64_t waiting = 0;  // lines still waiting after it
    std::string reason;         // why lines wait; empty when none do
};

struct LineSenderTiming {
    std::chrono::milliseconds firstRetry{1000};     // after a failed push, doubling...
    std::chrono::milliseconds longestRetry{60000};  // ...up to this
    // How often the thread looks whether the history grew, besides Notify.
    std::chrono::milliseconds poll{1000};
    long connectTimeoutMs = 3000;
    long totalTimeoutMs = 15000;
};

class LineSender {
public:
    // Pushes the history at `historyPath` to `settings`' line.
    LineSender(LineSettings settings, std::filesystem::path historyPath,
               LineSenderTiming timing = {});
    // Stops the thread (a push under way ends first).
    ~LineSender();
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;

    // The thread: pushes when the history grows (Notify, or seen on its own
    // every poll), waits 1 s doubling to 60 s after a failed push, and after
    // the line refused the token, until the token file says another.
    void Start();
    void Stop();
    // A line was written to the history.
    void Notify();
    // Pushes now, whatever the back-off, and waits at most `wait` for the
    // outcome. With the thread started the thread pushes; without, the
    // calling thread does. A push not over within `wait` goes on; the
    // result then says the lines still wait, "no answer yet".
    LinePushResult PushNow(std::chrono::milliseconds wait);

    // The state as the last push left it.
    LineState State() const;
    // Why the line takes none of this station's lines until its token file
    // changes (the token refused, or the file unreadable); empty otherwise.
    std::string TokenProblem() const;

private:
    enum class Failure { None, Network, Token };
    LinePushResult Push(Failure& failure);
    void Run();
    std::string TokenText(std::string& error) const;

    const LineSettings m_settings;
    const std::filesystem::path m_historyPath;
    const std::filesystem::path m_statePath;
    const LineSenderTiming m_timing;

    std::mutex m_pushMutex;  // one push at a time, with the state file it writes
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    LineState m_state;
    LinePushResult m_lastResult;
    bool m_stopping = false;
    bool m_notified = false;
    std::uint64_t m_requested = 0;  // pushes asked for by PushNow
    std::uint64_t m_served = 0;     // of those, the ones a finished push began after
    std::chrono::steady_clock::time_point m_retryAt{};
    std::chrono::milliseconds m_retryDelay{0};
    std::optional<std::string> m_refusedToken;  // the token the line refused
    std::string m_tokenProblem;                 // and why, as TokenProblem says it
    std::thread m_thread;
};

}  // namespace velmorin
