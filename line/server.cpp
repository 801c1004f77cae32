// SPDX-License-Identifier: MIT
// The routes of the line's service.
#include "server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "database.h"
#include "embedded_files.h"
#include "ingest.h"
#include "queries.h"
#include "session/history_time.h"
#include "tokens.h"

namespace velmorin::line {

namespace {

using Json = nlohmann::json;

constexpr const char* kJson = "application/json";

// Every open connection has one of the server's threads, an idle one between
// two requests included (for up to 5 s), and a browser keeps its connections
// to the dashboard open between refreshes. With the library's 8 threads,
// four dashboards held them all, and a station's request waited until a
// browser's connection timed out: longer than a station asks about a charger
// before its own history decides. So: threads enough for a line's
// dashboards, stations and slow networks at once.
constexpr std::size_t kServerThreads = 64;

// The library listens with room for 5 connections not yet accepted. When
// more stations connect at once, the kernel drops the others' handshakes and
// they try again a second or more later; with 20 stations pushing at once a
// request took over a second, and one whose request came back after the
// server had given up waiting for it (5 s) was closed unanswered. Listening
// again on the socket gives the queue the room the system allows.
void LengthenListenQueue(int socket) {
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (socket >= 0 && ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
        accepting != 0) {
        ::listen(socket, SOMAXCONN);
    }
}

void Answer(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    response.set_content(body, kJson);
}

void Refuse(httplib::Response& response, int status, const std::string& reason) {
    Answer(response, status,
           Json{{"error", reason}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A refusal a handler throws to end the request with `status`.
struct Refusal {
    int status;
    std::string reason;
};

// The token after "Bearer " in the Authorization header; empty for none.
std::string BearerToken(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
        return {};
    }
    std::string token = header.substr(kScheme.size());
    while (!token.empty() && token.back() == ' ') {
        token.pop_back();
    }
    return token;
}

// Compares in a time that does not depend on where the texts first differ.
bool SameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// A path segment with its %XX escapes undone; nothing for a broken escape.
std::optional<std::string> DecodeSegment(std::string_view segment) {
    std::string text;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            text.push_back(segment[i]);
            continue;
        }
        if (i + 2 >= segment.size()) {
            return std::nullopt;
        }
        int value = 0;
        for (int k = 1; k <= 2; ++k) {
            const char c = segment[i + static_cast<std::size_t>(k)];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                value |= c - 'A' + 10;
            } else {
                return std::nullopt;
            }
        }
        text.push_back(static_cast<char>(value));
        i += 2;
    }
    return text;
}

// A query parameter, nothing when absent.
std::optional<std::string> Parameter(const httplib::Request& request, const char* name) {
    if (!request.has_param(name)) {
        return std::nullopt;
    }
    return request.get_param_value(name);
}

// A time parameter (a date or a UTC time) as the history writes times.
std::optional<std::string> TimeParameter(const httplib::Request& request, const char* name) {
    const std::optional<std::string> text = Parameter(request, name);
    if (!text) {
        return std::nullopt;
    }
    const std::optional<std::chrono::sys_seconds> time = ParseHistoryTime(*text);
    if (!time) {
        throw Refusal{400, std::string(name) +
                               " must be a date (2026-12-10) or a UTC time "
                               "(2026-12-10T16:45:03Z), not \"" +
                               *text + "\""};
    }
    return LedgerTime(*time);
}

}  // namespace

struct LineServer::State {
    explicit State(ServeOptions serveOptions)
        : options(std::move(serveOptions)), pool(options.conninfo) {}

    ServeOptions options;
    ConnectionPool pool;
    std::unique_ptr<httplib::Server> server;
    int listeningSocket = -1;  // the socket the server bound last (set during Bind)

    // Runs a handler's work, turning its failures into the API's errors.
    template <typename Work>
    void Guard(httplib::Response& response, Work&& work) {
        try {
            work();
        } catch (const Refusal& refusal) {
            Refuse(response, refusal.status, refusal.reason);
        } catch (const DatabaseUnreachable& e) {
            Refuse(response, 503, std::string("the database is unreachable: ") + e.what());
        } catch (const DatabaseError& e) {
            Refuse(response, 500, std::string("the database failed: ") + e.what());
        } catch (const std::exception& e) {
            Refuse(response, 500, std::string("internal error: ") + e.what());
        }
    }

    // Reads need the read token when one is set (a station's token also
    // does, so that stations can ask about chargers).
    void CheckReader(const httplib::Request& request) {
        if (options.readToken.empty()) {
            return;
        }
        const std::string token = BearerToken(request);
        if (token.empty()) {
            throw Refusal{401, "a token is needed (Authorization: Bearer TOKEN)"};
        }
        if (SameToken(token, options.readToken)) {
            return;
        }
        const std::optional<std::string> station =
            pool.Run([&](Database& database) { return StationOfToken(database, token); });
        if (!station) {
            throw Refusal{401, "the token is unknown or revoked"};
        }
    }

