// SPDX-License-Identifier: MIT
// Applies the embedded migrations (line/migrations/NNNN_name.sql).
#include "migrations.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "embedded_files.h"

namespace velmorin::line {

namespace {

// An arbitrary key naming the line's migration lock among advisory locks.
constexpr std::string_view kMigrationLock = "7302145519";

// The version in a migration's name: its leading digits ("0003_x.sql" is 3).
int VersionOf(std::string_view name) {
    // from_chars reads only the leading digits and stops at the first other character, so
    // "0003_x.sql" gives 3 with end at the underscore. A name with no leading digit, a version of
    // zero, or digits too large for an int all throw, so every embedded migration must start with
    // a positive number.
    int version = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), version);
    if (error != std::errc() || end == name.data() || version <= 0) {
        throw DatabaseError("the built-in migration " + std::string(name) +
                            " has no version number");
    }
    return version;
}

// Holds the advisory lock for its lifetime.
class MigrationLock {
public:
    // pg_advisory_lock blocks until any other session holding the same key lets it go. A second
    // service starting at the same moment waits here and then reads the versions the first one
    // recorded. The key is sent as text and cast to bigint by the server.
    explicit MigrationLock(Database& database) : m_database(database) {
        m_database.Exec("SELECT pg_advisory_lock($1::bigint)", {std::string(kMigrationLock)});
    }
    // Unlocking runs on every way out of Migrate, the refusal and thrown failures included. A
    // destructor must not throw, so a DatabaseError here is swallowed.
    ~MigrationLock() {
        try {
            m_database.Exec("SELECT pg_advisory_unlock($1::bigint)", {std::string(kMigrationLock)});
        } catch (const DatabaseError&) {
            // The lock goes with a broken connection.
        }
    }
    // Copies are forbidden so that the one object that took the lock is the only one that unlocks
    // it.
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;

private:
    Database& m_database;
};

// The statements of a migration, split at the semicolons that end them (not
// those in comments, quoted texts or dollar-quoted bodies), so that each runs
// through the one way the service runs statements.
std::vector<std::string> Statements(std::string_view script) {
    std::vector<std::string> statements;
    std::string statement;
    // Pieces that are only whitespace are dropped, so a trailing semicolon, blank lines between
    // statements or a file ending in a comment add no empty statement.
    const auto finish = [&] {
        if (statement.find_first_not_of(" \t\r\n") != std::string::npos) {
            statements.push_back(statement);
        }
        statement.clear();
    };
    std::size_t i = 0;
    while (i < script.size()) {
        const char c = script[i];
        // The comment is skipped up to its line end but not including it; the newline is then
        // copied as an ordinary character. A semicolon inside a comment therefore never splits a
        // statement.
        if (c == '-' && script.substr(i, 2) == "--") {
            const std::size_t end = script.find('\n', i);
            i = end == std::string_view::npos ? script.size() : end;
            continue;
        }
        if (c == '\'' || c == '"') {
            // A quote doubled inside stands for itself, which the scan skips
            // as an end and a start.
            const std::size_t end = script.find(c, i + 1);
            // An unclosed quote takes the rest of the script. For 'it''s' the first run copied is
            // 'it' and the next is 's', appended back to back, so the text reaches Exec unchanged.
            const std::size_t stop = end == std::string_view::npos ? script.size() : end + 1;
            statement.append(script.substr(i, stop - i));
            i = stop;
            continue;
        }
        if (c == '$') {
            // A $ followed by another $ with no whitespace or semicolon between forms a tag such
            // as $$ or $body$. The body runs to the next copy of the same tag and is copied
            // unchanged, semicolons included, or to the script's end if there is none. A $ that
            // forms no tag falls through as an ordinary character.
            const std::size_t tagEnd = script.find('$', i + 1);
            if (tagEnd != std::string_view::npos) {
                const std::string_view tag = script.substr(i, tagEnd - i + 1);
                if (tag.find_first_of(" \t\r\n;") == std::string_view::npos) {
                    const std::size_t close = script.find(tag, tagEnd + 1);
                    const std::size_t stop =
                        close == std::string_view::npos ? script.size() : close + tag.size();
                    statement.append(script.substr(i, stop - i));
                    i = stop;
                    continue;
                }
            }
        }
        // The terminating semicolon is not copied, so Exec receives each statement without it.
        if (c == ';') {
            finish();
        } else {
            statement.push_back(c);
        }
        ++i;
    }
    // The script's last statement needs no semicolon of its own.
    finish();
    return statements;
}

}  // namespace

// Every embedded migration is scanned rather than trusting the last one to be the highest; with
// none the known version is 0.
int KnownSchemaVersion() {
    int known = 0;
    for (const EmbeddedFile& migration : EmbeddedMigrations()) {
        known = std::max(known, VersionOf(migration.name));
    }
    return known;
}

// The table creation and the read of the current version both happen under the lock. Two services
// therefore cannot read the same version and apply the same migration twice.
MigrationResult Migrate(Database& database) {
    const MigrationLock lock(database);
    database.Exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
    MigrationResult result;
    const QueryResult current =
        database.Exec("SELECT coalesce(max(version), 0) FROM schema_migrations");
    result.before = static_cast<int>(current.Integer(0, 0));
    result.after = result.before;
    const int known = KnownSchemaVersion();
    // Example: a database at version 7 and a program knowing 5 returns with refusal set and after
    // still 7, having run nothing.
    if (result.before > known) {
        result.refusal = "the database's schema is version " + std::to_string(result.before) +
                         ", newer than this velmorin-line knows (" + std::to_string(known) +
                         "); use a newer velmorin-line";
        return result;
    }
    // Migrations run in the order EmbeddedMigrations yields them, skipping those at or below
    // before. Versions need not be consecutive.
    for (const EmbeddedFile& migration : EmbeddedMigrations()) {
        const int version = VersionOf(migration.name);
        if (version <= result.before) {
            continue;
        }
        // Commit is reached only when every statement and the version insert succeed.
        Transaction transaction(database);
        try {
            for (const std::string& statement : Statements(migration.text)) {
                database.Exec(statement);
            }
        } catch (const DatabaseUnreachable&) {
            throw;
        } catch (const DatabaseError& e) {
            throw DatabaseError("migration " + std::string(migration.name) +
                                " failed: " + e.what());
        }
        // The version row goes into the same transaction as the migration's statements, so they
        // are committed together.
        database.Exec("INSERT INTO schema_migrations (version) VALUES ($1::integer)",
                      {std::to_string(version)});
        transaction.Commit();
        // after rises only after a commit. When a later migration throws, the ones already
        // committed stay applied.
        result.after = version;
    }
    return result;
}

}  // namespace velmorin::line
