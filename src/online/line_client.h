// SPDX-License-Identifier: MIT
// Requests to the production line's service (velmorin-line): a JSON POST or
// a GET with the station's token as a Bearer, bounded in time, the answer's
// status and body kept whatever the status. Each platform's HTTP library
// carries it (libcurl on Linux, WinHTTP on Windows); tests put a small HTTP
// server on 127.0.0.1 behind the address.
#pragma once

#include <string>
#include <string_view>

namespace velmorin {

struct LineRequest {
    std::string url;    // the whole address: http(s)://host:port/api/v1/...
    std::string token;  // sent as "Authorization: Bearer TOKEN"; none when empty
    // With a body the request is a POST of it as application/json; without,
    // a GET.
    std::string body;
    bool post = false;
    long connectTimeoutMs = 3000;
    // The whole exchange, connection included.
    long totalTimeoutMs = 10000;
};

struct LineAnswer {
    // The HTTP status; 0 when no answer arrived (see `error`).
    long status = 0;
    std::string body;
    // Why no answer arrived, beginning with the server's "host:port"
    // ("127.0.0.1:8470: Couldn't connect to server"); empty with an answer.
    std::string error;

    bool Answered() const { return status != 0; }
};

// Sends the request and waits for the whole answer, at most the request's
// bounds. Only http and https addresses are asked; another is an error
// without an answer. Never throws.
LineAnswer SendLineRequest(const LineRequest& request);

// `text` percent-encoded for one segment of an address's path (a model or
// a serial number in /api/v1/chargers/{model}/{serial}, a query value).
std::string EncodeLineSegment(std::string_view text);

// The line's address as given, without the slashes it may end with, so
// that "/api/v1/..." can follow it.
std::string LineBase(std::string_view url);

}  // namespace velmorin