    void PostRecords(const httplib::Request& request, httplib::Response& response) {
        Guard(response, [&] {
            const std::string token = BearerToken(request);
            if (token.empty()) {
                throw Refusal{401, "a station's token is needed (Authorization: Bearer TOKEN)"};
            }
            Batch batch;
            try {
                batch = ReadBatch(request.body);
            } catch (const BatchTooLarge& e) {
                throw Refusal{413, e.what()};
            } catch (const BadBatch& e) {
                throw Refusal{400, e.what()};
            }
            const StoreResult result = pool.Run([&](Database& database) {
                const std::optional<std::string> station = StationOfToken(database, token);
                if (!station) {
                    throw Refusal{401, "the token is unknown or revoked"};
                }
                return StoreBatch(database, *station, batch);
            });
            Answer(response, 200,
                   Json{{"stored", result.stored}, {"duplicates", result.duplicates}}.dump());
        });
    }

    void GetCharger(const httplib::Request& request, httplib::Response& response) {
        Guard(response, [&] {
            CheckReader(request);
            // The raw target, so that an escaped slash stays inside its segment.
            std::string_view target = request.target;
            target = target.substr(0, target.find('?'));
            constexpr std::string_view kPrefix = "/api/v1/chargers/";
            target.remove_prefix(kPrefix.size());
            const std::size_t slash = target.find('/');
            if (slash == std::string_view::npos ||
                target.find('/', slash + 1) != std::string_view::npos) {
                throw Refusal{404, "a charger is asked for as /api/v1/chargers/MODEL/SERIAL"};
            }
            const std::optional<std::string> model = DecodeSegment(target.substr(0, slash));
            const std::optional<std::string> serial = DecodeSegment(target.substr(slash + 1));
            if (!model || !serial) {
                throw Refusal{400, "the charger's model or serial number is badly escaped"};
            }
            const std::string body = pool.Run(
                [&](Database& database) { return ChargerJson(database, *model, *serial); });
            Answer(response, 200, body);
        });
    }

    void GetRuns(const httplib::Request& request, httplib::Response& response) {
        Guard(response, [&] {
            CheckReader(request);
            RunFilter filter;
            filter.since = TimeParameter(request, "since");
            filter.until = TimeParameter(request, "until");
            filter.stationName = Parameter(request, "station");
            filter.serialNumber = Parameter(request, "serial");
            filter.outcome = Parameter(request, "outcome");
            if (filter.outcome && !LedgerOutcomeFromName(*filter.outcome)) {
                throw Refusal{
                    400, "outcome must be one the history knows, not \"" + *filter.outcome + "\""};
            }
            if (const std::optional<std::string> limit = Parameter(request, "limit")) {
                std::uint64_t value = 0;
                const auto [end, error] =
                    std::from_chars(limit->data(), limit->data() + limit->size(), value);
                if (limit->empty() || error != std::errc() ||
                    end != limit->data() + limit->size()) {
                    throw Refusal{400, "limit must be a whole number, not \"" + *limit + "\""};
                }
                filter.limit = value;
            }
            const std::string order = Parameter(request, "order").value_or("asc");
            if (order != "asc" && order != "desc") {
                throw Refusal{400, "order must be asc or desc, not \"" + order + "\""};
            }
            filter.descending = order == "desc";
            const std::string format = Parameter(request, "format").value_or("json");
            if (format != "json" && format != "csv") {
                throw Refusal{400, "format must be json or csv, not \"" + format + "\""};
            }
            const bool csv = format == "csv";

            // The first page is read before the answer begins, so that a
            // database that cannot be reached is a 503, not a cut answer.
            auto stream = std::make_shared<RunStream>(std::move(filter), csv);
            stream->pending =
                pool.Run([&](Database& database) { return stream->pages.Next(database); });
            response.status = 200;
            response.set_chunked_content_provider(
                csv ? "text/csv; charset=utf-8" : kJson,
                [this, stream](std::size_t, httplib::DataSink& sink) {
                    return stream->WriteNext(pool, sink);
                });
        });
    }

    void GetSummary(const httplib::Request& request, httplib::Response& response) {
        Guard(response, [&] {
            CheckReader(request);
            const auto now =
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            std::chrono::sys_seconds since = now - std::chrono::hours(24);
            if (const std::optional<std::string> text = TimeParameter(request, "since")) {
                since = *ParseHistoryTime(*text);
            }
            const std::string body =
                pool.Run([&](Database& database) { return SummaryJson(database, since, now); });
            Answer(response, 200, body);
        });
    }

