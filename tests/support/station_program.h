// SPDX-License-Identifier: MIT
// velmorin-cli station running beside a test, its output in files of its
// own, and its JSON events. It is killed when it outlives its wait, so that
// a test never hangs.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace velmorin::testing {

using StationEvents = std::vector<nlohmann::json>;

// The events of one kind, of the charger with `serialNumber` (any when
// empty).
inline StationEvents Only(const StationEvents& events, const std::string& kind,
                          const std::string& serialNumber = {}) {
    StationEvents chosen;
    std::copy_if(
        events.begin(), events.end(), std::back_inserter(chosen), [&](const nlohmann::json& event) {
            return event["event"] == kind &&
                   (serialNumber.empty() || event.value("serial_number", "") == serialNumber);
        });
    return chosen;
}

class StationProgram {
public:
    // Runs `command` (velmorin-cli station and its options, or that behind a
    // program that sets its environment); its output goes to files of its
    // own in `directory`, so that nothing an earlier run printed is taken
    // for its own.
    StationProgram(const std::vector<std::string>& command, const std::filesystem::path& directory)
        : m_out(directory / ("station-" + std::to_string(++runs) + ".out")),
          m_err(directory / ("station-" + std::to_string(runs) + ".err")) {
        m_pid = StartProgram(command, m_out, m_err);
    }
    ~StationProgram() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    StationProgram(const StationProgram&) = delete;
    StationProgram& operator=(const StationProgram&) = delete;

    std::string Out() const { return ReadText(m_out); }
    std::string Err() const { return ReadText(m_err); }
    std::string Said() const { return Out() + Err(); }

    // The JSON events printed so far (a line still being written left out).
    StationEvents JsonEvents() const {
        StationEvents events;
        std::istringstream lines(Out());
        for (std::string line; std::getline(lines, line);) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded()) {
                events.push_back(std::move(event));
            }
        }
        return events;
    }
    std::size_t Count(const std::string& kind) const { return Only(JsonEvents(), kind).size(); }

    // Waits up to `limit` until `seen` holds; whether it did.
    bool WaitFor(const std::function<bool()>& seen,
                 std::chrono::seconds limit = std::chrono::seconds(30)) const {
        for (const auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end;) {
            if (seen()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen();
    }

    void Interrupt() const { ::kill(m_pid, SIGINT); }

    // The exit status, or -1 when it ended by a signal, or was still running
    // after `limit` and was killed.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        int status = 0;
        for (const auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end;) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return -1;
    }

private:
    static inline int runs = 0;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
    pid_t m_pid = -1;
};

}  // namespace velmorin::testing
