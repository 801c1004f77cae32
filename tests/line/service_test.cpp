// SPDX-License-Identifier: MIT
// velmorin-line as a program: its schema, its tokens, the dashboard page,
// reads behind a token, HTTPS, two services over one database, connections
// held open by browsers and slow networks, and a database that goes away and
// comes back while the service runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/sha256.h"
#include "line_test_support.h"
#include "session/ledger.h"
#include "support/test_files.h"

namespace velmorin::line::testing {
namespace {

using Outcome = LedgerOutcome;
using velmorin::testing::ProgramOutcome;

TEST(LineSchemaTest, MigrateTwiceChangesNothingAndANewerSchemaIsRefused) {
    TestDatabase database;
    const ProgramOutcome first = RunLine({"migrate", "--db", database.Conninfo()});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("to 2"), std::string::npos) << first.out;
    const ProgramOutcome second = RunLine({"migrate", "--db", database.Conninfo()});
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.out.find("already"), std::string::npos) << second.out;
    EXPECT_EQ(database.Value("SELECT count(*) FROM schema_migrations"), "2");
    EXPECT_EQ(database.Value("SELECT count(*) FROM information_schema.tables"
                             " WHERE table_name = 'runs'"),
              "1");

    database.Direct().Exec("INSERT INTO schema_migrations (version) VALUES (9999)");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"migrate", "--db", database.Conninfo()},
          std::vector<std::string>{"serve", "--db", database.Conninfo(), "--listen", "127.0.0.1:0"},
          std::vector<std::string>{"token", "list", "--db", database.Conninfo()}}) {
        SCOPED_TRACE(command[0]);
        const ProgramOutcome refused = RunLine(command);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("version 9999, newer"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
}

TEST(LineSchemaTest, AnUnreachableDatabaseIsSaid) {
    const velmorin::testing::TempDirectory nowhere;
    const ProgramOutcome refused =
        RunLine({"migrate", "--db", "host=" + nowhere.Path().string() + " dbname=line"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("the database is unreachable"), std::string::npos) << refused.err;
}

TEST(LineTokenTest, TokensAreKeptAsTheirHashesAndCanBeRevoked) {
    TestDatabase database;
    const std::string token = AddStation(database.Conninfo(), "line-1");
    EXPECT_TRUE(token.size() == 43 && token.rfind("vl_", 0) == 0 &&
                token.find_first_not_of("0123456789abcdef", 3) == std::string::npos)
        << token;
    const std::string other = AddStation(database.Conninfo(), "line-2");
    EXPECT_NE(token, other);

    const std::string hash =
        Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    EXPECT_EQ(database.Value("SELECT name FROM tokens WHERE token_sha256 = $1", {hash}), "line-1");
    // The token itself is nowhere in the table.
    EXPECT_EQ(database.Value("SELECT count(*) FROM tokens WHERE strpos(tokens::text, $1) > 0",
                             {token.substr(3)}),
              "0");

    const ProgramOutcome again = RunLine({"token", "add", "line-1", "--db", database.Conninfo()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("in use already"), std::string::npos) << again.err;

    ProgramOutcome list = RunLine({"token", "list", "--db", database.Conninfo()});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("line-1\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\t-\n"), std::string::npos) << list.out;

    const ProgramOutcome revoked =
        RunLine({"token", "revoke", "line-1", "--db", database.Conninfo()});
    EXPECT_EQ(revoked.exitCode, 0) << revoked.err;
    EXPECT_EQ(RunLine({"token", "revoke", "line-1", "--db", database.Conninfo()}).exitCode, 1);
    EXPECT_EQ(RunLine({"token", "revoke", "nobody", "--db", database.Conninfo()}).exitCode, 1);
    list = RunLine({"token", "list", "--db", database.Conninfo()});
    EXPECT_EQ(database.Value("SELECT count(*) FROM tokens WHERE revoked_at IS NOT NULL"), "1");
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;
    EXPECT_EQ(list.out.find("line-1\t") < list.out.find("line-2\t"), true) << list.out;
    EXPECT_EQ(list.out.find("line-1\t") != std::string::npos &&
                  list.out.find("\t-\n") != std::string::npos,
              true);

    // A revoked name can have a new token.
    const std::string renewed = AddStation(database.Conninfo(), "line-1");
    EXPECT_NE(renewed, token);
    LineService service(database.Conninfo());
    auto client = service.Client();
    const std::string body =
        BatchBody({Line(RunId(1), Outcome::Completed, "SN-1", "2026-12-10T10:00:00Z")});
    EXPECT_EQ(Post(*client, token, body)->status, 401);
    EXPECT_EQ(Post(*client, renewed, body)->status, 200);
    EXPECT_EQ(service.Stop(), 0);
}

TEST(LineServiceTest, ServesTheDashboardAndItsHealth) {
    TestDatabase database;
    LineService service(database.Conninfo());
    EXPECT_EQ(service.Url(), "http://127.0.0.1:" + std::to_string(service.Port()));
    auto client = service.Client();
    const httplib::Result page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->body, velmorin::testing::ReadText(VELMORIN_LINE_DASHBOARD));

    const httplib::Result health = client->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(JsonOf(health), nlohmann::json::parse(R"({"database":"ok"})"));

    const httplib::Result missing = client->Get("/api/v1/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_TRUE(JsonOf(missing).contains("error"));
    EXPECT_EQ(service.Stop(), 0);
}

TEST(LineServiceTest, ReadsNeedTheReadTokenWhenOneIsSet) {
    TestDatabase database;
    const velmorin::testing::TempDirectory folder;
    const std::string readToken = "read-" + std::string(30, 'r');
    std::ofstream(folder.Path() / "read-token") << readToken << "\n";
    const std::string station = AddStation(database.Conninfo(), "line-1");
    LineService service(database.Conninfo(),
                        {"--read-token-file", (folder.Path() / "read-token").string()});
    auto client = service.Client();
    const struct {
        const char* name;
        std::string token;
        int status;
    } cases[] = {
        {"no token", "", 401},
        {"a wrong token", "read-wrong", 401},
        {"the read token", readToken, 200},
        {"a station's token", station, 200},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        httplib::Headers headers;
        if (!row.token.empty()) {
            headers.emplace("Authorization", "Bearer " + row.token);
        }
        for (const char* path : {"/api/v1/runs", "/api/v1/summary", "/api/v1/chargers/M/S"}) {
            const httplib::Result answer = client->Get(path, headers);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, row.status) << path << ": " << answer->body;
        }
    }
    // The page and the health stay open; the page asks for the token itself.
    EXPECT_EQ(client->Get("/")->status, 200);
    EXPECT_EQ(client->Get("/healthz")->status, 200);
    EXPECT_EQ(service.Stop(), 0);
}

TEST(LineServiceTest, TwoServicesOverOneDatabaseBothServe) {
    TestDatabase database;
    const std::string token = AddStation(database.Conninfo(), "line-1");
    LineService first(database.Conninfo());
    LineService second(database.Conninfo());
    ASSERT_NE(first.Port(), second.Port());
    auto firstClient = first.Client();
    auto secondClient = second.Client();
    const LedgerEntry started = Line(RunId(1), Outcome::Started, "SN-1", "2026-12-10T10:00:00Z");
    const LedgerEntry completed =
        Line(RunId(1), Outcome::Completed, "SN-1", "2026-12-10T10:01:00Z");
    EXPECT_EQ(JsonOf(Post(*firstClient, token, BatchBody({started}))).value("stored", -1), 1);
    EXPECT_EQ(
        JsonOf(Post(*secondClient, token, BatchBody({started, completed}))).value("duplicates", -1),
        1);
    for (httplib::Client* client : {firstClient.get(), secondClient.get()}) {
        const nlohmann::json runs = JsonOf(client->Get("/api/v1/runs"));
        ASSERT_EQ(runs.size(), 1u) << runs.dump();
        EXPECT_EQ(runs[0].value("outcome", ""), "completed");
    }
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
}

TEST(LineServiceTest, ServesHttpsWithTheGivenCertificate) {
    TestDatabase database;
    const velmorin::testing::TempDirectory folder;
    const std::string certificate = (folder.Path() / "line.pem").string();
    const std::string key = (folder.Path() / "line.key").string();
    const ProgramOutcome made = velmorin::testing::RunProgram(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
         certificate});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    const ProgramOutcome keyless = RunLine({"serve", "--db", database.Conninfo(), "--listen",
                                            "127.0.0.1:0", "--tls-cert", certificate});
    EXPECT_EQ(keyless.exitCode, 2) << keyless.err;

    LineService service(database.Conninfo(), {"--tls-cert", certificate, "--tls-key", key});
    EXPECT_EQ(service.Url(), "https://127.0.0.1:" + std::to_string(service.Port()));
    httplib::SSLClient secure("127.0.0.1", service.Port());
    secure.set_ca_cert_path(certificate.c_str());
    secure.enable_server_certificate_verification(true);
    const httplib::Result health = secure.Get("/healthz");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
    const std::string token = AddStation(database.Conninfo(), "line-1");
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    const httplib::Result posted =
        secure.Post("/api/v1/records", headers,
                    BatchBody({Line(RunId(1), Outcome::Completed, "SN-1", "2026-12-10T10:00:00Z")}),
                    "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200) << posted->body;

    // Plain HTTP gets no answer from it.
    httplib::Client plain("127.0.0.1", service.Port());
    plain.set_read_timeout(10, 0);
    const httplib::Result refused = plain.Get("/healthz");
    EXPECT_TRUE(!refused || refused->status != 200);
    EXPECT_EQ(service.Stop(), 0);
}

// A connection to the service on 127.0.0.1, closed when it goes.
class RawConnection {
public:
    explicit RawConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        m_connected =
            m_fd >= 0 && ::connect(m_fd, Loopback(port).Address(), sizeof(sockaddr_in)) == 0;
    }
    // Starts connecting without waiting; Connected() says when it is.
    RawConnection(int port, bool /*started*/)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        m_connected =
            m_fd >= 0 && (::connect(m_fd, Loopback(port).Address(), sizeof(sockaddr_in)) == 0 ||
                          errno == EINPROGRESS);
    }
    ~RawConnection() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Send(const std::string& text) {
        return m_connected && ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(text.size());
    }
    // Whether the connection is made, waiting for it up to `limitMs`.
    bool Connected(int limitMs) {
        pollfd ready{m_fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        return m_connected && ::poll(&ready, 1, limitMs) == 1 &&
               ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    // Waits for the answer's first bytes; false at the end or an error.
    bool AnswerBegins() {
        pollfd ready{m_fd, POLLIN, 0};
        char buffer[512];
        return m_connected && ::poll(&ready, 1, 60000) == 1 &&
               ::recv(m_fd, buffer, sizeof buffer, 0) > 0;
    }

private:
    struct Loopback {
        explicit Loopback(int port) {
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        const sockaddr* Address() const { return reinterpret_cast<const sockaddr*>(&address); }
        sockaddr_in address{};
    };

    int m_fd;
    bool m_connected = false;
};

TEST(LineServiceTest, StationsConnectingAtOnceAreAllLetIn) {
    TestDatabase database;
    LineService service(database.Conninfo());
    // While the service takes no connection (stopped, as a busy one is for
    // a moment), the system lets 40 stations' connections in for it.
    ASSERT_EQ(::kill(service.Pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<RawConnection>> stations;
    for (int i = 0; i < 40; ++i) {
        stations.push_back(std::make_unique<RawConnection>(service.Port(), true));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int connected = 0;
    for (const auto& station : stations) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        connected += station->Connected(static_cast<int>(std::max<long>(left.count(), 0))) ? 1 : 0;
    }
    ASSERT_EQ(::kill(service.Pid(), SIGCONT), 0);
    EXPECT_EQ(connected, 40);
    for (const auto& station : stations) {
        ASSERT_TRUE(station->Send("GET /healthz HTTP/1.1\r\nHost: line\r\n\r\n"));
        EXPECT_TRUE(station->AnswerBegins());
    }
    stations.clear();
    EXPECT_EQ(service.Stop(), 0);
}

TEST(LineServiceTest, ConnectionsHeldOpenLeaveTheStationsAnswered) {
    TestDatabase database;
    LineService service(database.Conninfo());
    const struct {
        const char* name;
        bool answered;  // whether each held connection had an answer before
    } cases[] = {
        // What eight dashboards hold between two refreshes.
        {"idle browsers' connections", true},
        // Requests still coming in over a slow network.
        {"requests not finished", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 16; ++i) {
            held.push_back(std::make_unique<RawConnection>(service.Port()));
            if (row.answered) {
                ASSERT_TRUE(held.back()->Send("GET /healthz HTTP/1.1\r\nHost: line\r\n\r\n"));
                ASSERT_TRUE(held.back()->AnswerBegins());
            } else {
                ASSERT_TRUE(held.back()->Send("GET /healthz HTTP/1.1\r\nHost: line\r\n"));
            }
        }
        // A station asks about a charger: answered at once, not once the
        // held connections time out (5 s).
        httplib::Client station("127.0.0.1", service.Port());
        station.set_connection_timeout(4, 0);
        station.set_read_timeout(4, 0);
        const httplib::Result answer = station.Get("/api/v1/chargers/M/S");
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200);
    }
    EXPECT_EQ(service.Stop(), 0);
}

// A PostgreSQL of the test's own, stopped and started under the service.
TEST(LineOutageTest, AnUnreachableDatabaseIs503UntilItReturns) {
    // The socket's path must be short: a folder under /tmp.
    char pattern[] = "/tmp/velmorin-line-outage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const auto postgres = [&](const std::string& command) {
        return velmorin::testing::RunProgram({VELMORIN_TEST_POSTGRES, command, dir});
    };
    // The server goes, and its folder, however the test ends.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        postgres("stop");
        std::filesystem::remove_all(dir);
    }};
    const ProgramOutcome started = postgres("start");
    ASSERT_EQ(started.exitCode, 0) << started.err;
    {
        const std::string server = started.out.substr(0, started.out.find('\n'));
        TestDatabase database(server);
        const std::string token = AddStation(database.Conninfo(), "line-1");
        LineService service(database.Conninfo());
        auto client = service.Client();
        const auto send = [&](unsigned run) {
            return Post(*client, token,
                        BatchBody({Line(RunId(run), Outcome::Completed, "SN-1",
                                        "2026-12-10T10:00:0" + std::to_string(run) + "Z")}));
        };
        ASSERT_EQ(send(1)->status, 200);

        ASSERT_EQ(postgres("stop").exitCode, 0);
        const httplib::Result down = send(2);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->status, 503);
        EXPECT_EQ(JsonOf(down).value("error", "").rfind("the database is unreachable: ", 0), 0u)
            << down->body;
        EXPECT_EQ(client->Get("/healthz")->status, 503);
        EXPECT_EQ(client->Get("/api/v1/runs")->status, 503);
        EXPECT_EQ(client->Get("/api/v1/summary")->status, 503);
        // The page needs no database.
        EXPECT_EQ(client->Get("/")->status, 200);

        ASSERT_EQ(postgres("start").exitCode, 0);
        const httplib::Result back = send(2);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->status, 200) << back->body;
        EXPECT_EQ(client->Get("/healthz")->status, 200);
        EXPECT_EQ(JsonOf(client->Get("/api/v1/runs")).size(), 2u);
        EXPECT_EQ(service.Stop(), 0);
    }
    EXPECT_EQ(postgres("stop").exitCode, 0);
}

}  // namespace
}  // namespace velmorin::line::testing
