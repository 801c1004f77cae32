// SPDX-License-Identifier: MIT
// Requests to the line with WinHTTP, synchronous: the calling thread waits,
// each step bounded by WinHTTP's own time-outs, which take the request's
// connection bound and what is left of its total bound.
#include "online/line_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "device/windows/wide_text.h"
#include "online/http_address.h"

namespace velmorin {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one WinHTTP handle and closes it when it goes out of scope. Copying is deleted, so a handle
// never has two owners that would both close it.
class Internet {
public:
    explicit Internet(HINTERNET handle) : m_handle(handle) {}
    ~Internet() {
        if (m_handle != nullptr) {
            ::WinHttpCloseHandle(m_handle);
        }
    }
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    HINTERNET Get() const { return m_handle; }

private:
    HINTERNET m_handle;
};

// Turns a millisecond count into the int that WinHTTP time-outs take, clamped to between 1 and the
// largest int. For example, a total bound already overspent, giving -40, becomes 1, so a step
// never gets 0, which WinHTTP reads as no time-out at all.
int Bound(long milliseconds) {
    return static_cast<int>(std::clamp<long>(milliseconds, 1, 0x7fffffff));
}

// The words for a WinHTTP failure, as the Linux library names the same.
std::string FailureText(const std::string& host, DWORD error, bool connected,
                        const LineRequest& request) {
    // Only a timeout, an unresolved name and a connection failure get the plain wording. Whether
    // the request was connected decides if a dropped connection reads as a receive error or as a
    // failure to connect.
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
        return TimedOutMessage(host, connected, request.connectTimeoutMs, request.totalTimeoutMs);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return host + ": " + TransferCodeText(kTransferHostNotResolved);
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return host + ": " + TransferCodeText(kTransferCannotConnect);
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return host + ": " +
               TransferCodeText(connected ? kTransferReceiveError : kTransferCannotConnect);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return host + ": " + TransferCodeText(kTransferWeirdServerReply);
    // Any other code keeps the same wording but adds the raw WinHTTP number, so the exact failure
    // still shows.
    default:
        return host + ": " +
               TransferCodeText(connected ? kTransferReceiveError : kTransferCannotConnect) +
               " (WinHTTP error " + std::to_string(error) + ")";
    }
}

}  // namespace

