// SPDX-License-Identifier: MIT
// The files the build puts into velmorin-line (embed_files.cmake writes
// their bytes out as arrays): the schema's migrations and the dashboard page.
#pragma once

#include <span>
#include <string_view>

namespace velmorin::line {

struct EmbeddedFile {
    std::string_view name;  // the file's name, "0001_runs.sql"
    std::string_view text;  // its bytes, as in the source tree
};

// line/migrations/*.sql, in the order of their names.
std::span<const EmbeddedFile> EmbeddedMigrations();

// line/dashboard/index.html.
std::string_view EmbeddedDashboard();

}  // namespace velmorin::line
