// SPDX-License-Identifier: MIT
// The line's way to PostgreSQL: one libpq connection per Database, every
// statement with its values passed apart from its text (PQexecParams), and
// the two failures the service tells apart: the database cannot be reached
// (the service answers 503 and tries again later) and a statement it refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace velmorin::line {

// A statement failed: the server's reason, with the statement's context.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& what) : std::runtime_error(what) {}
};

// The connection could not be made or broke: the server is down, restarting
// or out of reach.
class DatabaseUnreachable : public DatabaseError {
public:
    explicit DatabaseUnreachable(const std::string& what) : DatabaseError(what) {}
};

// A statement's rows, each value as text (NULL as nothing).
class QueryResult {
public:
    explicit QueryResult(pg_result* result);
    ~QueryResult();
    QueryResult(QueryResult&& other) noexcept;
    QueryResult& operator=(QueryResult&& other) noexcept;
    QueryResult(const QueryResult&) = delete;
    QueryResult& operator=(const QueryResult&) = delete;

    int Rows() const;
    int Columns() const;
    bool IsNull(int row, int column) const;
    // The value's text (empty for NULL).
    std::string_view Text(int row, int column) const;
    std::int64_t Integer(int row, int column) const;
    // The number of rows an INSERT, UPDATE or DELETE touched.
    std::int64_t Affected() const;

private:
    friend class Database;
    pg_result* m_result = nullptr;
};

// A statement's values, as texts; nothing stands for NULL.
using Parameters = std::vector<std::optional<std::string>>;

class Database {
public:
    // Connects to `conninfo` (a libpq connection string or URI) within 10 s
    // unless it says otherwise; throws DatabaseUnreachable with libpq's
    // reason when it cannot.
    explicit Database(const std::string& conninfo);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one statement with its values. Throws DatabaseUnreachable when the
    // connection is gone, DatabaseError when the server refused it.
    QueryResult Exec(std::string_view sql, const Parameters& parameters = {});

    // False once the connection broke; such a connection is thrown away.
    bool IsUsable() const;

private:
    pg_conn* m_connection = nullptr;
};

// A transaction on a connection: begun at construction, rolled back at
// destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& database);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    Database& m_database;
    bool m_open = true;
};

// Connections shared by the server's threads: each request takes one of its
// own (libpq connections are not to be used by two threads at once), and
// gives it back when it ends unless it broke. Connections are made as
// needed, so the pool follows a database that went away and came back.
class ConnectionPool {
public:
    explicit ConnectionPool(std::string conninfo, std::size_t keepIdle = 8);

    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<Database> database, bool fresh);
        ~Lease();
        Lease(Lease&&) = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Database& operator*() const { return *m_database; }
        Database* operator->() const { return m_database.get(); }
        // Whether the connection was made for this lease (not an idle one).
        bool Fresh() const { return m_fresh; }

    private:
        ConnectionPool* m_pool;
        std::unique_ptr<Database> m_database;
        bool m_fresh;
    };

    // An idle connection, else a new one; throws DatabaseUnreachable.
    Lease Acquire();

    // Runs `work` on a connection. Work the database could not finish
    // because an idle connection had broken (the server restarted since it
    // was last used) is run again once on a new connection: everything the
    // service does there is safe to repeat.
    template <typename Work>
    auto Run(Work&& work) {
        {
            Lease lease = Acquire();
            if (lease.Fresh()) {
                return work(*lease);
            }
            try {
                return work(*lease);
            } catch (const DatabaseUnreachable&) {
                DropIdle();
            }
        }
        Lease lease = Acquire();
        return work(*lease);
    }

private:
    void Release(std::unique_ptr<Database> database);
    void DropIdle();

    std::string m_conninfo;
    std::size_t m_keepIdle;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Database>> m_idle;
};

}  // namespace velmorin::line
