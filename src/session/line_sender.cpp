// SPDX-License-Identifier: MIT
// The history pushed to the line in batches, from the offset the line
// acknowledged.
#include "session/line_sender.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <utility>

#include "image/file_path.h"
#include "image/sha256.h"
#include "online/line_client.h"
#include "session/ledger.h"

namespace velmorin {
namespace {

// The line takes bodies up to 1 MiB; a batch stays well below.
constexpr std::size_t kBatchBytes = 768 * 1024;
// How many refused lines the state file remembers.
constexpr std::size_t kRefusedKept = 50;

// The current time in the history's format, stamped on pushes, refusals and waitingSince.
std::string Now() {
    return LedgerTime(std::chrono::system_clock::now());
}

// One whole line of the history.
struct HistoryLine {
    // end is begin plus the text's length plus one for its line end, so storing end as the offset
    // resumes exactly at the next line.
    std::uint64_t begin = 0;
    std::uint64_t end = 0;  // after its line end
    std::string text;       // without the line end
};

// Up to `count` whole lines from `offset` (a line still being written, with
// no line end yet, is left for later).
std::vector<HistoryLine> ReadLines(const std::filesystem::path& path, std::uint64_t offset,
                                   std::size_t count) {
    // The offset counts the CR of a CRLF line before it is dropped from text. For example "ab\r\n"
    // at offset 10 gives begin 10, end 14 and text "ab". getline sets eof only for a last piece
    // without a line end, so that piece is left for a later read.
    std::vector<HistoryLine> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
        return lines;
    }
    std::string text;
    while (lines.size() < count && std::getline(in, text)) {
        if (in.eof()) {
            break;  // no line end: not whole yet
        }
        HistoryLine line;
        line.begin = offset;
        offset += text.size() + 1;
        line.end = offset;
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        line.text = std::move(text);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Empty or only spaces, tabs and CRs: such lines advance the offset but are never sent.
bool Blank(std::string_view text) {
    return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A missing or unreadable history counts as size 0. Callers then see it as shorter than any
// nonzero offset and start again from 0.
std::uint64_t HistorySize(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// The reason an answer gives: its {"error": ...}, else its status.
std::string ReasonOf(const LineAnswer& answer) {
    // Without an answer, the transport's error text; otherwise the body's error string, else the
    // bare status.
    if (!answer.Answered()) {
        return answer.error;
    }
    const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        return body["error"].get<std::string>();
    }
    return "HTTP " + std::to_string(answer.status);
}

// Summarises a 200 answer's counts, for example "stored 3, 0 duplicates"; a body that is not an
// object gives just "stored".
std::string StoredText(const LineAnswer& answer) {
    const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    if (!body.is_object()) {
        return "stored";
    }
    return "stored " + std::to_string(body.value("stored", 0)) + ", " +
           std::to_string(body.value("duplicates", 0)) + " duplicates";
}

// Keeps the refused list sorted by offset with no duplicates, so a line judged again after a
// stopped push is not listed twice. Above kRefusedKept entries, the lowest offset is dropped,
// which may be the line just added.
void Refuse(LineState& state, const HistoryLine& line, std::string runId, std::string reason) {
    for (const RefusedLine& refused : state.refused) {
        if (refused.offset == line.begin) {
            return;  // refused in an earlier push that stopped after it
        }
    }
    // In the history's order, whichever way each was found.
    const auto place =
        std::find_if(state.refused.begin(), state.refused.end(),
                     [&](const RefusedLine& refused) { return refused.offset > line.begin; });
    state.refused.insert(place, {line.begin, std::move(runId), std::move(reason), Now()});
    if (state.refused.size() > kRefusedKept) {
        state.refused.erase(state.refused.begin());
    }
}

// Reads back the run_id that LineForSending put in the text, for the refusal record.
std::string RunIdOf(const std::string& sent) {
    const nlohmann::json object = nlohmann::json::parse(sent, nullptr, false);
    return object.is_object() ? object.value("run_id", std::string()) : std::string();
}

}  // namespace

// The state sits beside the history: history.jsonl gives history.jsonl.line.
std::filesystem::path LineStatePath(const std::filesystem::path& historyPath) {
    std::filesystem::path path = historyPath;
    path += ".line";
    return path;
}

// A missing state file is a fresh state (offset 0, nothing refused), not an error. A file that
// cannot be read or is not a JSON object, or a field of the wrong type (value throws type_error,
// caught below), gives nullopt and sets error.
std::optional<LineState> ReadLineState(const std::filesystem::path& statePath, std::string& error) {
    LineState state;
    std::error_code exists;
    if (!std::filesystem::exists(statePath, exists)) {
        return state;
    }
    std::ifstream in(statePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json object = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || !object.is_object()) {
        error = "cannot read " + TextOfPath(statePath) + ": it holds no state of the line";
        return std::nullopt;
    }
    try {
        state.url = object.value("url", std::string());
        state.offset = object.value("offset", std::uint64_t{0});
        state.lastPush = object.value("last_push", std::string());
        state.lastAnswer = object.value("last_answer", std::string());
        state.waitingSince = object.value("waiting_since", std::string());
        if (object.contains("refused") && object["refused"].is_array()) {
            for (const auto& refused : object["refused"]) {
                state.refused.push_back({refused.value("offset", std::uint64_t{0}),
                                         refused.value("run_id", std::string()),
                                         refused.value("reason", std::string()),
                                         refused.value("time", std::string())});
            }
        }
    } catch (const nlohmann::json::exception& e) {
        error = "cannot read " + TextOfPath(statePath) + ": " + e.what();
        return std::nullopt;
    }
    return state;
}

nlohmann::ordered_json RefusedLinesJson(const std::vector<RefusedLine>& refused) {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const RefusedLine& line : refused) {
        lines.push_back({{"offset", line.offset},
                         {"run_id", line.runId},
                         {"reason", line.reason},
                         {"time", line.time}});
    }
    return lines;
}

// Writes a temporary sibling and renames it over the state file, so another program reading it
// finds the old or the new whole contents. The replace handler turns bytes that are not UTF-8 into
// U+FFFD instead of throwing.
std::string WriteLineState(const std::filesystem::path& statePath, const LineState& state) {
    nlohmann::ordered_json object = {{"url", state.url},
                                     {"offset", state.offset},
                                     {"last_push", state.lastPush},
                                     {"last_answer", state.lastAnswer},
                                     {"waiting_since", state.waitingSince},
                                     {"refused", RefusedLinesJson(state.refused)}};
    const std::string text =
        object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::filesystem::path temporary = statePath;
    // A random suffix keeps two programs writing at the same moment off each other's temporary
    // file.
    temporary += ".tmp-" + std::to_string(std::random_device()());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        // Flushing first makes a write error show on the stream before it is checked; a failed
        // temporary is removed.
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return "cannot write " + TextOfPath(temporary);
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, statePath, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return "cannot write " + TextOfPath(statePath) + ": " + error.message();
    }
    return {};
}

// Returns nullopt for a line that is not a JSON object, so the push refuses it locally. Otherwise
// the line is re-dumped compactly; ordered_json keeps the field order, and a run_id added here
// goes last.
std::optional<std::string> LineForSending(std::string_view line) {
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    // A run_id the line has is kept, whatever else the line holds; the
    // line judges the rest.
    const auto runId = object.find("run_id");
    if (runId == object.end() || !runId->is_string() || runId->get<std::string>().empty()) {
        // The same line gets the same run_id each time: the line stores it
        // once however often it is sent.
        const std::string digest =
            Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        // The first 32 hex digits of the raw line's SHA-256, matching the 32-digit form of run_id.
        object["run_id"] = digest.substr(0, 32);
    }
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts whole non-blank lines after offset; a last line without a line end is not counted. The
// time of the first counted line becomes the backlog's firstTime when it parses.
LineBacklog WaitingLines(const std::filesystem::path& historyPath, std::uint64_t offset) {
    LineBacklog backlog;
    if (HistorySize(historyPath) < offset) {
        offset = 0;  // a new history: all of it waits
    }
    std::ifstream in(historyPath, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
        return backlog;
    }
    std::string text;
    while (std::getline(in, text)) {
        if (in.eof() || Blank(text)) {
            continue;
        }
        // Only the first counted line is parsed, for its time; the rest are only counted.
        if (++backlog.lines == 1) {
            if (const auto entry = ParseLedgerLine(text)) {
                backlog.firstTime = entry->time;
            }
        }
    }
    return backlog;
}

// Saved state is taken only when it names the same url. A state file that cannot be read is
// ignored here and leaves a fresh state.
LineSender::LineSender(LineSettings settings, std::filesystem::path historyPath,
                       LineSenderTiming timing)
    : m_settings(std::move(settings)),
      m_historyPath(std::move(historyPath)),
      m_statePath(LineStatePath(m_historyPath)),
      m_timing(timing) {
    std::string error;
    if (auto state = ReadLineState(m_statePath, error); state && state->url == m_settings.url) {
        m_state = std::move(*state);
    }
    m_state.url = m_settings.url;  // another line's offset says nothing of this one
}

// Stop joins the thread, so Run never outlives the object it uses.
LineSender::~LineSender() {
    Stop();
}

// Does nothing while a thread runs. After Stop has joined the thread, Start clears m_stopping and
// starts a new one.
void LineSender::Start() {
    const std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) {
        return;
    }
    m_stopping = false;
    m_thread = std::thread([this] { Run(); });
}

// Setting m_stopping under the mutex before notifying ensures Run's wait predicate sees it. Push
// also checks it between batches.
void LineSender::Stop() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// The flag makes Run push even when the history size equals the acknowledged offset. It does not
// skip a backoff in progress.
void LineSender::Notify() {
    {
        const std::lock_guard lock(m_mutex);
        m_notified = true;
    }
    m_changed.notify_all();
}

std::string LineSender::TokenProblem() const {
    const std::lock_guard lock(m_mutex);
    return m_tokenProblem;
}

LineState LineSender::State() const {
    const std::lock_guard lock(m_mutex);
    return m_state;
}

// With no running thread, the push runs on the caller's thread. Otherwise the caller takes the
// next request number and waits up to `wait` for Run to serve it. For example, with m_requested
// and m_served both 3, wanted is 4, and Run's served count reaching 4 wakes the caller. On timeout
// the result only counts the backlog.
LinePushResult LineSender::PushNow(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    if (!m_thread.joinable() || m_stopping) {
        lock.unlock();
        Failure failure = Failure::None;
        return Push(failure);
    }
    const std::uint64_t wanted = ++m_requested;
    m_changed.notify_all();
    if (m_changed.wait_for(lock, wait, [&] { return m_served >= wanted; })) {
        return m_lastResult;
    }
    LinePushResult result;
    result.waiting = WaitingLines(m_historyPath, m_state.offset).lines;
    result.acknowledged = result.waiting == 0;
    result.reason = result.acknowledged ? std::string() : "no answer yet";
    return result;
}

// No token file means an empty token and no error; otherwise the token is the file's first
// whitespace-separated word.
std::string LineSender::TokenText(std::string& error) const {
    if (m_settings.tokenFile.empty()) {
        return {};
    }
    std::ifstream in(m_settings.tokenFile, std::ios::binary);
    if (!in) {
        error = "cannot read the line's token file " + TextOfPath(m_settings.tokenFile);
        return {};
    }
    std::string token;
    in >> token;  // the first word: a line end or spaces around it are no part of it
    return token;
}

// Run wakes at the poll interval, or earlier at a retry time, or on a notify, a request or Stop. A
// request skips the backoff, refused-token and nothing-new checks below. A push that is not asked
// for happens only when there is something to do.
void LineSender::Run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        auto wakeAt = now + m_timing.poll;
        if (m_retryAt > now && m_retryAt < wakeAt) {
            wakeAt = m_retryAt;  // the next try after a failed push
        }
        m_changed.wait_until(lock, wakeAt,
                             [&] { return m_stopping || m_notified || m_requested > m_served; });
        if (m_stopping) {
            break;
        }
        const bool asked = m_requested > m_served;
        const bool notified = std::exchange(m_notified, false);
        if (!asked) {
            if (std::chrono::steady_clock::now() < m_retryAt) {
                continue;  // backing off while the line is down
            }
            // After a refusal, a push waits until the token file's first word changes. An
            // unreadable file gives the same empty word, so it waits too.
            if (m_refusedToken) {
                std::string error;
                if (TokenText(error) == *m_refusedToken) {
                    continue;  // the same token would be refused again
                }
            }
            // Any notify, pending retry, token problem or size different from the offset
            // (including a shorter, new history) leads to a push.
            if (!notified && m_retryDelay.count() == 0 && !m_refusedToken &&
                HistorySize(m_historyPath) == m_state.offset) {
                continue;  // nothing new
            }
        }
        // The request number is taken before unlocking, so requests made during the push are
        // served by a later round. max keeps m_served from going back.
        const std::uint64_t serving = m_requested;
        // The mutex is released during the network work, so Notify, State and PushNow do not block
        // on it.
        lock.unlock();
        Failure failure = Failure::None;
        LinePushResult result = Push(failure);
        lock.lock();
        // Network failures back off by doubling. For example, with firstRetry 2 s and longestRetry
        // 30 s, the delays go 2, 4, 8, 16, 30, 30 s. Any other outcome resets the delay.
        if (failure == Failure::Network) {
            m_retryDelay = m_retryDelay.count() == 0
                               ? m_timing.firstRetry
                               : std::min(m_retryDelay * 2, m_timing.longestRetry);
            m_retryAt = std::chrono::steady_clock::now() + m_retryDelay;
        } else {
            m_retryDelay = std::chrono::milliseconds(0);
            m_retryAt = {};
        }
        m_lastResult = std::move(result);
        m_served = std::max(m_served, serving);
        m_changed.notify_all();
    }
}

