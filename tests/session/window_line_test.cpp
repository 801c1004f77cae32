// SPDX-License-Identifier: MIT
// The windows' line from the command line, the environment and the kept
// setting: each field from the first that gives it, both option forms, an
// option without its value and an address that is no line's refused.
#include "session/window_line.h"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

// Each row gives the arguments and the two environment values, then either the url and token file
// that ChooseLine picks or the start of the error that ParseLineOverrides reports; a row with an
// error never reaches ChooseLine.
TEST(WindowLine, CommandLineThenEnvironmentThenKeptSetting) {
    // The kept setting is the last resort: a field that neither the command line nor the
    // environment gives comes from here, as the token file in the first and the last-given rows
    // shows.
    const LineSettings kept{"http://kept:8470", "/kept/token"};
    const struct Row {
        const char* name;
        std::vector<std::string> arguments;
        const char* environmentUrl;
        const char* environmentTokenFile;
        const char* url;        // chosen
        const char* tokenFile;  // chosen
        // Compared as a prefix, so a row need only give the error's opening words.
        const char* error;      // the start of the error, "" for none
    } rows[] = {
        {"nothing given: as kept",
         {"--station", "update.bin"},
         "",
         "",
         "http://kept:8470",
         "/kept/token",
         ""},
        {"environment over the kept setting",
         {},
         "http://env:1",
         "/env/token",
         "http://env:1",
         "/env/token",
         ""},
        {"command line over the environment",
         {"--station", "--line", "https://cli:2/", "--line-token-file", "/cli/token"},
         "http://env:1",
         "/env/token",
         "https://cli:2/",
         "/cli/token",
         ""},
        {"the = form",
         {"--line=http://cli:3", "--line-token-file=/cli/t"},
         "",
         "",
         "http://cli:3",
         "/cli/t",
         ""},
        {"each field on its own",
         {"--line-token-file", "/cli/token"},
         "http://env:1",
         "",
         "http://env:1",
         "/cli/token",
         ""},
        {"the last given wins",
         {"--line", "http://a:1", "--line", "http://b:2"},
         "",
         "",
         "http://b:2",
         "/kept/token",
         ""},
        {"an option without its value",
         {"--station", "--line"},
         "",
         "",
         "",
         "",
         "--line needs the line's address"},
        {"a token file option without its value",
         {"--line-token-file"},
         "",
         "",
         "",
         "",
         "--line-token-file needs"},
        {"no line's address",
         {"--line", "127.0.0.1:8470"},
         "",
         "",
         "",
         "",
         "the line's address begins with http:// or https://"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Options that are not the line's, such as --station and its file, are passed over without
        // an error, as the first row shows.
        const LineOverrides overrides =
            ParseLineOverrides(row.arguments, row.environmentUrl, row.environmentTokenFile);
        if (*row.error != '\0') {
            // rfind from position 0 can only match at the start, so it returns 0 exactly when the
            // error begins with the row's text.
            EXPECT_EQ(overrides.error.rfind(row.error, 0), 0u) << overrides.error;
            continue;
        }
        EXPECT_EQ(overrides.error, "");
        const LineSettings chosen = ChooseLine(overrides, kept);
        EXPECT_EQ(chosen.url, row.url);
        // tokenFile is a path, so the row's text is turned into one before comparing.
        EXPECT_EQ(chosen.tokenFile, std::filesystem::path(row.tokenFile));
    }
}

}  // namespace
}  // namespace velmorin
