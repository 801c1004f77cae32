// SPDX-License-Identifier: MIT
// Tokens in the database: their hashes, names and revocations.
#include "tokens.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "image/sha256.h"

namespace velmorin::line {

namespace {

constexpr std::string_view kTokenPrefix = "vl_";
// Twenty random bytes, each written as two hex digits, make the 40 digits after the prefix, so a
// token is 43 characters long.
constexpr std::size_t kTokenBytes = 20;

// Times as the history writes them, in UTC.
constexpr std::string_view kTimeFormat = R"(YYYY-MM-DD"T"HH24:MI:SS"Z")";

}  // namespace

std::string NewToken() {
    std::array<std::uint8_t, kTokenBytes> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than were asked for, so the loop asks again for the
        // rest from where it stopped. A call interrupted by a signal (EINTR) is simply tried
        // again.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("no random bytes for a token: ") +
                                     std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token(kTokenPrefix);
    for (const std::uint8_t byte : bytes) {
        // The high nibble goes first, so the byte 0xa7 becomes "a7".
        token.push_back(kHex[byte >> 4]);
        token.push_back(kHex[byte & 0x0f]);
    }
    return token;
}

std::string TokenHash(std::string_view token) {
    // The token's own bytes, prefix included, are hashed, so the same text always gives the same
    // hash and StationOfToken can look it up.
    return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

std::string AddToken(Database& database, const std::string& name) {
    if (name.empty()) {
        throw std::invalid_argument("a token needs a station name");
    }
    const std::string token = NewToken();
    // A row that conflicts with a unique constraint is skipped rather than raising an error.
    // Affected() is then 0, and that 0 becomes the invalid_argument below.
    const QueryResult stored = database.Exec(
        "INSERT INTO tokens (name, token_sha256) VALUES ($1, $2) ON CONFLICT DO NOTHING",
        {name, TokenHash(token)});
    if (stored.Affected() != 1) {
        throw std::invalid_argument("a token named \"" + name +
                                    "\" is in use already; revoke it first");
    }
    return token;
}

std::vector<TokenRecord> ListTokens(Database& database) {
    // Both columns use $1 as the format. A token never revoked has a NULL revoked_at, which
    // coalesce turns into the empty string. The id breaks ties between tokens created at the same
    // instant.
    const QueryResult rows = database.Exec(
        "SELECT name, to_char(created_at AT TIME ZONE 'UTC', $1),"
        " coalesce(to_char(revoked_at AT TIME ZONE 'UTC', $1), '')"
        " FROM tokens ORDER BY created_at, id",
        {std::string(kTimeFormat)});
    std::vector<TokenRecord> tokens;
    for (int row = 0; row < rows.Rows(); ++row) {
        tokens.push_back({std::string(rows.Text(row, 0)), std::string(rows.Text(row, 1)),
                          std::string(rows.Text(row, 2))});
    }
    return tokens;
}

bool RevokeToken(Database& database, const std::string& name) {
    const QueryResult revoked = database.Exec(
        "UPDATE tokens SET revoked_at = now() WHERE name = $1 AND revoked_at IS NULL", {name});
    return revoked.Affected() > 0;
}

std::optional<std::string> StationOfToken(Database& database, std::string_view token) {
    const QueryResult rows =
        database.Exec("SELECT name FROM tokens WHERE token_sha256 = $1 AND revoked_at IS NULL",
                      {TokenHash(token)});
    if (rows.Rows() == 0) {
        return std::nullopt;
    }
    return std::string(rows.Text(0, 0));
}

}  // namespace velmorin::line