// m_pushMutex keeps a caller-thread push and Run's push from overlapping.
LinePushResult LineSender::Push(Failure& failure) {
    const std::lock_guard push(m_pushMutex);
    LinePushResult result;
    failure = Failure::None;
    std::string problem;
    // The state file may have moved on (another program of this computer
    // pushed): it is the one record of what the line has.
    std::optional<LineState> loaded = ReadLineState(m_statePath, problem);
    // If the state file cannot be read, the state held in memory is used.
    LineState state = loaded ? std::move(*loaded) : State();
    if (state.url != m_settings.url) {
        // Another line has none of these lines yet.
        state = LineState{};
        state.url = m_settings.url;
    }
    if (HistorySize(m_historyPath) < state.offset) {
        state.offset = 0;  // a new history: shorter than what was acknowledged
    }
    // Writes the state file and mirrors it into m_state. Only the first write error is kept in
    // problem.
    const auto save = [&] {
        const std::string error = WriteLineState(m_statePath, state);
        if (!error.empty() && problem.empty()) {
            problem = error;
        }
        const std::lock_guard lock(m_mutex);
        m_state = state;
    };
    // Recounts the backlog from the reached offset. waitingSince is set to the first waiting
    // line's time, else now, when a backlog begins, and is cleared once nothing waits. A state
    // read or write problem becomes the reason only when lines still wait and no other reason was
    // given.
    const auto finish = [&](std::string reason) {
        const LineBacklog backlog = WaitingLines(m_historyPath, state.offset);
        result.waiting = backlog.lines;
        result.acknowledged = backlog.lines == 0;
        if (result.acknowledged) {
            state.waitingSince.clear();
        } else if (state.waitingSince.empty()) {
            state.waitingSince = !backlog.firstTime.empty() ? backlog.firstTime : Now();
        }
        result.reason = result.acknowledged ? std::string() : std::move(reason);
        save();
        if (!problem.empty() && result.reason.empty() && !result.acknowledged) {
            result.reason = problem;
        }
        return result;
    };

    std::string tokenError;
    const std::string token = TokenText(tokenError);
    if (!tokenError.empty()) {
        failure = Failure::Token;
        {
            const std::lock_guard lock(m_mutex);
            // An unreadable token file is recorded like a refused token, so Run waits until the
            // file reads as a word again.
            m_refusedToken = token;
            m_tokenProblem = tokenError;
        }
        state.lastPush = Now();
        state.lastAnswer = tokenError;
        return finish(tokenError);
    }
    const std::string address = LineBase(m_settings.url) + "/api/v1/records";
    // The body is built as text: each prepared line is already a compact JSON object and goes into
    // the lines array as it is. Only the station name is encoded here. Every request updates
    // lastPush and lastAnswer.
    const auto post = [&](const std::vector<std::string>& lines) {
        std::string body = "{\"station\":" + nlohmann::json(StationName()).dump() + ",\"lines\":[";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            body += (i == 0 ? "" : ",") + lines[i];
        }
        body += "]}";
        LineRequest request;
        request.url = address;
        request.token = token;
        request.post = true;
        request.body = std::move(body);
        request.connectTimeoutMs = m_timing.connectTimeoutMs;
        request.totalTimeoutMs = m_timing.totalTimeoutMs;
        LineAnswer answer = SendLineRequest(request);
        state.lastPush = Now();
        if (answer.status == 200) {
            state.lastAnswer = StoredText(answer);
        } else if (answer.status == 401 || answer.status == 403) {
            state.lastAnswer = std::string(kLineTokenRefused);
        } else {
            state.lastAnswer = answer.Answered() ? "HTTP " + std::to_string(answer.status) + ": " +
                                                       ReasonOf(answer)
                                                 : "no answer: " + answer.error;
        }
        return answer;
    };
    // What stops a push: the token refused, or the line not taking lines now.
    const auto stopped = [&](const LineAnswer& answer) {
        // 401 or 403 is a token failure and stops retries until the token changes. Any other stop
        // is a network failure, which makes Run back off.
        if (answer.status == 401 || answer.status == 403) {
            failure = Failure::Token;
            const std::lock_guard lock(m_mutex);
            m_refusedToken = token;
            m_tokenProblem = kLineTokenRefused;
            return std::string(kLineTokenRefused);
        }
        failure = Failure::Network;
        return answer.Answered() ? "the line answered HTTP " + std::to_string(answer.status) +
                                       ": " + ReasonOf(answer)
                                 : "the line cannot be reached: " + answer.error;
    };
    {
        // Cleared before trying; a refusal in this push sets them again.
        const std::lock_guard lock(m_mutex);
        m_refusedToken.reset();
        m_tokenProblem.clear();
    }

    while (true) {
        bool stopping = false;
        {
            // Stop ends a long backlog between two batches.
            const std::lock_guard lock(m_mutex);
            // Only a push by the running thread is cut short. A push on the caller's thread, after
            // Stop has joined, runs to the end.
            stopping = m_stopping && m_thread.joinable();
        }
        if (stopping) {
            return finish("the sender stopped");
        }
        const std::vector<HistoryLine> lines =
            ReadLines(m_historyPath, state.offset, kLineBatchLines);
        if (lines.empty()) {
            return finish({});
        }
        // The batch: lines to send, and how far the history goes with them.
        struct Sent {
            std::size_t index;
            std::string text;
        };
        std::vector<Sent> batch;
        std::size_t bytes = 0;
        std::uint64_t end = state.offset;
        // Blank lines and lines refused here move end without being sent. A line alone reaching
        // kBatchBytes is refused, since it could never fit. The batch stops before a line that
        // would reach kBatchBytes, and that line is read again next round. With +1 per line for
        // its comma: 409600 gives 409601, adding 307200 gives 716802, then a 102400-byte line
        // would reach 819202 ≥ 786432, so it waits.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const HistoryLine& line = lines[i];
            if (Blank(line.text)) {
                end = line.end;
                continue;
            }
            std::optional<std::string> text = LineForSending(line.text);
            if (!text) {
                Refuse(state, line, {}, "no history line: it cannot be read as a JSON object");
                ++result.refused;
                end = line.end;
                continue;
            }
            if (text->size() >= kBatchBytes) {
                Refuse(state, line, RunIdOf(*text), "longer than the line takes in one push");
                ++result.refused;
                end = line.end;
                continue;
            }
            // The first line is always taken when it fits by itself, so a batch is never empty
            // because of size.
            if (!batch.empty() && bytes + text->size() >= kBatchBytes) {
                break;
            }
            bytes += text->size() + 1;
            batch.push_back({i, std::move(*text)});
            end = line.end;
        }
        if (batch.empty()) {
            // Only skipped or refused lines: the offset moves past them and the next lines are
            // read.
            state.offset = end;
            save();
            continue;
        }
        std::vector<std::string> texts;
        for (const Sent& sent : batch) {
            texts.push_back(sent.text);
        }
        const LineAnswer answer = post(texts);
        if (answer.status == 200) {
            result.sent += batch.size();
            // Accepted: the offset moves past the sent lines and any skipped between or after
            // them.
            state.offset = end;
            save();
            continue;
        }
        if (answer.status != 400 && answer.status != 413) {
            return finish(stopped(answer));
        }
        // The line refused the batch for one of its lines (none of it was
        // stored): each line alone tells which, and only that one is passed
        // over.
        std::uint64_t reached = state.offset;
        // Each line is sent alone; a batch of one reuses the answer it already has. The offset is
        // saved after each line is judged, so a stop part-way resumes after the last one.
        for (const Sent& sent : batch) {
            const HistoryLine& line = lines[sent.index];
            const LineAnswer single = batch.size() == 1 ? answer : post({sent.text});
            if (single.status == 400 || single.status == 413) {
                Refuse(state, line, RunIdOf(sent.text), ReasonOf(single));
                ++result.refused;
            } else if (single.status == 200) {
                ++result.sent;
            } else {
                // Back to the end of the last judged line. Refused lines before it are read again,
                // and Refuse's check on offsets keeps them from being listed twice.
                state.offset = reached;
                return finish(stopped(single));
            }
            reached = line.end;
            state.offset = reached;
            save();
        }
        // After every line is judged, the offset covers the whole batch range, including skipped
        // lines at its end.
        state.offset = end;
        save();
    }
}

}  // namespace velmorin
