// SPDX-License-Identifier: MIT
// A station's batch of history lines: read and checked whole before anything
// is stored, then stored in one transaction, each line once (by run_id and
// kind), folded into the run's row and counted into the hourly tallies.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "session/ledger.h"

namespace velmorin::line {

inline constexpr std::size_t kMaxBatchLines = 500;
inline constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

// The batch cannot be taken as it is: the reason names the line (by its index
// in "lines") and the field.
class BadBatch : public std::invalid_argument {
public:
    explicit BadBatch(const std::string& what) : std::invalid_argument(what) {}
};

// The batch has more lines than the line takes at once.
class BatchTooLarge : public std::length_error {
public:
    explicit BatchTooLarge(const std::string& what) : std::length_error(what) {}
};

struct BatchLine {
    LedgerEntry entry;
    std::string received;  // the line's object as it came, as JSON text
};

struct Batch {
    std::string station;  // the host name the station gave
    std::vector<BatchLine> lines;
};

// Reads a body `{"station": "...", "lines": [ {...}, ... ]}`. Throws BadBatch
// for a body that is not such JSON or a line that is no history line with a
// run_id, outcome and time as the history writes them; BatchTooLarge for more
// than kMaxBatchLines lines.
Batch ReadBatch(std::string_view body);

struct StoreResult {
    std::size_t stored = 0;      // lines not stored before
    std::size_t duplicates = 0;  // lines stored before (by run_id and kind)
};

// Stores the batch as sent by the station whose token is named
// `stationName`, all or nothing. Throws DatabaseUnreachable or DatabaseError.
StoreResult StoreBatch(Database& database, const std::string& stationName, const Batch& batch);

}  // namespace velmorin::line
