// SPDX-License-Identifier: MIT
// GET /api/v1/chargers/{model}/{serial}, its last_completed read for the file.
#include "session/line_lookup.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "image/file_path.h"
#include "online/line_client.h"
#include "session/line_sender.h"

namespace velmorin {

LineLookup::LineLookup(LineSettings settings, std::chrono::milliseconds limit)
    : m_settings(std::move(settings)), m_limit(limit) {}

// Find gets its verdict from one GET and sets asked only once the body holds a last_completed
// array. A failed request, a status other than 200 or a body of another shape returns early with
// asked false and a reason.
LineVerdict LineLookup::Find(const std::string& model, const std::string& serialNumber,
                             const std::string& fileSha256) const {
    LineVerdict verdict;
    LineRequest request;
    request.url = LineBase(m_settings.url) + "/api/v1/chargers/" + EncodeLineSegment(model) + "/" +
                  EncodeLineSegment(serialNumber);
    if (!m_settings.tokenFile.empty()) {
        std::ifstream in(m_settings.tokenFile, std::ios::binary);
        in >> request.token;  // reads may be open: a missing token is the line's to refuse
    }
    // Connect and total share the one limit, so a line that accepts the connection but answers
    // slowly still ends the question within m_limit.
    request.connectTimeoutMs = static_cast<long>(m_limit.count());
    request.totalTimeoutMs = static_cast<long>(m_limit.count());
    const LineAnswer answer = SendLineRequest(request);
    if (!answer.Answered()) {
        verdict.reason = answer.error;
        return verdict;
    }
    // Parsing does not throw: a body that is not JSON becomes a discarded value, which every
    // is_object check below rejects.
    const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200) {
        const bool said = body.is_object() && body.contains("error") && body["error"].is_string();
        verdict.reason = "HTTP " + std::to_string(answer.status) +
                         (said ? ": " + body["error"].get<std::string>() : std::string());
        // For 401 and 403 the shared token-refused text replaces whatever error the body gave.
        if (answer.status == 401 || answer.status == 403) {
            verdict.reason = std::string(kLineTokenRefused);
        }
        return verdict;
    }
    if (!body.is_object() || !body.contains("last_completed") ||
        !body["last_completed"].is_array()) {
        verdict.reason = "the answer holds no last_completed list";
        return verdict;
    }
    verdict.asked = true;
    for (const auto& completed : body["last_completed"])
        try {
            // value throws a type_error when a field is present with another type; the catch below
            // then passes over that entry.
            if (!completed.is_object() ||
                completed.value("file_sha256", std::string()) != fileSha256) {
                continue;
            }
            LineCompletion completion{completed.value("station_name", std::string()),
                                      completed.value("time", std::string())};
            // The latest, should the line list the file more than once.
            if (!verdict.completion || verdict.completion->time < completion.time) {
                verdict.completion = std::move(completion);
            }
        } catch (const nlohmann::json::exception&) {
            // A field of another type than the line gives: not this file's.
        }
    return verdict;
}

}  // namespace velmorin
