// SPDX-License-Identifier: MIT
// The line's service under load, against a throw-away PostgreSQL
// (scripts/test-postgres): 20 stations push 50 000 runs at once (a started
// and a completed line each, 100 runs a request, each station with a token
// and a connection of its own), timed as a whole and request by request;
// then at the pace of 5000 runs/s, for a request's time at that rate; then
// 1 000 000 runs are put straight into the database and the
// dashboard's summary of the last 24 hours is timed over them. The figures
// come last, one `name=value` per line with its goal beside it (not
// asserted: this machine's load decides them too): line_ingest_runs_per_s,
// line_post_p99_ms, line_summary_ms_1m.
// Usage: line_bench PATH-TO-velmorin-line PATH-TO-test-postgres
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_ledger.h"
#include "session/ledger.h"
#include "session/run_journal.h"

namespace {

using namespace velmorin;
using Clock = std::chrono::steady_clock;

constexpr int kStations = 20;
constexpr int kPushedRuns = 50000;
constexpr int kRunsPerRequest = 100;
constexpr int kPacedRequests = 25;  // each station's, at the goal's pace
constexpr int kLoadedRuns = 1000000;
constexpr int kSummaryTimings = 5;

constexpr double kGoalRunsPerSecond = 5000;
constexpr double kGoalPostP99Ms = 50;
constexpr double kGoalSummaryMs = 200;

struct Finished {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string out;  // what it wrote on standard output
};

// Runs a program (no shell: each argument as it is) and waits for it; its
// standard error goes to ours, so that a failure says why.
Finished RunProgram(const std::vector<std::string>& args) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "line_bench: cannot run %s\n", argv[0]);
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    Finished finished;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        finished.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Runs a program that must succeed; its standard output.
std::string MustRun(const std::vector<std::string>& args) {
    Finished finished = RunProgram(args);
    if (finished.status != 0) {
        throw std::runtime_error(args[0] + " " + args[1] + " failed (exit status " +
                                 std::to_string(finished.status) + ")");
    }
    return finished.out;
}

// The throw-away database server: started in a folder of its own, stopped
// and taken away however the benchmark ends.
class ThrowAwayDatabase {
public:
    explicit ThrowAwayDatabase(std::string script) : m_script(std::move(script)) {
        char folder[] = "/tmp/velmorin-line-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        m_folder = folder;
        m_conninfo = FirstLine(MustRun({m_script, "start", m_folder}));
    }
    ~ThrowAwayDatabase() {
        RunProgram({m_script, "stop", m_folder});
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    ThrowAwayDatabase(const ThrowAwayDatabase&) = delete;
    ThrowAwayDatabase& operator=(const ThrowAwayDatabase&) = delete;

    const std::string& Conninfo() const { return m_conninfo; }

private:
    std::string m_script;
    std::string m_folder;
    std::string m_conninfo;
};

// `velmorin-line serve` on a free port of 127.0.0.1, ended with SIGTERM as
// systemd ends it.
class Service {
public:
    Service(const std::string& program, const std::string& conninfo) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        std::fflush(stdout);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            ::execl(program.c_str(), program.c_str(), "serve", "--db", conninfo.c_str(), "--listen",
                    "127.0.0.1:0", static_cast<char*>(nullptr));
            std::fprintf(stderr, "line_bench: cannot run %s\n", program.c_str());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        // The first line says where it listens: "listening on http://127.0.0.1:PORT".
        std::string first;
        char c = 0;
        while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n') {
            first += c;
        }
        m_output = pipeEnds[0];
        // The rest of what it says is passed over, so that it never waits
        // for room in the pipe.
        m_drain = std::thread([fd = m_output] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        const std::string prefix = "listening on http://127.0.0.1:";
        if (first.rfind(prefix, 0) != 0) {
            Stop();
            throw std::runtime_error("velmorin-line serve did not say where it listens: \"" +
                                     first + "\"");
        }
        m_port = std::stoi(first.substr(prefix.size()));
    }
    ~Service() { Stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int Port() const { return m_port; }

    // The CPU time the service has used so far, in seconds; 0 when the
    // system does not say.
    double CpuSeconds() const {
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(m_pid) + "/stat").c_str(), "r");
        if (stat == nullptr) {
            return 0;
        }
        char text[1024] = {};
        const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        // After the command's name in parentheses: state, then 10 fields,
        // then utime and stime in clock ticks.
        const char* rest = std::strrchr(text, ')');
        unsigned long user = 0;
        unsigned long system = 0;
        if (got == 0 || rest == nullptr ||
            std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                        &system) != 2) {
            return 0;
        }
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_drain.joinable()) {
            m_drain.join();
        }
        if (m_output >= 0) {
            ::close(m_output);
            m_output = -1;
        }
    }

    pid_t m_pid = -1;
    int m_output = -1;
    std::thread m_drain;
    int m_port = 0;
};

