// SPDX-License-Identifier: MIT
// What every platform's line requests share: the address's pieces.
#include <cstdio>

#include "online/line_client.h"

namespace velmorin {

std::string EncodeLineSegment(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only RFC 3986 unreserved characters pass as they are; '/', spaces and UTF-8 bytes become
        // %XX, so "A B/1" gives "A%20B%2F1".
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            char hex[4];
            // Four bytes fit '%', two hex digits and the terminator, since a byte never needs more
            // than two digits.
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            encoded += hex;
        }
    }
    return encoded;
}

std::string LineBase(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

}  // namespace velmorin
