// SPDX-License-Identifier: MIT
// A production line's service as the stations see it, on 127.0.0.1 for
// tests: it takes POST /api/v1/records with its one token, stores each line
// once by (run_id, kind), refuses a batch with a line that is no history
// line, and answers GET /api/v1/chargers/{model}/{serial} and
// GET /api/v1/runs from what it stored. Its next answers can be scripted:
// the database down (503), or the lines stored and the answer cut short.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace velmorin::testing {

class FakeLine {
public:
    // The station's token and the name the line knows it by.
    explicit FakeLine(std::string token = "vl_0123456789abcdef0123456789abcdef01234567",
                      std::string stationName = "bench-1");
    ~FakeLine();
    FakeLine(const FakeLine&) = delete;
    FakeLine& operator=(const FakeLine&) = delete;

    std::string Url() const;
    const std::string& Token() const { return m_token; }

    enum class Answer {
        Store,         // as the line does
        Unavailable,   // 503: the database is unreachable; nothing stored
        StoreAndDrop,  // stored, then the connection ends inside the answer
    };
    // How the next POSTs are answered, in order; then Store.
    void Script(std::vector<Answer> answers);

    struct Taken {
        int stored = 0;
        int duplicates = 0;
        std::vector<std::size_t> batches;  // lines per POST that reached the store
        int refusedTokens = 0;
        int refusedBatches = 0;
    };
    Taken Counts() const;
    // The stored lines, in the order stored.
    std::vector<nlohmann::json> Stored() const;
    // Waits until `count` lines are stored (false after a minute without).
    bool WaitForStored(int count);
    // Waits until `count` requests were refused for their token.
    bool WaitForRefusedTokens(int count);

private:
    struct Reply {
        int status;
        std::string body;
        bool drop;
    };
    Reply Records(const std::string& authorization, const std::string& body);

    const std::string m_token;
    const std::string m_stationName;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Answer> m_script;
    Taken m_taken;
    std::map<std::string, bool> m_keys;  // run_id and kind stored
    std::vector<nlohmann::json> m_stored;
};

}  // namespace velmorin::testing