// What one station sends: its token and its requests' bodies, each 100 runs
// of a started and a completed line, as the sender would push them.
struct StationLoad {
    std::string token;
    std::vector<std::string> bodies;
};

std::vector<StationLoad> MakeLoads(const std::vector<std::string>& tokens, int runsPerStation) {
    std::vector<StationLoad> loads(kStations);
    const std::string now = LedgerTime(std::chrono::system_clock::now());
    LedgerEntry entry = bench::BenchRun({});
    char text[32];
    int serial = 0;
    for (int station = 0; station < kStations; ++station) {
        StationLoad& load = loads[static_cast<std::size_t>(station)];
        load.token = tokens[static_cast<std::size_t>(station)];
        std::snprintf(text, sizeof text, "bench-host-%02d", station);
        entry.station = text;
        for (int first = 0; first < runsPerStation; first += kRunsPerRequest) {
            std::string body = "{\"station\":\"" + entry.station + "\",\"lines\":[";
            for (int run = first; run < first + kRunsPerRequest; ++run) {
                entry.runId = NewRunId();
                entry.time = now;
                std::snprintf(text, sizeof text, "COM%d", 201 + run % 8);
                entry.device = text;
                std::snprintf(text, sizeof text, "Slot %d", 1 + run % 8);
                entry.slot = text;
                std::snprintf(text, sizeof text, "S%07d", serial++);
                entry.serialNumber = text;
                entry.outcome = LedgerOutcome::Started;
                entry.message.clear();
                entry.attempts = 0;
                entry.frames = 0;
                entry.elapsedMs = 0;
                entry.bytesPerSecond = 0;
                body += LedgerLine(entry);
                body += ',';
                entry.outcome = LedgerOutcome::Completed;
                entry.message = "Upgrade completion!";
                entry.attempts = 1;
                entry.frames = 32736;
                entry.elapsedMs = 36120;
                entry.bytesPerSecond = 14500;
                body += LedgerLine(entry);
                body += run + 1 < first + kRunsPerRequest ? "," : "";
            }
            body += "]}";
            load.bodies.push_back(std::move(body));
        }
    }
    return loads;
}

