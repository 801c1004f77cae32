// SPDX-License-Identifier: MIT
// The stations' tokens: made from the system's random source, handed out
// once, and kept by the line only as their SHA-256, so that a copy of the
// database lets nobody post as a station.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"

namespace velmorin::line {

// A new token: "vl_" and 40 hex digits (160 random bits). Throws
// std::runtime_error when the system gives no random bytes.
std::string NewToken();

// The token's SHA-256 as 64 lowercase hex digits: what the database keeps.
std::string TokenHash(std::string_view token);

struct TokenRecord {
    std::string name;
    std::string created;  // UTC, as the history writes times
    std::string revoked;  // empty while the token is in use
};

// Makes and stores a token for the station `name`; returns it. Throws
// std::invalid_argument when a token in use has that name already or the
// name is empty, DatabaseError when the database fails.
std::string AddToken(Database& database, const std::string& name);

// Every token, oldest first.
std::vector<TokenRecord> ListTokens(Database& database);

// Revokes the token in use named `name`; false when there is none.
bool RevokeToken(Database& database, const std::string& name);

// The name of the station whose token in use this is; nothing for an unknown
// or revoked token.
std::optional<std::string> StationOfToken(Database& database, std::string_view token);

}  // namespace velmorin::line
