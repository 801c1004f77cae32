// SPDX-License-Identifier: MIT
// libpq behind the line's Database, QueryResult, Transaction and pool.
#include "database.h"

#include <libpq-fe.h>

#include <charconv>
#include <utility>

namespace velmorin::line {

namespace {

// libpq's message without its trailing line end.
std::string Reason(const char* message) {
    // Trailing line ends and spaces are stripped, so "timeout expired\n" becomes "timeout
    // expired"; a null message, or one that is only line ends and spaces, becomes "no reason
    // given".
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "no reason given" : text;
}

}  // namespace

// Takes ownership of `result`, which the destructor or a move assignment frees with PQclear.
QueryResult::QueryResult(pg_result* result) : m_result(result) {}

QueryResult::~QueryResult() {
    if (m_result != nullptr) {
        PQclear(m_result);
    }
}

// The source is left null, so only one of the two objects ever clears the result.
QueryResult::QueryResult(QueryResult&& other) noexcept
    : m_result(std::exchange(other.m_result, nullptr)) {}

// Self-assignment is skipped; otherwise the result held now is cleared before the other's is
// taken.
QueryResult& QueryResult::operator=(QueryResult&& other) noexcept {
    if (this != &other) {
        if (m_result != nullptr) {
            PQclear(m_result);
        }
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}

int QueryResult::Rows() const {
    return PQntuples(m_result);
}

int QueryResult::Columns() const {
    return PQnfields(m_result);
}

bool QueryResult::IsNull(int row, int column) const {
    return PQgetisnull(m_result, row, column) != 0;
}

// The view points into the result's own memory and is valid only while this QueryResult holds it.
std::string_view QueryResult::Text(int row, int column) const {
    return {PQgetvalue(m_result, row, column),
            static_cast<std::size_t>(PQgetlength(m_result, row, column))};
}

// The whole text must be a number: "12x", "" or a value beyond int64 all throw rather than giving
// a partial value.
std::int64_t QueryResult::Integer(int row, int column) const {
    const std::string_view text = Text(row, column);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw DatabaseError("the database gave \"" + std::string(text) +
                            "\" where a whole number was due");
    }
    return value;
}

// PQcmdTuples gives an empty string for statements that report no row count, which counts as 0
// here.
std::int64_t QueryResult::Affected() const {
    const char* count = PQcmdTuples(m_result);
    return count == nullptr || *count == '\0' ? 0 : std::stoll(count);
}

Database::Database(const std::string& conninfo) {
    // Keywords after an expanded connection string override its own values,
    // so the time-out comes first and a connection string's own wins.
    const char* const keywords[] = {"connect_timeout", "dbname", "client_encoding", nullptr};
    const char* const values[] = {"10", conninfo.c_str(), "UTF8", nullptr};
    m_connection = PQconnectdbParams(keywords, values, 1);
    if (m_connection == nullptr) {
        throw DatabaseUnreachable("out of memory for a connection");
    }
    if (PQstatus(m_connection) != CONNECTION_OK) {
        const std::string reason = Reason(PQerrorMessage(m_connection));
        // The constructor is throwing, so the destructor will not run; the failed connection must
        // be finished here.
        PQfinish(m_connection);
        m_connection = nullptr;
        throw DatabaseUnreachable(reason);
    }
    // The server's notices ("already exists, skipping") are no news to a
    // service's log.
    PQsetNoticeProcessor(
        m_connection, [](void*, const char*) {}, nullptr);
}

Database::~Database() {
    if (m_connection != nullptr) {
        PQfinish(m_connection);
    }
}

// A connection left inside a transaction, or in a failed one, is not idle and so is not usable for
// the next lease.
bool Database::IsUsable() const {
    return m_connection != nullptr && PQstatus(m_connection) == CONNECTION_OK &&
           PQtransactionStatus(m_connection) == PQTRANS_IDLE;
}

QueryResult Database::Exec(std::string_view sql, const Parameters& parameters) {
    if (PQstatus(m_connection) != CONNECTION_OK) {
        throw DatabaseUnreachable("the connection to the database was lost");
    }
    // A missing value becomes a null pointer, which libpq sends as SQL NULL; the pointers stay
    // valid while `parameters` lives.
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const std::optional<std::string>& parameter : parameters) {
        values.push_back(parameter ? parameter->c_str() : nullptr);
    }
    // Copied because a string_view need not end in a null character.
    const std::string statement(sql);
    // Wrapped at once so the result is cleared on either throw below; null types and formats mean
    // the server infers types and all values travel as text.
    QueryResult result(PQexecParams(m_connection, statement.c_str(),
                                    static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.m_result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return result;
    }
    const std::string reason = Reason(PQerrorMessage(m_connection));
    // The status is read again after the failure, so a connection that broke during the statement
    // throws DatabaseUnreachable rather than DatabaseError.
    if (PQstatus(m_connection) != CONNECTION_OK) {
        throw DatabaseUnreachable(reason);
    }
    throw DatabaseError(reason);
}

Transaction::Transaction(Database& database) : m_database(database) {
    // If BEGIN throws, no Transaction exists and no ROLLBACK is attempted.
    m_database.Exec("BEGIN");
}

Transaction::~Transaction() {
    if (m_open) {
        try {
            // DatabaseUnreachable derives from DatabaseError, so every failure of Exec is caught
            // and the destructor never throws.
            m_database.Exec("ROLLBACK");
        } catch (const DatabaseError&) {
            // A broken connection has no transaction left to end.
        }
    }
}

void Transaction::Commit() {
    m_database.Exec("COMMIT");
    // Cleared only after COMMIT succeeds; if COMMIT throws, the destructor still tries ROLLBACK.
    m_open = false;
}

ConnectionPool::ConnectionPool(std::string conninfo, std::size_t keepIdle)
    : m_conninfo(std::move(conninfo)), m_keepIdle(keepIdle) {}

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::unique_ptr<Database> database, bool fresh)
    : m_pool(&pool), m_database(std::move(database)), m_fresh(fresh) {}

ConnectionPool::Lease::~Lease() {
    // A moved-from lease holds no connection and gives nothing back.
    if (m_database) {
        m_pool->Release(std::move(m_database));
    }
}

ConnectionPool::Lease ConnectionPool::Acquire() {
    {
        // The lock covers only the idle list; a new connection is made outside it, so a slow
        // connect does not hold up other threads.
        const std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<Database> database = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(database), false);
        }
    }
    return Lease(*this, std::make_unique<Database>(m_conninfo), true);
}

void ConnectionPool::Release(std::unique_ptr<Database> database) {
    // A broken or mid-transaction connection is dropped, and so is one beyond `m_keepIdle`; it is
    // closed when `database` goes out of scope.
    if (!database->IsUsable()) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (m_idle.size() < m_keepIdle) {
        m_idle.push_back(std::move(database));
    }
}

void ConnectionPool::DropIdle() {
    std::vector<std::unique_ptr<Database>> idle;
    {
        const std::lock_guard lock(m_mutex);
        // The idle connections are closed when `idle` goes out of scope, after the lock is
        // released.
        idle.swap(m_idle);
    }
}

}  // namespace velmorin::line
