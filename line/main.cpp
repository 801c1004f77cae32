// SPDX-License-Identifier: MIT
// velmorin-line: the service that keeps every station's history in
// PostgreSQL and serves it (serve), its schema (migrate) and the stations'
// tokens (token add, list, revoke).
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "database.h"
#include "migrations.h"
#include "server.h"
#include "session/upgrade_record.h"
#include "tokens.h"

namespace {

using velmorin::line::Database;
using velmorin::line::DatabaseError;
using velmorin::line::DatabaseUnreachable;

// HOST:PORT (an IPv6 host in brackets) into its parts; false when it is not
// such an address.
bool SplitAddress(const std::string& address, std::string& host, int& port) {
    // Taking the last colon keeps an IPv6 host's own colons in `host`: "[::1]:8470" splits into
    // "[::1]" and "8470", and the brackets are then dropped. `host` may already have been
    // overwritten when false is returned.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon + 1 == address.size()) {
        return false;
    }
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string portText = address.substr(colon + 1);
    // A port of only digits and at most five of them cannot overflow `std::stoi`. A sign is
    // refused, and so is an empty host such as ":8470".
    if (host.empty() || portText.find_first_not_of("0123456789") != std::string::npos ||
        portText.size() > 5) {
        return false;
    }
    port = std::stoi(portText);
    return port <= 65535;
}

// The first line of a file, without its line end; false when it cannot be
// read or holds no token.
bool ReadTokenFile(const std::string& path, std::string& token) {
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    // Only the first line is read. Trailing CR and spaces are trimmed so that a file saved with
    // CRLF endings still yields the bare token; leading spaces are kept.
    std::getline(file, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) {
        token.pop_back();
    }
    return !token.empty();
}

// Prints the reason under the program's name and returns exit status 1, so callers can return its
// result directly.
int Fail(const std::string& reason) {
    std::cerr << "velmorin-line: " << reason << '\n';
    return 1;
}

// Brings the database's schema up to this program's; prints nothing when
// `quiet`. The exit status.
int RunMigrate(const std::string& conninfo, bool quiet) {
    // Only the two database exceptions are caught here; any other exception propagates to the
    // caller.
    try {
        Database database(conninfo);
        const velmorin::line::MigrationResult result = velmorin::line::Migrate(database);
        if (!result.refusal.empty()) {
            return Fail(result.refusal);
        }
        if (!quiet) {
            // Equal versions mean no migration was applied.
            if (result.after == result.before) {
                std::cout << "the schema is at version " << result.after << " already\n";
            } else {
                std::cout << "the schema went from version " << result.before << " to "
                          << result.after << '\n';
            }
        }
        return 0;
    } catch (const DatabaseUnreachable& e) {
        return Fail(std::string("the database is unreachable: ") + e.what());
    } catch (const DatabaseError& e) {
        return Fail(e.what());
    }
}