// The 1 000 000 runs put straight into the database, as the ingest would
// have folded them: over the last 30 days, spread over the 20 stations, one
// in seven failed (with one of five messages), one in a thousand without
// its outcome yet; then the hourly tallies that the summary reads are made
// again from every run, the pushed ones included. (The lines as received
// are left out: the summary does not read them.)
std::string LoadRunsSql() {
    const std::string station = "lpad((g % 20 + 1)::text, 2, '0')";
    return "BEGIN;"
           "INSERT INTO runs (run_id, time, station, operator, device, slot, model, "
           "serial_number, file, file_sha256, file_version, file_type, outcome, message, "
           "error_code, attempts, frames, resends, timeouts, elapsed_ms, bytes_per_second, "
           "tool_version, station_name, received_at) "
           "SELECT md5('loaded-' || g), t, 'bench-host-' || " +
           station +
           ", 'bench', 'COM' || (201 + g % 8), 'Slot ' || (1 + g % 8), 'Varno Kestrion X', "
           "'L' || lpad((g % 250000)::text, 7, '0'), 'kestrion-x-v2.10.bin', repeat('a', 64), "
           "'V2.10', '1010B', "
           "CASE WHEN g % 1000 = 0 THEN 'started' WHEN g % 7 = 0 THEN 'failed' "
           "ELSE 'completed' END, "
           "CASE WHEN g % 1000 = 0 THEN '' WHEN g % 7 = 0 THEN (ARRAY['Error communication 2', "
           "'Device not found.', 'The update file is in inconformity with the device.', "
           "'Error communication 5', 'The charger was lost during the run'])[1 + g % 5] "
           "ELSE 'Upgrade completion!' END, "
           "CASE WHEN g % 7 = 0 AND g % 1000 <> 0 THEN 2 ELSE 0 END, "
           "CASE WHEN g % 7 = 0 THEN 3 ELSE 1 END, 32736, g % 3, g % 2, 36120, 14500, '0.1.0', "
           "'station-' || " +
           station +
           ", t + interval '1 second' "
           "FROM generate_series(1, " +
           std::to_string(kLoadedRuns) +
           ") AS g, LATERAL (SELECT now() - g * interval '30 days' / " +
           std::to_string(kLoadedRuns) +
           " AS t) AS at;"
           "DELETE FROM run_hours;"
           "INSERT INTO run_hours (hour, station_name, runs, completed, failed) "
           "SELECT date_trunc('hour', time, 'UTC'), station_name, count(*), "
           "count(*) FILTER (WHERE outcome = 'completed'), "
           "count(*) FILTER (WHERE outcome NOT IN ('completed', 'started')) "
           "FROM runs GROUP BY 1, 2;"
           "DELETE FROM failure_hours;"
           "INSERT INTO failure_hours (hour, message, count) "
           "SELECT date_trunc('hour', time, 'UTC'), message, count(*) FROM runs "
           "WHERE outcome NOT IN ('completed', 'started') GROUP BY 1, 2;"
           "COMMIT;";
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct Ingest {
    double seconds = 0;
    std::vector<double> postMs;
    std::string failure;  // the first request that failed; empty when none did
};

// Every station pushes its bodies one after the other, all stations at once:
// each as soon as the one before was answered, or with `pace`, one every
// `pace` (the stations' starts spread over it).
Ingest Push(int port, const std::vector<StationLoad>& loads,
            std::optional<Clock::duration> pace = std::nullopt) {
    Ingest ingest;
    std::vector<std::vector<double>> latencies(loads.size());
    std::vector<std::string> failures(loads.size());
    std::latch ready(static_cast<std::ptrdiff_t>(loads.size()) + 1);
    std::vector<std::thread> stations;
    for (std::size_t station = 0; station < loads.size(); ++station) {
        stations.emplace_back([&, station] {
            const StationLoad& load = loads[station];
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            const httplib::Headers headers = {{"Authorization", "Bearer " + load.token}};
            const std::string expected = "\"stored\":" + std::to_string(2 * kRunsPerRequest);
            ready.arrive_and_wait();
            auto next = Clock::now();
            if (pace) {
                next += *pace * static_cast<int>(station) / static_cast<int>(loads.size());
            }
            for (const std::string& body : load.bodies) {
                if (pace) {
                    std::this_thread::sleep_until(next);
                    next += *pace;
                }
                const auto start = Clock::now();
                httplib::Result result =
                    client.Post("/api/v1/records", headers, body, "application/json");
                latencies[station].push_back(Milliseconds(Clock::now() - start));
                if (!result || result->status != 200 ||
                    result->body.find(expected) == std::string::npos) {
                    failures[station] = result ? std::to_string(result->status) + " " + result->body
                                               : "no answer: " + httplib::to_string(result.error());
                    return;
                }
            }
        });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    for (std::thread& station : stations) {
        station.join();
    }
    ingest.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t station = 0; station < loads.size(); ++station) {
        ingest.postMs.insert(ingest.postMs.end(), latencies[station].begin(),
                             latencies[station].end());
        if (ingest.failure.empty() && !failures[station].empty()) {
            ingest.failure = "station " + std::to_string(station) + ": " + failures[station];
        }
    }
    return ingest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: line_bench PATH-TO-velmorin-line PATH-TO-test-postgres\n");
        return 2;
    }
    const std::string line = argv[1];
    const std::string testPostgres = argv[2];
    try {
        ThrowAwayDatabase database(testPostgres);
        const std::string& db = database.Conninfo();
        const std::string psql = std::filesystem::exists("/usr/lib/postgresql/15/bin/psql")
                                     ? "/usr/lib/postgresql/15/bin/psql"
                                     : "psql";
        const auto Sql = [&](const std::string& sql) {
            return MustRun({psql, db, "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-c", sql});
        };

        MustRun({line, "migrate", "--db", db});
        std::vector<std::string> tokens;
        for (int station = 0; station < kStations; ++station) {
            char name[32];
            std::snprintf(name, sizeof name, "station-%02d", station + 1);
            tokens.push_back(FirstLine(MustRun({line, "token", "add", name, "--db", db})));
        }
        const std::vector<StationLoad> loads = MakeLoads(tokens, kPushedRuns / kStations);

        Service service(line, db);
        const double cpuBefore = service.CpuSeconds();
        const Ingest ingest = Push(service.Port(), loads);
        const double serviceCpu = service.CpuSeconds() - cpuBefore;
        if (!ingest.failure.empty()) {
            std::fprintf(stderr, "line_bench: a push failed: %s\n", ingest.failure.c_str());
            return 1;
        }
        const std::string stored = FirstLine(Sql("SELECT count(*) FROM runs"));
        if (stored != std::to_string(kPushedRuns)) {
            std::fprintf(stderr, "line_bench: the line holds %s runs, not %d\n", stored.c_str(),
                         kPushedRuns);
            return 1;
        }
        const double runsPerSecond = kPushedRuns / ingest.seconds;
        std::printf(
            "line: %d stations pushed %d runs in %zu requests of %d runs: %.2f s; a "
            "request took %.1f ms (median), %.1f ms (p99), %.1f ms (longest)\n",
            kStations, kPushedRuns, ingest.postMs.size(), kRunsPerRequest, ingest.seconds,
            Percentile(ingest.postMs, 0.5), Percentile(ingest.postMs, 0.99),
            Percentile(ingest.postMs, 1.0));
        std::printf(
            "line: the service used %.2f s of CPU for them (%.2f ms a request); this "
            "machine has %u cores\n",
            serviceCpu, serviceCpu * 1000.0 / static_cast<double>(ingest.postMs.size()),
            std::thread::hardware_concurrency());

        // The same requests at the pace of the goal's throughput (every
        // station one request of 100 runs every 400 ms: 5000 runs/s in
        // all), for the time a request takes at the line's full rate. Back
        // to back, 20 stations always have 20 requests waiting, and a
        // request's time there is the queue's length over the throughput.
        const auto pace = std::chrono::milliseconds(
            static_cast<int>(1000.0 * kStations * kRunsPerRequest / kGoalRunsPerSecond));
        const Ingest paced =
            Push(service.Port(), MakeLoads(tokens, kPacedRequests * kRunsPerRequest), pace);
        if (!paced.failure.empty()) {
            std::fprintf(stderr, "line_bench: a paced push failed: %s\n", paced.failure.c_str());
            return 1;
        }
        std::printf(
            "line: at %.0f runs/s (a request every %lld ms from each station), a request "
            "took %.1f ms (median), %.1f ms (p99) over %zu requests\n",
            kGoalRunsPerSecond, static_cast<long long>(pace.count()), Percentile(paced.postMs, 0.5),
            Percentile(paced.postMs, 0.99), paced.postMs.size());

        const auto loadStart = Clock::now();
        Sql(LoadRunsSql());
        Sql("VACUUM ANALYZE");
        std::printf("line: %d more runs put into the database in %.1f s\n", kLoadedRuns,
                    std::chrono::duration<double>(Clock::now() - loadStart).count());

        const std::string since =
            LedgerTime(std::chrono::system_clock::now() - std::chrono::hours(24));
        httplib::Client client("127.0.0.1", service.Port());
        client.set_read_timeout(60, 0);
        std::vector<double> summaryMs;
        for (int i = 0; i <= kSummaryTimings; ++i) {
            const auto start = Clock::now();
            httplib::Result result = client.Get("/api/v1/summary?since=" + since);
            const double ms = Milliseconds(Clock::now() - start);
            if (!result || result->status != 200) {
                std::fprintf(stderr, "line_bench: the summary failed: %s\n",
                             result ? (std::to_string(result->status) + " " + result->body).c_str()
                                    : httplib::to_string(result.error()).c_str());
                return 1;
            }
            if (i > 0) {  // the first one warms the server's caches
                summaryMs.push_back(ms);
            }
        }
        std::printf("line: the summary since %s over %d runs: %.1f ms (median of %d)\n",
                    since.c_str(),
                    kPushedRuns + kStations * kPacedRequests * kRunsPerRequest + kLoadedRuns,
                    Percentile(summaryMs, 0.5), kSummaryTimings);

        std::printf("line_ingest_runs_per_s=%.0f  (goal >= %.0f)\n", runsPerSecond,
                    kGoalRunsPerSecond);
        std::printf("line_post_p99_ms=%.1f  (goal < %.0f; at %.0f runs/s)\n",
                    Percentile(paced.postMs, 0.99), kGoalPostP99Ms, kGoalRunsPerSecond);
        std::printf("line_post_p99_ms_back_to_back=%.1f  (no goal: the queue of 20 stations)\n",
                    Percentile(ingest.postMs, 0.99));
        std::printf("line_summary_ms_1m=%.1f  (goal < %.0f)\n", Percentile(summaryMs, 0.5),
                    kGoalSummaryMs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "line_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
