// SPDX-License-Identifier: MIT
// The addresses, codes and texts every platform's transfer shares, held
// against libcurl, whose numbers and words they carry: a platform without
// libcurl must name a server, follow a redirect and word a failure the same.
#include "online/http_address.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "online/http_transfer.h"

namespace velmorin {
namespace {

// libcurl's "host:port" of an address, as the Linux transfer named servers
// before it used HostOf; the address itself when libcurl finds no host.
std::string CurlHostOf(const std::string& url) {
    std::string host = url;
    CURLU* parts = curl_url();
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* name = nullptr;
        char* port = nullptr;
        if (curl_url_get(parts, CURLUPART_HOST, &name, 0) == CURLUE_OK) {
            host = name;
            if (curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
                host += std::string(":") + port;
            }
        }
        curl_free(name);
        curl_free(port);
    }
    curl_url_cleanup(parts);
    return host;
}

// What libcurl asks the server for: the path and query of an address.
std::string CurlTarget(const std::string& url) {
    CURLU* parts = curl_url();
    std::string target = "(refused)";
    char* path = nullptr;
    char* query = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        target = path;
        if (curl_url_get(parts, CURLUPART_QUERY, &query, 0) == CURLUE_OK) {
            target += std::string("?") + query;
        }
    }
    curl_free(path);
    curl_free(query);
    curl_url_cleanup(parts);
    return target;
}

// Where libcurl goes for a redirect from `base` to `location`.
std::string CurlFollow(const std::string& base, const std::string& location) {
    CURLU* parts = curl_url();
    std::string next = "(refused)";
    char* address = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parts, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_URL, &address, 0) == CURLUE_OK) {
        next = address;
    }
    curl_free(address);
    curl_url_cleanup(parts);
    return next;
}

TEST(HttpAddress, ServersAreNamedAsLibcurlNamesThem) {
    const char* const addresses[] = {
        "http://127.0.0.1:8080/UploadFiles/KestrionUpdateInfo.inf",
        "http://update.varno.example/UploadFiles/KestrionUpdateInfo.inf",
        "https://update.varno.example/file.bin",
        "HTTP://Update.Varno.Example/",
        "http://host:8080/a?b#c",
        "http://host/dir/../file?x=1&y=2",
        "http://host?query",
        "http://host#fragment",
        "https://host",
        "http://user:secret@host:81/",
        "http://[::1]:8080/",
        "http://[::1]/",
        "http://host:/x",
        "http://host:08/",
        "http://host:65535",
        "http://host:65536/",
        "http://host:99999/",
        "http://host:80x/",
        "http://ho st/",
        "http://a@b@c/",
        "http://[::1",
        "http://h\\x",
        "file:///etc/hostname",
        "host/x",
        "",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_EQ(HostOf(address), CurlHostOf(address));
        // A platform that sends the request itself asks for what libcurl does.
        if (const auto parts = ParseWebAddress(address)) {
            EXPECT_EQ(parts->target, CurlTarget(address));
            EXPECT_EQ(parts->secure, std::string_view(address).substr(0, 5) == "https");
        }
    }
}

TEST(HttpAddress, RedirectsLeadWhereLibcurlGoes) {
    const std::string base = "http://h:8/p/q/r?s#t";
    const char* const locations[] = {
        "/a",
        "b",
        "../c",
        "//other/x",
        "?q",
        "g?y/./x",
        "./d/./e/../f",
        "../../../../g",
        "..",
        ".",
        "/a b",
        "/caf\xc3\xa9",
        "http://new:1/z",
        "https://s/",
        "HTTP://UP/",
        "file:///etc/x",
    };
    for (const char* location : locations) {
        SCOPED_TRACE(location);
        EXPECT_EQ(ResolveLocation(base, location), CurlFollow(base, location));
    }
    // An address with a host and no path stands for "/".
    EXPECT_EQ(ResolveLocation("http://h:8", "b"), CurlFollow("http://h:8", "b"));
    // Only http and https are followed, whatever the case.
    EXPECT_TRUE(IsWebAddress(ResolveLocation(base, "HTTPS://UP/")));
    EXPECT_FALSE(IsWebAddress(ResolveLocation(base, "file:///etc/x")));
    EXPECT_FALSE(IsWebAddress("ftp://h/"));
    EXPECT_FALSE(IsWebAddress("http:/h/"));
}

TEST(HttpAddress, CodesCarryLibcurlsNumbersAndWords) {
    for (const std::uint32_t code :
         {kTransferUnsupportedProtocol, kTransferFailedInit, kTransferMalformedAddress,
          kTransferHostNotResolved, kTransferCannotConnect, kTransferWeirdServerReply,
          kTransferPartialFile, kTransferWriteError, kTransferOutOfMemory, kTransferTimedOut,
          kTransferSecureConnectError, kTransferAborted, kTransferTooManyRedirects,
          kTransferGotNothing, kTransferSendError, kTransferReceiveError, kTransferPeerNotVerified,
          kTransferTooLarge}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(TransferCodeText(code), curl_easy_strerror(static_cast<CURLcode>(code)));
        EXPECT_EQ(static_cast<std::uint32_t>(TransferStatus(code)), kTransferStatusBase | code);
    }
    EXPECT_EQ(TransferStatus(404), static_cast<std::int32_t>(0x800C0194));
    EXPECT_EQ(TimedOutMessage("h:80", false, 3000, 10000),
              "h:80: Timeout was reached, no connection within 3 s");
    EXPECT_EQ(TimedOutMessage("h:80", true, 3000, 1500),
              "h:80: Timeout was reached, no answer within 1.5 s");
}

}  // namespace
}  // namespace velmorin
