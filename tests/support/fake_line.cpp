// SPDX-License-Identifier: MIT
// The line's service for tests, over cpp-httplib.
#include "support/fake_line.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "session/history_time.h"
#include "session/ledger.h"

namespace velmorin::testing {
namespace {

// A run id is accepted only at exactly 32 characters, each a digit or a lowercase a to f; an
// upper-case letter or a 31-character id fails, and Records then refuses the whole batch.
bool RunIdValid(const std::string& runId) {
    return runId.size() == 32 && std::all_of(runId.begin(), runId.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Every refusal body is a JSON object with one error field holding the reason.
std::string Error(const std::string& reason) {
    return nlohmann::json{{"error", reason}}.dump();
}

}  // namespace

// Registers the three routes, binds the loopback address to a free port, serves on its own thread
// and spins until the server runs, so Url and requests work as soon as the constructor returns.
FakeLine::FakeLine(std::string token, std::string stationName)
    : m_token(std::move(token)),
      m_stationName(std::move(stationName)),
      m_server(std::make_unique<httplib::Server>()) {
    m_server->Post(
        "/api/v1/records", [this](const httplib::Request& request, httplib::Response& response) {
            const Reply reply = Records(request.get_header_value("Authorization"), request.body);
            if (reply.drop) {
                // The answer's head goes out, its body never does.
                response.status = 200;
                // The declared length and the status go out, but the content provider returns
                // false at once, so httplib ends the connection before any body byte; Records has
                // already stored and counted the lines.
                response.set_content_provider(
                    reply.body.size(), "application/json",
                    [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                return;
            }
            response.status = reply.status;
            response.set_content(reply.body, "application/json");
        });
    m_server->Get(R"(/api/v1/chargers/([^/]+)/([^/]+))", [this](const httplib::Request& request,
                                                                httplib::Response& response) {
        const std::string model = request.matches[1];
        const std::string serial = request.matches[2];
        nlohmann::json answer = {{"model", model},
                                 {"serial_number", serial},
                                 {"runs", nlohmann::json::array()},
                                 {"last_completed", nlohmann::json::array()}};
        const std::lock_guard lock(m_mutex);
        // Keyed by file digest, so a later completion with the same file replaces an earlier one
        // and last_completed lists one entry per file, ordered by digest text.
        std::map<std::string, nlohmann::json> completed;  // by file
        for (const nlohmann::json& line : m_stored) {
            if (line.value("model", "") != model || line.value("serial_number", "") != serial) {
                continue;
            }
            nlohmann::json run = line;
            run["station_name"] = m_stationName;
            // Inserting at the front lists the runs newest stored first.
            answer["runs"].insert(answer["runs"].begin(), run);
            if (line.value("outcome", "") == "completed") {
                completed[line.value("file_sha256", "")] = {
                    {"file_sha256", line.value("file_sha256", "")},
                    {"station_name", m_stationName},
                    {"time", line.value("time", "")},
                    {"run_id", line.value("run_id", "")}};
            }
        }
        for (const auto& [file, completion] : completed) {
            answer["last_completed"].push_back(completion);
        }
        response.set_content(answer.dump(), "application/json");
    });
    m_server->Get(
        "/api/v1/runs", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string serial = request.get_param_value("serial");
            const auto since = ParseHistoryTime(request.get_param_value("since"));
            const bool csv = request.get_param_value("format") == "csv";
            // Folded: a run's last line wins.
            std::map<std::string, std::size_t> runIndex;
            // Each run keeps the position of its first line while later lines replace its content:
            // lines A started, B started, A completed give [A completed, B started].
            std::vector<nlohmann::json> runs;
            {
                const std::lock_guard lock(m_mutex);
                for (const nlohmann::json& line : m_stored) {
                    const std::string runId = line.value("run_id", "");
                    const auto found = runIndex.find(runId);
                    if (found == runIndex.end()) {
                        runIndex[runId] = runs.size();
                        runs.push_back(line);
                    } else {
                        runs[found->second] = line;
                    }
                }
            }
            std::string body = csv ? LedgerCsvHeader() : "[";
            bool first = true;
            for (const nlohmann::json& run : runs) {
                if (!serial.empty() && run.value("serial_number", "") != serial) {
                    continue;
                }
                const auto when = ParseHistoryTime(run.value("time", ""));
                // With since given, a since or a time that does not parse drops the run, and a run
                // at exactly the since time is kept because only earlier ones are dropped.
                if (request.has_param("since") && (!since || !when || *when < *since)) {
                    continue;
                }
                if (csv) {
                    // A stored line that ParseLedgerLine rejects still yields a row, from an empty
                    // LedgerEntry.
                    body += LedgerCsvRow(ParseLedgerLine(run.dump()).value_or(LedgerEntry{}));
                } else {
                    nlohmann::json object = run;
                    object["station_name"] = m_stationName;
                    body += (first ? "" : ",") + object.dump();
                }
                // Reached only by runs that passed the filters, so commas go between kept runs
                // only.
                first = false;
            }
            if (!csv) {
                body += "]";
            }
            response.set_content(body, csv ? "text/csv" : "application/json");
        });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeLine::~FakeLine() {
    // stop makes listen_after_bind return; joining first would wait forever.
    m_server->stop();
    m_thread.join();
}

std::string FakeLine::Url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void FakeLine::Script(std::vector<Answer> answers) {
    const std::lock_guard lock(m_mutex);
    m_script.assign(answers.begin(), answers.end());
}

FakeLine::Taken FakeLine::Counts() const {
    const std::lock_guard lock(m_mutex);
    return m_taken;
}

std::vector<nlohmann::json> FakeLine::Stored() const {
    const std::lock_guard lock(m_mutex);
    return m_stored;
}

bool FakeLine::WaitForStored(int count) {
    std::unique_lock lock(m_mutex);
    // The predicate guards against spurious wakeups; after one minute wait_for returns the
    // predicate's value, false if the count was not reached.
    return m_changed.wait_for(lock, std::chrono::minutes(1),
                              [&] { return m_taken.stored >= count; });
}

bool FakeLine::WaitForRefusedTokens(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::minutes(1),
                              [&] { return m_taken.refusedTokens >= count; });
}

FakeLine::Reply FakeLine::Records(const std::string& authorization, const std::string& body) {
    const std::lock_guard lock(m_mutex);
    // A wrong token is refused before the script is touched, so a refused request does not use up
    // a scripted answer; waiters are woken for WaitForRefusedTokens.
    if (authorization != "Bearer " + m_token) {
        ++m_taken.refusedTokens;
        m_changed.notify_all();
        return {401, Error("unknown token"), false};
    }
    const Answer next = m_script.empty() ? Answer::Store : m_script.front();
    if (!m_script.empty()) {
        m_script.pop_front();
    }
    // Unavailable answers before the body is read: nothing is stored or counted.
    if (next == Answer::Unavailable) {
        return {503, Error("the database is unreachable: connection refused"), false};
    }
    // Parsing without exceptions turns a malformed body into a discarded value, which is no object
    // and so is refused as no batch.
    const nlohmann::json batch = nlohmann::json::parse(body, nullptr, false);
    if (!batch.is_object() || !batch.contains("lines") || !batch["lines"].is_array() ||
        batch["lines"].size() > 500) {
        ++m_taken.refusedBatches;
        return {400, Error("no batch of lines"), false};
    }
    const nlohmann::json& lines = batch["lines"];
    // Every line is checked before any is stored, so a batch is taken whole or not at all.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json& line = lines[i];
        if (!line.is_object() || !ParseLedgerLine(line.dump()) ||
            !RunIdValid(line.value("run_id", "")) || !line.contains("outcome")) {
            ++m_taken.refusedBatches;
            return {400, Error("line " + std::to_string(i) + ": outcome or run_id is not valid"),
                    false};
        }
    }
    int stored = 0;
    int duplicates = 0;
    for (const nlohmann::json& line : lines) {
        // The key keeps one started line and one final line per run: every outcome but started
        // shares the kind outcome, so a second final line, even a different one, counts as a
        // duplicate; X started and X completed store 2, and sending them again adds 2 duplicates.
        const std::string kind = line["outcome"] == "started" ? "started" : "outcome";
        if (m_keys.emplace(line["run_id"].get<std::string>() + "/" + kind, true).second) {
            m_stored.push_back(line);
            ++stored;
        } else {
            ++duplicates;
        }
    }
    m_taken.stored += stored;
    m_taken.duplicates += duplicates;
    // Only batches that passed the checks are recorded, with their size even when every line was a
    // duplicate.
    m_taken.batches.push_back(lines.size());
    m_changed.notify_all();
    return {200, nlohmann::json{{"stored", stored}, {"duplicates", duplicates}}.dump(),
            next == Answer::StoreAndDrop};
}

}  // namespace velmorin::testing
