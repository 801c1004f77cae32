// SPDX-License-Identifier: MIT
// The line's HTTP service (cpp-httplib): the stations' records in, the runs,
// a charger's record and the summary out, the dashboard page, and the
// service's health. Requests run on the server's thread pool, each with a
// database connection of its own from the pool.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmorin::line {

struct ServeOptions {
    std::string conninfo;
    std::string host = "127.0.0.1";
    int port = 8470;             // 0: any free port
    std::string readToken;       // when set, reads need it (or a station's token)
    std::string tlsCertificate;  // with tlsKey: HTTPS
    std::string tlsKey;
};

class LineServer {
public:
    // Throws std::runtime_error when the TLS certificate or key cannot be
    // loaded.
    explicit LineServer(ServeOptions options);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Binds the address; the port it got (the one asked for, or a free one
    // for 0). Throws std::runtime_error when it cannot bind.
    int Bind();
    // Serves until Stop; false when serving failed.
    bool Serve();
    // Ends Serve; callable from any thread.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace velmorin::line
