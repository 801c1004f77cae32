// SPDX-License-Identifier: MIT
// Databases, services and batches for the line's tests.
#include "line_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace velmorin::line::testing {

std::string FixtureConninfo() {
    const char* conninfo = std::getenv("VELMORIN_TEST_DB");
    if (conninfo != nullptr && *conninfo != '\0') {
        return conninfo;
    }
    // Tests run through CTest's discovery get the server's folder only.
    const char* dir = std::getenv("VELMORIN_TEST_DB_DIR");
    if (dir != nullptr && *dir != '\0') {
        // The folder becomes a Unix-socket host, e.g. "/tmp/pg" gives "host=/tmp/pg dbname=line
        // user=velmorin".
        return std::string("host=") + dir + " dbname=line user=velmorin";
    }
    // ADD_FAILURE marks the test failed but lets it go on, so a connection string is still
    // returned.
    ADD_FAILURE() << "VELMORIN_TEST_DB is not set: run the test through ctest (fixture line_db)";
    return "host=/nonexistent dbname=line user=velmorin";
}

TestDatabase::TestDatabase(const std::string& serverConninfo) : m_serverConninfo(serverConninfo) {
    static std::atomic<unsigned> count{0};
    // The counter is shared by every TestDatabase in the process and the pid tells concurrent test
    // processes apart, so the name holds only letters, digits and underscores and can be spliced
    // into the statements below unquoted; e.g. pid 4321 and the third database give "test_4321_2".
    m_name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(count++);
    Database server(m_serverConninfo);
    // A database's name is no value a statement can take as a parameter.
    server.Exec("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    server.Exec("CREATE DATABASE " + m_name);
    // The database's own dbname is appended after the server's "dbname=line"; libpq takes the last
    // value of a repeated keyword, e.g. "host=/tmp/pg dbname=line user=velmorin
    // dbname=test_4321_2".
    m_conninfo = m_serverConninfo + " dbname=" + m_name;
}

TestDatabase::~TestDatabase() {
    // The test's own connection is closed before the drop, so WITH (FORCE) does not have to end
    // it.
    m_direct.reset();
    try {
        Database server(m_serverConninfo);
        server.Exec("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    } catch (const DatabaseError&) {
        // A server the test stopped takes its databases with it.
    }
}

Database& TestDatabase::Direct() {
    // Reconnects when there is no connection yet or the last one is no longer usable, e.g. after a
    // test restarted the server.
    if (!m_direct || !m_direct->IsUsable()) {
        m_direct = std::make_unique<Database>(m_conninfo);
    }
    return *m_direct;
}

std::string TestDatabase::Value(const std::string& sql, const Parameters& parameters) {
    const QueryResult result = Direct().Exec(sql, parameters);
    // Anything but exactly one row with at least one column fails the test and yields an empty
    // string, so callers can compare without checking first.
    if (result.Rows() != 1 || result.Columns() < 1) {
        ADD_FAILURE() << sql << " gave " << result.Rows() << " rows";
        return {};
    }
    return std::string(result.Text(0, 0));
}

velmorin::testing::ProgramOutcome RunLine(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{VELMORIN_LINE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return velmorin::testing::RunProgram(command);
}

LineService::LineService(const std::string& conninfo,
                         const std::vector<std::string>& extraArguments) {
    std::vector<std::string> arguments{VELMORIN_LINE, "serve",    "--db",
                                       conninfo,      "--listen", "127.0.0.1:0"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    int pipeEnds[2];
    // With O_CLOEXEC the child keeps only the write end it dup2's onto stdout; the pipe's own
    // descriptors close on exec.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return;
    }
    // A fork that fails leaves m_pid at -1, which Stop treats as nothing to stop. The child's
    // execv returns only on failure, and then it ends with 127.
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    // The first line, however long the service takes to start (a busy
    // machine), until it ends or 120 s pass.
    std::string line;
    char c = 0;
    pollfd readable{pipeEnds[0], POLLIN, 0};
    // The 120 s timeout applies to each poll, i.e. to the wait for each byte, and reading stops at
    // end of file, a read error or the first newline.
    while (::poll(&readable, 1, 120'000) > 0) {
        const ssize_t got = ::read(pipeEnds[0], &c, 1);
        if (got <= 0 || c == '\n') {
            break;
        }
        line.push_back(c);
    }
    ::close(pipeEnds[0]);
    m_firstLine = line;
    for (const std::string_view scheme : {"listening on http://", "listening on https://"}) {
        if (line.rfind(scheme, 0) == 0) {
            m_url = line.substr(std::string_view("listening on ").size());
            m_port = std::atoi(line.substr(line.rfind(':') + 1).c_str());
        }
    }
    if (m_port <= 0) {
        ADD_FAILURE() << "velmorin-line serve said \"" << line << "\" instead of where it listens";
    }
}

LineService::~LineService() {
    Stop();
}

std::unique_ptr<httplib::Client> LineService::Client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    client->set_read_timeout(60, 0);
    client->set_write_timeout(60, 0);
    return client;
}

int LineService::Stop() {
    // Stop returns -1 when there is no child or it was already stopped; setting m_pid to -1 makes
    // the destructor's call a no-op after an explicit Stop.
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    // The status tells a normal exit (its code) from death by a signal (-1).
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LedgerEntry Line(const std::string& runId, LedgerOutcome outcome, const std::string& serial,
                 const std::string& time) {
    LedgerEntry entry;
    entry.runId = runId;
    entry.time = time;
    entry.station = "station-host";
    entry.operatorName = "operator";
    entry.device = "HID1";
    entry.slot = "Slot 1";
    entry.model = "Varno Kestrion X";
    entry.serialNumber = serial;
    entry.file = "kx_v2.bin";
    entry.fileSha256 = std::string(64, 'a');
    entry.fileVersion = "V2.00";
    entry.fileType = "1010B";
    entry.outcome = outcome;
    // Only Completed and the failing outcomes get a message; a Started line keeps LedgerEntry's
    // defaults for message and errorCode.
    if (outcome == LedgerOutcome::Completed) {
        entry.message = "Upgrade completion!";
    } else if (outcome != LedgerOutcome::Started) {
        entry.message = "The charger did not answer.";
        entry.errorCode = 3;
    }
    entry.attempts = 1;
    entry.frames = 128;
    entry.elapsedMs = 4200;
    entry.bytesPerSecond = 15000;
    entry.toolVersion = "0.1.0";
    return entry;
}

std::string RunId(unsigned number) {
    char text[33];
    // Lowercase hex padded to 32 digits, e.g. 255 gives thirty zeros then "ff"; 33 bytes leave
    // room for the NUL.
    std::snprintf(text, sizeof text, "%032x", number);
    return text;
}

std::string BatchBody(const std::vector<LedgerEntry>& lines, const std::string& station) {
    // The station goes through json::dump so any quote or control character in it is escaped; with
    // no lines the body ends in "\"lines\":[]}".
    std::string body = "{\"station\":" + nlohmann::json(station).dump() + ",\"lines\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        body += (i > 0 ? "," : "") + LedgerLine(lines[i]);
    }
    return body + "]}";
}

std::string AddStation(const std::string& conninfo, const std::string& name) {
    const velmorin::testing::ProgramOutcome added =
        RunLine({"token", "add", name, "--db", conninfo});
    // EXPECT rather than ASSERT keeps this helper returning a string to its caller even when the
    // command failed.
    EXPECT_EQ(added.exitCode, 0) << added.err;
    std::string token = added.out;
    // The command prints the token followed by a newline, which is stripped.
    while (!token.empty() && token.back() == '\n') {
        token.pop_back();
    }
    return token;
}

httplib::Result Post(httplib::Client& client, const std::string& token, const std::string& body) {
    httplib::Headers headers;
    // An empty token sends no Authorization header at all.
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    return client.Post("/api/v1/records", headers, body, "application/json");
}

nlohmann::json JsonOf(const httplib::Result& result) {
    if (!result) {
        // Both a missing answer and a body that is not JSON (parse with exceptions off) give a
        // discarded value, which value() and contains() on a non-object do not treat as data.
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(result->body, nullptr, false);
}

std::string PathSegment(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string segment;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte is taken as unsigned char so isalnum never sees a negative value; every other
        // byte, UTF-8 ones included, becomes %XX with upper-case hex, e.g. "Varno Kestrion X"
        // becomes "Varno%20Kestrion%20X".
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            segment.push_back(c);
        } else {
            segment.push_back('%');
            segment.push_back(kHex[byte >> 4]);
            segment.push_back(kHex[byte & 0x0f]);
        }
    }
    return segment;
}

}  // namespace velmorin::line::testing