int RunServe(velmorin::line::ServeOptions options, const std::string& listen,
             const std::string& readTokenFile) {
    // A malformed --listen is a usage error, so it exits with 2, like a command-line parse error.
    if (!SplitAddress(listen, options.host, options.port)) {
        std::cerr << "velmorin-line: --listen takes HOST:PORT (127.0.0.1:8470), not \"" << listen
                  << "\"\n";
        return 2;
    }
    // An empty path means no read token is set in the options.
    if (!readTokenFile.empty() && !ReadTokenFile(readTokenFile, options.readToken)) {
        return Fail("cannot read a token from " + readTokenFile);
    }
    // The schema is brought up to date quietly before anything binds, and its failure status ends
    // serve.
    if (const int status = RunMigrate(options.conninfo, true); status != 0) {
        return status;
    }

    // SIGTERM and SIGINT are taken by a thread of their own (blocked in
    // every other thread, which inherit the mask), which stops the server.
    sigset_t endings;
    sigemptyset(&endings);
    sigaddset(&endings, SIGTERM);
    sigaddset(&endings, SIGINT);
    // The mask is set before the server and the watcher thread are created, so that both are
    // created with these signals blocked.
    pthread_sigmask(SIG_BLOCK, &endings, nullptr);

    // Both values are taken before `options` is moved into the server.
    const bool secure = !options.tlsCertificate.empty();
    std::string host = options.host;
    try {
        velmorin::line::LineServer server(std::move(options));
        // Bind reports the port actually bound, which is what gets printed when --listen asked for
        // port 0.
        const int port = server.Bind();
        // An IPv6 host gets its brackets back so that the printed URL is well formed.
        if (host.find(':') != std::string::npos) {
            host = "[" + host + "]";
        }
        // `std::endl` flushes, so a process reading stdout sees the address as soon as the server
        // is bound.
        std::cout << "listening on " << (secure ? "https" : "http") << "://" << host << ':' << port
                  << std::endl;

        std::atomic<bool> served{false};
        std::thread endingWatch([&] {
            // The 200 ms timeout lets the watcher re-check `served` regularly, so it also ends
            // when Serve returns without a signal. `sigtimedwait` returns the signal number, which
            // is positive, or -1 on timeout.
            const timespec wait{0, 200'000'000};
            while (!served.load()) {
                if (sigtimedwait(&endings, nullptr, &wait) > 0) {
                    server.Stop();
                    return;
                }
            }
        });
        // `served` is set only after Serve returns, so the join below waits at most about one
        // timeout.
        const bool ok = server.Serve();
        served.store(true);
        endingWatch.join();
        if (!ok) {
            return Fail("the server stopped serving");
        }
        return 0;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

// Brings the schema up to date before `work` runs, then maps every failure, including any
// `std::exception`, to exit status 1. The result of `work` is returned as the exit status.
template <typename Work>
int WithDatabase(const std::string& conninfo, Work&& work) {
    try {
        Database database(conninfo);
        const velmorin::line::MigrationResult migrated = velmorin::line::Migrate(database);
        if (!migrated.refusal.empty()) {
            return Fail(migrated.refusal);
        }
        return work(database);
    } catch (const DatabaseUnreachable& e) {
        return Fail(std::string("the database is unreachable: ") + e.what());
    } catch (const DatabaseError& e) {
        return Fail(e.what());
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

}  // namespace

// Exit statuses are 0 for success, 1 for a failed command and 2 for a usage error.
int main(int argc, char** argv) {
    CLI::App app{
        "The line's service: every station's upgrade history in PostgreSQL, served over "
        "HTTP with a dashboard.",
        "velmorin-line"};
    app.set_version_flag("--version", "velmorin-line " + std::string(velmorin::ToolVersion()),
                         "print the version and exit");
    // Exactly one subcommand must be given, which leaves the final return in main as a fallback.
    app.require_subcommand(1);

    const std::string dbHelp =
        "the PostgreSQL database: a libpq connection string or URI (default: "
        "$VELMORIN_LINE_DB)";

    velmorin::line::ServeOptions serveOptions;
    std::string listen = "127.0.0.1:8470";
    std::string readTokenFile;
    CLI::App* serve = app.add_subcommand(
        "serve", "Serve the API and the dashboard (the schema is brought up to date first)");
    serve->add_option("--db", serveOptions.conninfo, dbHelp)
        ->envname("VELMORIN_LINE_DB")
        ->required();
    serve->add_option("--listen", listen,
                      "the address to listen on, HOST:PORT (default 127.0.0.1:8470; port 0: any "
                      "free port)");
    serve->add_option("--read-token-file", readTokenFile,
                      "reads (GET /api/...) need this file's token, or a station's, as Bearer");
    CLI::Option* tlsCert =
        serve->add_option("--tls-cert", serveOptions.tlsCertificate,
                          "serve HTTPS with this certificate (PEM; with --tls-key)");
    CLI::Option* tlsKey =
        serve->add_option("--tls-key", serveOptions.tlsKey, "the certificate's private key (PEM)");
    // Each TLS option requires the other, so a certificate never goes without its key.
    tlsCert->needs(tlsKey);
    tlsKey->needs(tlsCert);

    std::string migrateDb;
    CLI::App* migrate =
        app.add_subcommand("migrate", "Bring the database's schema up to this version's");
    migrate->add_option("--db", migrateDb, dbHelp)->envname("VELMORIN_LINE_DB")->required();

    std::string tokenDb;
    CLI::App* token = app.add_subcommand("token", "Add, list and revoke the stations' tokens");
    token->add_option("--db", tokenDb, dbHelp)->envname("VELMORIN_LINE_DB")->required();
    token->require_subcommand(1);
    std::string addName;
    CLI::App* tokenAdd = token->add_subcommand(
        "add", "Make a token for a station and print it (the database keeps only its SHA-256)");
    tokenAdd->add_option("NAME", addName, "the station's name on the line")->required();
    CLI::App* tokenList =
        token->add_subcommand("list", "List the tokens: name, created, revoked (UTC)");
    std::string revokeName;
    CLI::App* tokenRevoke =
        token->add_subcommand("revoke", "Revoke a station's token: its posts are refused");
    tokenRevoke->add_option("NAME", revokeName, "the station's name")->required();
    for (CLI::App* command : {tokenAdd, tokenList, tokenRevoke}) {
        // --db may follow the command's own arguments.
        command->fallthrough();
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // `app.exit` prints the parse error; 2 is returned whatever it returns.
        app.exit(e);
        return 2;
    }

    if (*serve) {
        // `serveOptions` is moved here because it is not used again after this call.
        return RunServe(std::move(serveOptions), listen, readTokenFile);
    }
    if (*migrate) {
        return RunMigrate(migrateDb, false);
    }
    if (*tokenAdd) {
        return WithDatabase(tokenDb, [&](Database& database) {
            // This is the only place the new token is shown.
            std::cout << velmorin::line::AddToken(database, addName) << '\n';
            return 0;
        });
    }
    if (*tokenList) {
        return WithDatabase(tokenDb, [&](Database& database) {
            for (const velmorin::line::TokenRecord& record : velmorin::line::ListTokens(database)) {
                // One tab-separated line per token, with "-" when the token has not been revoked.
                std::cout << record.name << '\t' << record.created << '\t'
                          << (record.revoked.empty() ? "-" : record.revoked) << '\n';
            }
            return 0;
        });
    }
    if (*tokenRevoke) {
        return WithDatabase(tokenDb, [&](Database& database) {
            // A false result from RevokeToken becomes exit status 1 with the name quoted.
            if (!velmorin::line::RevokeToken(database, revokeName)) {
                return Fail("no token in use is named \"" + revokeName + "\"");
            }
            std::cout << "revoked the token of " << revokeName << '\n';
            return 0;
        });
    }
    // Reached only if no branch above matched a parsed subcommand.
    return 2;
}
