// SPDX-License-Identifier: MIT
// Requests to the line with libcurl.
#include "online/line_client.h"

#include <curl/curl.h>

#include "online/http_address.h"

namespace velmorin {
namespace {

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
    // Returning the full size tells libcurl the whole chunk was taken; any other value would abort
    // the transfer with a write error.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

LineAnswer SendLineRequest(const LineRequest& request) {
    // A function-local static, so global initialisation runs once even across threads; a failure
    // is remembered and every later call reports it without retrying.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    LineAnswer answer;
    // Taken before the checks so that each error below can begin with the server's host:port.
    const std::string host = HostOf(request.url);
    if (!initialised) {
        answer.error = host + ": " + curl_easy_strerror(CURLE_FAILED_INIT);
        return answer;
    }
    if (!IsWebAddress(request.url)) {
        answer.error = request.url + ": " + kOnlyWebAddresses;
        return answer;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        answer.error = host + ": " + curl_easy_strerror(CURLE_FAILED_INIT);
        return answer;
    }
    curl_slist* headers = nullptr;
    if (!request.token.empty()) {
        headers = curl_slist_append(headers, ("Authorization: Bearer " + request.token).c_str());
    }
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
    // Without signals, libcurl's timeouts cannot interrupt other threads of the program.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (request.post) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so request.body must outlive curl_easy_perform; giving
        // the size explicitly avoids strlen on the body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    // Set after the POST branch so the Content-Type header is in the list; the list must stay
    // alive until the handle is cleaned up.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t connectedAfterUs = 0;
    // A connect time of zero means no connection was made, which lets a timeout say whether
    // connecting or the exchange ran out of time.
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectedAfterUs);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (code == CURLE_OK) {
        answer.status = status;
    } else {
        // An answer cut short is no answer: the request may or may not have
        // been taken, and is sent again.
        answer.body.clear();
        answer.error = code == CURLE_OPERATION_TIMEDOUT
                           ? TimedOutMessage(host, connectedAfterUs > 0, request.connectTimeoutMs,
                                             request.totalTimeoutMs)
                           : host + ": " + curl_easy_strerror(code);
    }
    return answer;
}

}  // namespace velmorin
