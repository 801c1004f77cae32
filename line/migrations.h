// SPDX-License-Identifier: MIT
// The line's schema: numbered migrations built into the program, applied in
// order, each in a transaction of its own, and recorded in
// schema_migrations(version, applied_at).
#pragma once

#include <string>

#include "database.h"

namespace velmorin::line {

// The schema version this program knows: the highest migration it carries.
int KnownSchemaVersion();

struct MigrationResult {
    int before = 0;       // the version the database had
    int after = 0;        // the version it has now
    std::string refusal;  // why nothing was done (a newer schema); empty when migrated
};

// Applies the migrations the database lacks, one transaction each, holding
// an advisory lock so that two services starting together migrate once.
// Refuses (and changes nothing in) a database whose schema is newer than
// this program's. Throws DatabaseError when a statement fails.
MigrationResult Migrate(Database& database);

}  // namespace velmorin::line