    void GetHealth(httplib::Response& response) {
        Guard(response, [&] {
            pool.Run([](Database& database) { database.Exec("SELECT 1"); });
            Answer(response, 200, R"({"database":"ok"})");
        });
    }

    // The runs of GET /api/v1/runs, written out a page at a time.
    struct RunStream {
        RunStream(RunFilter filter, bool asCsv) : pages(std::move(filter)), csv(asCsv) {}

        // Writes the next page (the answer's start before the first, its end
        // after the last); false when the answer has to be cut short.
        bool WriteNext(ConnectionPool& connections, httplib::DataSink& sink) {
            std::string text;
            if (!begun) {
                begun = true;
                text = csv ? LedgerCsvHeader() : "[";
            }
            std::vector<RunRow> page = std::move(pending);
            pending.clear();
            if (page.empty() && !pages.Done()) {
                try {
                    page =
                        connections.Run([&](Database& database) { return pages.Next(database); });
                } catch (const DatabaseError&) {
                    // The answer has begun: ending the connection without the
                    // last chunk tells the client that it was cut short.
                    return false;
                }
            }
            for (const RunRow& run : page) {
                if (csv) {
                    text += LedgerCsvRow(run.entry);
                } else {
                    if (anyRun) {
                        text += ',';
                    }
                    anyRun = true;
                    text += RunJson(run);
                }
            }
            if (pages.Done() && !csv) {
                text += ']';
            }
            if (!text.empty() && !sink.write(text.data(), text.size())) {
                return false;
            }
            if (pages.Done()) {
                sink.done();
            }
            return true;
        }

        RunPages pages;
        bool csv;
        std::vector<RunRow> pending;  // the first page, read before the answer began
        bool begun = false;
        bool anyRun = false;
    };
};

LineServer::LineServer(ServeOptions options)
    : m_state(std::make_unique<State>(std::move(options))) {
    State& state = *m_state;
    if (!state.options.tlsCertificate.empty()) {
        auto secure = std::make_unique<httplib::SSLServer>(state.options.tlsCertificate.c_str(),
                                                           state.options.tlsKey.c_str());
        if (!secure->is_valid()) {
            throw std::runtime_error("cannot use the certificate " + state.options.tlsCertificate +
                                     " with the key " + state.options.tlsKey);
        }
        state.server = std::move(secure);
    } else {
        state.server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *state.server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_socket_options([&state](int socket) {
        httplib::default_socket_options(socket);
        state.listeningSocket = socket;
    });
    // A bigger body is refused (413) before it is read.
    server.set_payload_max_length(kMaxBatchBytes);

    server.Post("/api/v1/records",
                [&state](const httplib::Request& request, httplib::Response& response) {
                    state.PostRecords(request, response);
                });
    // (The library matches the decoded path, in which a serial number's
    // escaped line end is a line end, which "." would not match.)
    server.Get(R"(/api/v1/chargers/[\s\S]*)",
               [&state](const httplib::Request& request, httplib::Response& response) {
                   state.GetCharger(request, response);
               });
    server.Get("/api/v1/runs",
               [&state](const httplib::Request& request, httplib::Response& response) {
                   state.GetRuns(request, response);
               });
    server.Get("/api/v1/summary",
               [&state](const httplib::Request& request, httplib::Response& response) {
                   state.GetSummary(request, response);
               });
    server.Get("/healthz", [&state](const httplib::Request&, httplib::Response& response) {
        state.GetHealth(response);
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        const std::string_view page = EmbeddedDashboard();
        response.set_content(page.data(), page.size(), "text/html; charset=utf-8");
    });
    // The library's own refusals (no such page, a body over the limit) as
    // the API's errors.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            switch (response.status) {
            case 404:
                Refuse(response, 404, "there is nothing at " + request.path);
                break;
            case 413:
                Refuse(response, 413,
                       "a batch is at most " + std::to_string(kMaxBatchBytes) + " bytes");
                break;
            default:
                Refuse(response, response.status, "HTTP status " + std::to_string(response.status));
                break;
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string reason = "unknown";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
            Refuse(response, 500, "internal error: " + reason);
        });
}

LineServer::~LineServer() = default;

int LineServer::Bind() {
    State& state = *m_state;
    const int port = state.options.port == 0
                         ? state.server->bind_to_any_port(state.options.host)
                         : (state.server->bind_to_port(state.options.host, state.options.port)
                                ? state.options.port
                                : -1);
    if (port < 0) {
        throw std::runtime_error("cannot listen on " + state.options.host + ":" +
                                 std::to_string(state.options.port));
    }
    LengthenListenQueue(state.listeningSocket);
    return port;
}

bool LineServer::Serve() {
    return m_state->server->listen_after_bind();
}

void LineServer::Stop() {
    m_state->server->stop();
}

}  // namespace velmorin::line