// Runs the steps in a fixed order: parse, open the session, set time-outs, connect, open the
// request, add headers, send, receive, read the status, then read the body. Any failing step
// returns at once through fail. The status is set only once the whole body has been read, so a
// failed call always returns status 0.
LineAnswer SendLineRequest(const LineRequest& request) {
    LineAnswer answer;
    // The host is taken from the raw url before parsing, so even an address that is turned away
    // below has a name for the error text.
    const std::string host = HostOf(request.url);
    const std::optional<WebAddress> parts =
        IsWebAddress(request.url) ? ParseWebAddress(request.url) : std::nullopt;
    // A non-web address or one that does not parse ends here with only the error set; nothing is
    // sent.
    if (!parts) {
        answer.error = request.url + ": " + kOnlyWebAddresses;
        return answer;
    }
    const auto started = Clock::now();
    // Gives what remains of the total bound at the moment it is called. For example, a total of
    // 10000 with 2500 ms spent gives 7500; once the total is spent it gives 1, through Bound.
    const auto left = [&] {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        return Bound(request.totalTimeoutMs - static_cast<long>(spent));
    };
    bool connected = false;
    // Clears status and body so a partly read body never goes out with an error. connected is
    // captured by reference, so the text uses its value at the moment of failure.
    const auto fail = [&](DWORD error) {
        answer.status = 0;
        answer.body.clear();
        answer.error = FailureText(host, error, connected, request);
        return answer;
    };
    // The session, connection and request handles are declared in that order, so their destructors
    // close the request first and the session last.
    const Internet session(::WinHttpOpen(L"velmorin", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.Get() == nullptr) {
        return fail(::GetLastError());
    }
    // The connect bound is the smaller of the two bounds. For example, connect 5000 with total
    // 3000 gives 3000 for resolving and connecting. Send and receive get what left() returns now;
    // those values are fixed here, so the loop below checks the total itself.
    const int connectBound = Bound(std::min(request.connectTimeoutMs, request.totalTimeoutMs));
    ::WinHttpSetTimeouts(session.Get(), connectBound, connectBound, left(), left());
    std::string hostName = parts->host;
    // Strips the first and last character of a bracketed host, so "[::1]" becomes "::1". A size
    // over 2 keeps at least one character between the brackets.
    if (hostName.size() > 2 && hostName.front() == '[') {
        hostName = hostName.substr(1, hostName.size() - 2);  // WinHTTP takes IPv6 bare
    }
    const Internet connection(
        ::WinHttpConnect(session.Get(), windows_text::Wide(hostName).c_str(), parts->port, 0));
    if (connection.Get() == nullptr) {
        return fail(::GetLastError());
    }
    const Internet handle(::WinHttpOpenRequest(connection.Get(), request.post ? L"POST" : L"GET",
                                               windows_text::Wide(parts->target).c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                               parts->secure ? WINHTTP_FLAG_SECURE : 0));
    if (handle.Get() == nullptr) {
        return fail(::GetLastError());
    }
    // Each header line ends in CRLF. ADD together with REPLACE makes a header of the same name
    // take this value instead of being doubled.
    std::wstring headers = L"Accept: application/json\r\n";
    if (!request.token.empty()) {
        headers += L"Authorization: Bearer " + windows_text::Wide(request.token) + L"\r\n";
    }
    if (request.post) {
        headers += L"Content-Type: application/json\r\n";
    }
    ::WinHttpAddRequestHeaders(handle.Get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    // Only a POST sends a body. The const_cast is there because WinHttpSendRequest takes a
    // non-const pointer; the body size is given both as this data's length and as the total
    // length.
    void* body = request.post ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    const DWORD bodySize = request.post ? static_cast<DWORD>(request.body.size()) : 0;
    if (::WinHttpSendRequest(handle.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize,
                             bodySize, 0) == 0) {
        return fail(::GetLastError());
    }
    // From here on, a failure counts as one after connecting, so a connection error reads as a
    // receive error.
    connected = true;
    if (::WinHttpReceiveResponse(handle.Get(), nullptr) == 0) {
        return fail(::GetLastError());
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    // The status is asked for as a number. If it cannot be read, the failure is reported as an
    // invalid server reply rather than with WinHTTP's own code.
    if (::WinHttpQueryHeaders(handle.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                              WINHTTP_NO_HEADER_INDEX) == 0) {
        return fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    }
    while (true) {
        // The total bound is checked before each chunk, because WinHTTP's receive time-out bounds
        // only each single wait, not the whole body.
        if (Clock::now() - started >= std::chrono::milliseconds(request.totalTimeoutMs)) {
            return fail(ERROR_WINHTTP_TIMEOUT);
        }
        DWORD available = 0;
        if (::WinHttpQueryDataAvailable(handle.Get(), &available) == 0) {
            return fail(::GetLastError());
        }
        // Zero bytes available marks the end of the body.
        if (available == 0) {
            break;
        }
        const std::size_t had = answer.body.size();
        // Grows the body by the available count, reads into the new tail, then shrinks it to what
        // was actually read. A read of 0 also ends the loop.
        answer.body.resize(had + available);
        DWORD read = 0;
        if (::WinHttpReadData(handle.Get(), answer.body.data() + had, available, &read) == 0) {
            return fail(::GetLastError());
        }
        answer.body.resize(had + read);
        if (read == 0) {
            break;
        }
    }
    // Reached only after the full body has been read.
    answer.status = static_cast<long>(status);
    return answer;
}

}  // namespace velmorin
