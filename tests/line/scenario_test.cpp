// SPDX-License-Identifier: MIT
// The line from end to end: velmorin-cli stations (each with its own state
// folder, virtual device folder and token) upgrade simulated chargers and
// push their histories to the real velmorin-line over a throw-away
// PostgreSQL. Every run reaches the database once, whichever service
// instance took it, however the service, the database or an answer went
// missing on the way; a charger completed at one station is done at the
// next; a token the line does not know keeps the lines at the station.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image/update_sealer.h"
#include "online/line_client.h"
#include "session/ledger.h"
#include "support/station_program.h"
#include "support/test_support.h"

namespace velmorin {
namespace {

using testing::BackgroundProgram;
using testing::ProgramOutcome;
using Clock = std::chrono::steady_clock;
using testing::Only;
using Events = testing::StationEvents;

constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kPsql = "/usr/bin/psql";

// Waits up to `limit` until `seen` holds; whether it did.
bool WaitUntil(const std::function<bool()>& seen,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        if (seen()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen();
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A database of the test's own in a PostgreSQL server (the fixture's, or
// one the test started), dropped at the end.
class Database {
public:
    explicit Database(std::filesystem::path serverDir) : m_serverDir(std::move(serverDir)) {
        static int made = 0;
        m_name = "scenario_" + std::to_string(::getpid()) + "_" + std::to_string(++made);
        const ProgramOutcome created = Psql(ServerConninfo(), "CREATE DATABASE " + m_name);
        EXPECT_EQ(created.exitCode, 0) << created.err;
    }
    ~Database() { Psql(ServerConninfo(), "DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)"); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    std::string Conninfo() const {
        return "host=" + m_serverDir.string() + " dbname=" + m_name + " user=velmorin";
    }
    const std::filesystem::path& ServerDir() const { return m_serverDir; }

    // The rows of a query, one line each, fields split by '|'; empty when
    // it failed (the failure is reported).
    std::string Query(const std::string& sql) const {
        const ProgramOutcome outcome = Psql(Conninfo(), sql);
        EXPECT_EQ(outcome.exitCode, 0) << sql << ": " << outcome.err;
        return Trimmed(outcome.out);
    }
    // A count; -1 when the database did not answer.
    long Count(const std::string& sql) const {
        const ProgramOutcome outcome = Psql(Conninfo(), sql);
        return outcome.exitCode == 0 ? std::stol("0" + Trimmed(outcome.out)) : -1;
    }
    long ReceivedLines() const { return Count("SELECT count(*) FROM received_lines"); }

private:
    std::string ServerConninfo() const {
        return "host=" + m_serverDir.string() + " dbname=postgres user=velmorin";
    }
    static ProgramOutcome Psql(const std::string& conninfo, const std::string& sql) {
        return testing::RunProgram(
            {kPsql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-c", sql});
    }

    std::filesystem::path m_serverDir;
    std::string m_name;
};

// A PostgreSQL server of the test's own (scripts/test-postgres), to stop
// and start under a running service; stopped at the end.
class OwnPostgres {
public:
    OwnPostgres() { Run("start"); }
    ~OwnPostgres() { Run("stop"); }
    OwnPostgres(const OwnPostgres&) = delete;
    OwnPostgres& operator=(const OwnPostgres&) = delete;

    std::filesystem::path Dir() const { return m_home.Path() / "pg"; }
    void Run(const std::string& command) const {
        const ProgramOutcome outcome =
            testing::RunProgram({VELMORIN_TEST_POSTGRES, command, Dir().string()});
        EXPECT_EQ(outcome.exitCode, 0) << "test-postgres " << command << ": " << outcome.err;
    }

private:
    testing::TempDirectory m_home;
};

// velmorin-line serve on 127.0.0.1, on a port of its choosing or a given
// one; stopped with SIGTERM at the end.
class LineService {
public:
    LineService(const Database& database, const std::filesystem::path& directory, int port = 0)
        : m_out(directory / ("service-" + std::to_string(++started) + ".out")),
          m_err(directory / ("service-" + std::to_string(started) + ".err")) {
        // A port just given up may still be held a moment by the service
        // that had it: that one ends as soon as its socket is free.
        for (int tries = 0; tries < 20; ++tries) {
            m_pid = testing::StartProgram({VELMORIN_LINE, "serve", "--db", database.Conninfo(),
                                           "--listen", "127.0.0.1:" + std::to_string(port)},
                                          m_out, m_err);
            const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
            std::smatch found;
            bool ended = false;
            WaitUntil([&] {
                const std::string out = testing::ReadText(m_out);
                if (std::regex_search(out, found, listening)) {
                    m_port = std::stoi(found[1]);
                    return true;
                }
                ended = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
                return ended;
            });
            if (m_port > 0) {
                return;
            }
            if (!ended) {
                break;
            }
            m_pid = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << "velmorin-line did not start: " << testing::ReadText(m_err);
    }
    // A service that ended on its own before (a sanitizer's report, a
    // crash) fails the test that used it, with what it said.
    ~LineService() {
        if (m_pid > 0) {
            EXPECT_EQ(Stop(SIGTERM), 0) << "velmorin-line ended badly:\n" << Err();
        }
    }
    LineService(const LineService&) = delete;
    LineService& operator=(const LineService&) = delete;

    int Port() const { return m_port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string Err() const { return testing::ReadText(m_err); }

    // Ends it with `signal` and waits (SIGKILL after 30 s); its exit
    // status, -1 when a signal ended it.
    int Stop(int signal) {
        if (m_pid <= 0) {
            return -1;
        }
        ::kill(m_pid, signal);
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                       std::chrono::seconds(30))) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static inline int started = 0;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
    pid_t m_pid = -1;
    int m_port = 0;
};

std::string AddToken(const Database& database, const std::string& name) {
    const ProgramOutcome added =
        testing::RunProgram({VELMORIN_LINE, "token", "add", name, "--db", database.Conninfo()});
    EXPECT_EQ(added.exitCode, 0) << added.err;
    return Trimmed(added.out);
}

nlohmann::json GetJson(const std::string& url) {
    LineRequest request;
    request.url = url;
    const LineAnswer answer = SendLineRequest(request);
    EXPECT_EQ(answer.status, 200) << url << ": " << answer.error << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
}

// One station's computer: its state folder (the history), its virtual
// device folder (its chargers) and the file with its token.
class StationHome {
public:
    explicit StationHome(const std::string& token = {}) {
        std::ofstream(TokenFile()) << token << "\n";
    }

    std::filesystem::path Devices() const { return m_devices.Path(); }
    std::filesystem::path TokenFile() const { return m_state.Path() / "line-token"; }
    std::filesystem::path HistoryPath() const {
        return m_state.Path() / "velmorin" / "history.jsonl";
    }
    // The runs, each folded to its last line.
    std::vector<LedgerEntry> Runs() const { return ReadLedger(HistoryPath()).entries; }
    // The history's lines as written (started and outcome lines).
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream text(testing::ReadText(HistoryPath()));
        for (std::string line; std::getline(text, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // A command line that runs `program` on this computer.
    std::vector<std::string> On(const std::vector<std::string>& program) const {
        std::vector<std::string> command = {kEnv, "XDG_STATE_HOME=" + m_state.Path().string(),
                                            "VELMORIN_VIRTUAL_DEVICES=" + Devices().string()};
        command.insert(command.end(), program.begin(), program.end());
        return command;
    }
    ProgramOutcome Cli(const std::vector<std::string>& args) const {
        std::vector<std::string> program = {VELMORIN_CLI};
        program.insert(program.end(), args.begin(), args.end());
        return testing::RunProgram(On(program));
    }

    // A simulated charger of `kind` (serial or hid) in this computer's
    // device folder, once it announced itself as `announced`.
    std::unique_ptr<BackgroundProgram> Charger(const std::string& kind,
                                               const std::string& announced,
                                               const std::string& serialNumber,
                                               std::vector<std::string> args = {}) {
        const std::string name = kind + "-" + serialNumber + "-" + std::to_string(++m_chargers);
        std::vector<std::string> command = {
            VELMORIN_SIM,      kind,
            "--dir",           Devices().string(),
            "--model-code",    "0x2A",
            "--serial-number", serialNumber,
            "--report",        (Devices() / (name + "-report.json")).string()};
        command.insert(command.end(), args.begin(), args.end());
        auto charger = std::make_unique<BackgroundProgram>(command);
        EXPECT_TRUE(testing::WaitForFile(Devices() / announced)) << name << " did not announce";
        return charger;
    }
    // What the last charger with `serialNumber` saw, once it is stopped.
    nlohmann::json ReportOf(const std::string& kind, const std::string& serialNumber) const {
        nlohmann::json report;
        for (int i = 1; i <= m_chargers; ++i) {
            std::ifstream in(
                Devices() / (kind + "-" + serialNumber + "-" + std::to_string(i) + "-report.json"));
            if (in) {
                report = nlohmann::json::parse(in, nullptr, false);
            }
        }
        return report;
    }

private:
    testing::TempDirectory m_state;
    testing::TempDirectory m_devices;
    int m_chargers = 0;
};

// velmorin-cli station on a station's computer.
class StationProgram : public testing::StationProgram {
public:
    StationProgram(const StationHome& home, std::vector<std::string> args,
                   const std::filesystem::path& directory)
        : testing::StationProgram(home.On(Prefixed(std::move(args))), directory) {}

    // Ctrl-C, then the exit status (-1 when it was still running after 60
    // s and was killed).
    int Interrupt() {
        testing::StationProgram::Interrupt();
        return Wait();
    }

private:
    static std::vector<std::string> Prefixed(std::vector<std::string> args) {
        args.insert(args.begin(), {VELMORIN_CLI, "station"});
        return args;
    }
};

// The lines `velmorin-cli line status` says wait ("Waiting: none",
// "Waiting: 3 lines since ..."); nothing when it does not say.
std::optional<long> LinesWaiting(const std::string& status) {
    static const std::regex waiting("(^|\n)Waiting: (none|([0-9]+) lines?)");
    std::smatch found;
    if (!std::regex_search(status, found, waiting)) {
        return std::nullopt;
    }
    return found[3].matched ? std::stol(found[3]) : 0;
}

// A TCP relay between a station and the service that can lose one answer:
// it passes the push on, and once the service has answered (the batch is
// committed), closes the station's connection without relaying the answer.
class LosingProxy {
public:
    // `onLost` runs as the answer is withheld, before the station learns
    // anything; it gets the answer's body.
    LosingProxy(int servicePort, std::function<void(const std::string&)> onLost)
        : m_servicePort(servicePort), m_onLost(std::move(onLost)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the proxy cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~LosingProxy() {
        m_stop = true;
        m_acceptor.join();
        for (std::thread& relay : m_relays) {
            relay.join();
        }
        ::close(m_listener);
    }
    LosingProxy(const LosingProxy&) = delete;
    LosingProxy& operator=(const LosingProxy&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The bodies of the answers to pushes the proxy relayed, in order.
    std::vector<std::string> RelayedAnswers() const {
        const std::lock_guard lock(m_mutex);
        return m_relayed;
    }
    bool Lost() const { return m_lost; }

private:
    void Accept() {
        while (!m_stop) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                m_relays.emplace_back([this, client] { Relay(client); });
            }
        }
    }

    // The body of a whole HTTP answer in `bytes`; nothing until it is all
    // there.
    static std::optional<std::string> WholeBody(const std::string& bytes) {
        const std::size_t headerEnd = bytes.find("\r\n\r\n");
        if (headerEnd == std::string::npos) {
            return std::nullopt;
        }
        std::smatch found;
        const std::string header = bytes.substr(0, headerEnd);
        static const std::regex length("[Cc]ontent-[Ll]ength: *([0-9]+)");
        if (!std::regex_search(header, found, length)) {
            return std::nullopt;
        }
        const std::size_t bodyLength = std::stoul(found[1]);
        if (bytes.size() < headerEnd + 4 + bodyLength) {
            return std::nullopt;
        }
        return bytes.substr(headerEnd + 4, bodyLength);
    }

    void Relay(int client) {
        const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(m_servicePort));
        if (::connect(service, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(service);
            ::close(client);
            return;
        }
        bool pushing = false;  // a push was passed on and its answer is awaited
        std::string answer;    // the answer to it so far
        std::string withheld;  // the answer being lost, not relayed
        char buffer[65536];
        while (!m_stop) {
            pollfd ready[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
            if (::poll(ready, 2, 100) <= 0) {
                continue;
            }
            if (ready[0].revents != 0) {
                const ssize_t got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                const std::string bytes(buffer, static_cast<std::size_t>(got));
                if (bytes.find("POST /api/v1/records") != std::string::npos) {
                    pushing = true;
                    answer.clear();
                }
                ::send(service, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
            }
            if (ready[1].revents != 0) {
                const ssize_t got = ::read(service, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                const std::string bytes(buffer, static_cast<std::size_t>(got));
                if (pushing && !m_lost) {
                    withheld += bytes;
                    if (const auto body = WholeBody(withheld)) {
                        m_onLost(*body);
                        m_lost = true;
                        break;  // closed with the answer never relayed
                    }
                    continue;
                }
                if (pushing) {
                    answer += bytes;
                    if (const auto body = WholeBody(answer)) {
                        const std::lock_guard lock(m_mutex);
                        m_relayed.push_back(*body);
                        pushing = false;
                    }
                }
                ::send(client, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
            }
        }
        ::close(service);
        ::close(client);
    }

    int m_servicePort;
    std::function<void(const std::string&)> m_onLost;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_lost{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_relayed;
    std::thread m_acceptor;
    std::vector<std::thread> m_relays;  // only the acceptor adds to it
};

class LineScenarioTest : public ::testing::Test {
protected:
    static std::filesystem::path FixtureServer() {
        const char* dir = std::getenv("VELMORIN_TEST_DB_DIR");
        return dir != nullptr ? dir : "";
    }

    void SetUp() override {
        if (FixtureServer().empty()) {
            GTEST_SKIP() << "VELMORIN_TEST_DB_DIR is not set (ctest's fixture line_db sets it)";
        }
        m_file = Seal(16384);
    }

    // An update file whose payload takes about two seconds over a serial
    // link, so that a run is still under way when the test acts.
    std::string Seal(std::size_t length) {
        std::vector<std::uint8_t> payload(length);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 31 + 5);
        }
        UpdateHeader fields;
        fields.version = "V1.02";
        fields.type = "1010B";
        fields.modelCode = 0x2A;
        const std::filesystem::path path = m_work.Path() / "update.bin";
        testing::WriteBytes(path, SealUpdateFile(fields, payload, SealedForm::WholeFile));
        return path.string();
    }

    std::vector<std::string> StationArgs(const StationHome& home, const std::string& url,
                                         std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {
            m_file, "--json", "--line", url, "--line-token-file", home.TokenFile().string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Waits until the database holds every line of the histories.
    // A push that failed waits before the next (1 s, doubling up to 60 s):
    // on a loaded machine a few slow answers may hold the lines a minute or
    // two, which is no fault; lines that never arrive are.
    static bool AllReceived(const Database& database,
                            const std::vector<const StationHome*>& homes) {
        std::size_t lines = 0;
        for (const StationHome* home : homes) {
            lines += home->Lines().size();
        }
        return WaitUntil(
            [&] { return lines > 0 && database.ReceivedLines() == static_cast<long>(lines); },
            std::chrono::seconds(240));
    }

    // Each run of the histories is in the database once, under its
    // station's token name and with its outcome; received_lines holds each
    // line of the histories once.
    static void ExpectEveryRunOnce(const Database& database,
                                   const std::map<std::string, const StationHome*>& stations) {
        std::map<std::string, std::string> local;  // run_id -> "station outcome"
        std::size_t lines = 0;
        for (const auto& [name, home] : stations) {
            for (const LedgerEntry& run : home->Runs()) {
                local[run.runId] = name + " " + std::string(LedgerOutcomeName(run.outcome));
            }
            lines += home->Lines().size();
        }
        std::map<std::string, std::string> stored;
        std::istringstream rows(
            database.Query("SELECT run_id, station_name, outcome FROM runs ORDER BY run_id"));
        std::size_t runRows = 0;
        for (std::string row; std::getline(rows, row);) {
            ++runRows;
            const std::size_t bar = row.find('|');
            stored[row.substr(0, bar)] = row.substr(bar + 1, row.rfind('|') - bar - 1) + " " +
                                         row.substr(row.rfind('|') + 1);
        }
        EXPECT_EQ(runRows, local.size());
        EXPECT_EQ(stored, local);
        EXPECT_EQ(database.ReceivedLines(), static_cast<long>(lines));
        EXPECT_EQ(database.Count("SELECT count(*) FROM (SELECT DISTINCT run_id, kind FROM "
                                 "received_lines) AS kept"),
                  static_cast<long>(lines));
    }

    testing::TempDirectory m_work;
    std::string m_file;
};

// Two stations with two chargers each (a serial one and a HID one), over
// one service or over two instances on two ports sharing the database: the
// database holds every run once, and the summary counts each station's
// runs and completions as its own history does.
TEST_F(LineScenarioTest, TwoStationsFourChargersEveryRunOnce) {
    for (const int instances : {1, 2}) {
        SCOPED_TRACE(std::to_string(instances) + " service instance(s)");
        const Database database(FixtureServer());
        const LineService first(database, m_work.Path());
        std::unique_ptr<LineService> second;
        if (instances == 2) {
            second = std::make_unique<LineService>(database, m_work.Path());
        }
        StationHome a(AddToken(database, "station-a"));
        StationHome b(AddToken(database, "station-b"));
        const std::string urlB = second ? second->Url() : first.Url();
        std::vector<std::unique_ptr<BackgroundProgram>> chargers;
        const std::string tag = std::to_string(instances);
        chargers.push_back(a.Charger("serial", "COM201.json", "SA00010" + tag));
        chargers.push_back(a.Charger("hid", "charger1.json", "HA00020" + tag));
        chargers.push_back(b.Charger("serial", "COM201.json", "SB00030" + tag));
        chargers.push_back(b.Charger("hid", "charger1.json", "HB00040" + tag));

        StationProgram stationA(a, StationArgs(a, first.Url()), m_work.Path());
        StationProgram stationB(b, StationArgs(b, urlB), m_work.Path());
        for (const StationProgram* station : {&stationA, &stationB}) {
            ASSERT_TRUE(WaitUntil([&] { return station->Count("finished") == 2; }))
                << station->Out() << station->Err();
        }
        ASSERT_TRUE(AllReceived(database, {&a, &b}))
            << "received " << database.ReceivedLines() << "\n"
            << stationA.Err() << stationB.Err() << first.Err() << (second ? second->Err() : "")
            << a.Cli({"line", "status", "--line", first.Url()}).out
            << b.Cli({"line", "status", "--line", urlB}).out;
        EXPECT_EQ(stationA.Interrupt(), 0) << stationA.Err();
        EXPECT_EQ(stationB.Interrupt(), 0) << stationB.Err();

        ASSERT_EQ(a.Runs().size(), 2u);
        ASSERT_EQ(b.Runs().size(), 2u);
        ExpectEveryRunOnce(database, {{"station-a", &a}, {"station-b", &b}});

        const nlohmann::json summary = GetJson(urlB + "/api/v1/summary");
        std::map<std::string, std::pair<long, long>> counted;  // name -> runs, completed
        for (const auto& station : summary["stations"]) {
            counted[station["name"]] = {station["runs"], station["completed"]};
        }
        std::map<std::string, std::pair<long, long>> local;
        for (const auto& [name, home] : {std::pair{"station-a", &a}, std::pair{"station-b", &b}}) {
            const auto runs = home->Runs();
            local[name] = {static_cast<long>(runs.size()),
                           std::count_if(runs.begin(), runs.end(), [](const LedgerEntry& run) {
                               return run.outcome == LedgerOutcome::Completed;
                           })};
        }
        EXPECT_EQ(counted, local) << summary.dump();
    }
}

// The service is killed while a station upgrades and is away 20 s: the
// runs go on, their lines wait at the station (line status says so), and
// once a service is back on the same port every line is pushed, none twice.
TEST_F(LineScenarioTest, ServiceAwayWhileTheStationUpgrades) {
    const Database database(FixtureServer());
    auto service = std::make_unique<LineService>(database, m_work.Path());
    const int port = service->Port();
    StationHome home(AddToken(database, "station-a"));
    auto serial = home.Charger("serial", "COM201.json", "SA000201");
    auto hid = home.Charger("hid", "charger1.json", "HA000202");
    StationProgram station(home, StationArgs(home, service->Url()), m_work.Path());
    // The serial charger's run takes seconds past its first tenth: its
    // outcome line comes after the service is gone.
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& progress : Only(station.JsonEvents(), "progress")) {
            if (progress["serial_number"] == "SA000201" && progress["percent"] >= 10) {
                return true;
            }
        }
        return false;
    })) << station.Said();

    const std::string url = service->Url();
    service->Stop(SIGKILL);
    const auto away = Clock::now();
    std::string status;
    ASSERT_TRUE(WaitUntil([&] {
        status = home.Cli({"line", "status", "--line", url}).out;
        return LinesWaiting(status).value_or(0) > 0;
    })) << status;
    ASSERT_TRUE(WaitUntil([&] { return station.Count("finished") == 2; })) << station.Said();
    for (const auto& finished : Only(station.JsonEvents(), "finished")) {
        EXPECT_EQ(finished["outcome"], "completed") << finished;
    }
    // A deliberate outage of 20 s, whatever the runs took.
    std::this_thread::sleep_until(away + std::chrono::seconds(20));
    const long beforeReturn = database.ReceivedLines();
    EXPECT_LT(beforeReturn, static_cast<long>(home.Lines().size()));

    service = std::make_unique<LineService>(database, m_work.Path(), port);
    ASSERT_TRUE(AllReceived(database, {&home})) << database.ReceivedLines() << " received\n"
                                                << station.Err();
    ASSERT_TRUE(WaitUntil([&] {
        status = home.Cli({"line", "status", "--line", url}).out;
        return LinesWaiting(status) == 0;
    })) << status;
    EXPECT_EQ(station.Interrupt(), 0) << station.Err();
    EXPECT_EQ(home.Runs().size(), 2u);
    ExpectEveryRunOnce(database, {{"station-a", &home}});
}

// PostgreSQL is stopped under a running service and started again: the
// station's pushes are answered 503 and its lines wait; once the server is
// back the service stores them, each once.
TEST_F(LineScenarioTest, DatabaseRestartedUnderTheService) {
    const OwnPostgres server;
    const Database database(server.Dir());
    const LineService service(database, m_work.Path());
    StationHome home(AddToken(database, "station-a"));
    StationProgram station(home, StationArgs(home, service.Url()), m_work.Path());
    ASSERT_TRUE(WaitUntil([&] { return station.Count("file") == 1; })) << station.Said();

    // The server goes under the running service; the charger's run then
    // writes lines that the service cannot store.
    server.Run("stop");
    auto serial = home.Charger("serial", "COM201.json", "SA000301");
    ASSERT_TRUE(WaitUntil([&] { return station.Count("finished") == 1; })) << station.Said();
    std::string status;
    ASSERT_TRUE(WaitUntil([&] {
        status = home.Cli({"line", "status", "--line", service.Url()}).out;
        return status.find("HTTP 503") != std::string::npos && LinesWaiting(status).value_or(0) > 0;
    })) << status;

    server.Run("start");
    ASSERT_TRUE(AllReceived(database, {&home})) << station.Err() << service.Err();
    EXPECT_EQ(station.Interrupt(), 0) << station.Err();
    ExpectEveryRunOnce(database, {{"station-a", &home}});
}

// The service's answer to a push is lost after the batch was committed:
// the station sends the batch again, and the service stores nothing of it
// anew but counts it as duplicates.
TEST_F(LineScenarioTest, LostAnswerSendsTheBatchAgainAndStoresItOnce) {
    const Database database(FixtureServer());
    const LineService service(database, m_work.Path());
    StationHome home(AddToken(database, "station-a"));
    long storedLost = -1;      // what the lost answer said was stored
    long receivedAtLoss = -1;  // received_lines as the answer was lost
    LosingProxy proxy(service.Port(), [&](const std::string& body) {
        const auto answer = nlohmann::json::parse(body, nullptr, false);
        storedLost = answer.is_object() ? answer.value("stored", -1L) : -1;
        receivedAtLoss = database.ReceivedLines();
    });
    auto serial = home.Charger("serial", "COM201.json", "SA000401");
    StationProgram station(home, StationArgs(home, proxy.Url()), m_work.Path());
    ASSERT_TRUE(WaitUntil([&] { return station.Count("finished") == 1; })) << station.Said();
    ASSERT_TRUE(WaitUntil([&] { return proxy.Lost(); })) << station.Said();
    ASSERT_TRUE(AllReceived(database, {&home})) << station.Err();
    ASSERT_TRUE(WaitUntil([&] { return !proxy.RelayedAnswers().empty(); }));
    EXPECT_EQ(station.Interrupt(), 0) << station.Err();

    ASSERT_GT(storedLost, 0);
    EXPECT_EQ(receivedAtLoss, storedLost);
    // The batch again, with whatever the history gained meanwhile: the
    // lines of the lost answer come back as duplicates, and only they.
    const std::vector<std::string> relayed = proxy.RelayedAnswers();
    long stored = 0;
    long duplicates = 0;
    for (const std::string& body : relayed) {
        const auto answer = nlohmann::json::parse(body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << body;
        stored += answer.value("stored", 0L);
        duplicates += answer.value("duplicates", 0L);
    }
    EXPECT_EQ(nlohmann::json::parse(relayed.front())["duplicates"], storedLost) << relayed.front();
    EXPECT_EQ(duplicates, storedLost);
    EXPECT_EQ(database.ReceivedLines(), receivedAtLoss + stored);
    ExpectEveryRunOnce(database, {{"station-a", &home}});
}

// A charger completed at station A and then plugged into station B (same
// serial number, same file) is done at A for B, which leaves it alone;
// with --again B upgrades it.
TEST_F(LineScenarioTest, ChargerDoneAtAnotherStation) {
    const Database database(FixtureServer());
    const LineService service(database, m_work.Path());
    StationHome a(AddToken(database, "station-a"));
    StationHome b(AddToken(database, "station-b"));
    const std::string serialNumber = "SA000501";
    {
        auto charger = a.Charger("serial", "COM201.json", serialNumber);
        StationProgram station(a, StationArgs(a, service.Url()), m_work.Path());
        ASSERT_TRUE(WaitUntil([&] { return station.Count("finished") == 1; })) << station.Said();
        ASSERT_TRUE(AllReceived(database, {&a})) << station.Err();
        EXPECT_EQ(station.Interrupt(), 0) << station.Err();
    }
    const auto doneAtA = a.Runs();
    ASSERT_EQ(doneAtA.size(), 1u);
    ASSERT_EQ(doneAtA[0].outcome, LedgerOutcome::Completed);

    auto charger = b.Charger("serial", "COM201.json", serialNumber);
    {
        StationProgram station(b, StationArgs(b, service.Url()), m_work.Path());
        ASSERT_TRUE(WaitUntil([&] { return station.Count("done-before") == 1; })) << station.Said();
        EXPECT_EQ(station.Interrupt(), 0) << station.Err();
        const Events doneBefore = Only(station.JsonEvents(), "done-before");
        EXPECT_EQ(doneBefore.at(0)["message"], "done at station-a, " + doneAtA[0].time);
        EXPECT_EQ(station.Count("started"), 0u) << station.Out();
        EXPECT_TRUE(b.Lines().empty());
    }
    {
        StationProgram station(b, StationArgs(b, service.Url(), {"--again"}), m_work.Path());
        ASSERT_TRUE(WaitUntil([&] { return station.Count("finished") == 1; })) << station.Said();
        EXPECT_EQ(Only(station.JsonEvents(), "finished").at(0)["outcome"], "completed");
        ASSERT_TRUE(AllReceived(database, {&a, &b})) << station.Err();
        EXPECT_EQ(station.Interrupt(), 0) << station.Err();
    }
    charger.reset();
    // The charger at B was upgraded once: by the run with --again.
    EXPECT_EQ(b.ReportOf("serial", serialNumber)["completed"], 1);
    EXPECT_EQ(b.Runs().size(), 1u);
    EXPECT_EQ(database.Count("SELECT count(*) FROM runs WHERE serial_number = '" + serialNumber +
                             "' AND outcome = 'completed'"),
              2);
    ExpectEveryRunOnce(database, {{"station-a", &a}, {"station-b", &b}});
}

// A token the line does not know: the station says the line refused it,
// upgrades all the same and keeps the lines, as line status tells; the
// database holds nothing.
TEST_F(LineScenarioTest, UnknownTokenKeepsTheLinesAtTheStation) {
    const Database database(FixtureServer());
    const LineService service(database, m_work.Path());
    AddToken(database, "station-a");
    StationHome home("vl_" + std::string(40, '0'));
    auto charger = home.Charger("serial", "COM201.json", "SA000601");
    StationProgram station(home, StationArgs(home, service.Url()), m_work.Path());
    ASSERT_TRUE(WaitUntil([&] { return station.Count("finished") == 1; })) << station.Said();
    // Said while the station runs, not only as it ends.
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& notice : Only(station.JsonEvents(), "notice")) {
            if (notice["message"] ==
                "the line refused this station's token; the lines wait "
                "here until the token file names another") {
                return true;
            }
        }
        return false;
    })) << station.Said();
    EXPECT_EQ(station.Interrupt(), 0) << station.Err();
    EXPECT_NE(station.Err().find("wait for the line (the line refused this station's token)"),
              std::string::npos)
        << station.Said();

    EXPECT_EQ(Only(station.JsonEvents(), "finished").at(0)["outcome"], "completed");
    EXPECT_EQ(home.Runs().size(), 1u);
    // The lines have waited less than a minute: line status tells the
    // refusal without failing yet.
    const ProgramOutcome status = home.Cli({"line", "status", "--line", service.Url()});
    EXPECT_NE(status.out.find(": the line refused this station's token\n"), std::string::npos)
        << status.out << status.err;
    EXPECT_EQ(LinesWaiting(status.out), static_cast<long>(home.Lines().size())) << status.out;
    EXPECT_EQ(database.ReceivedLines(), 0);
    EXPECT_EQ(database.Count("SELECT count(*) FROM runs"), 0);
}

}  // namespace
}  // namespace velmorin
