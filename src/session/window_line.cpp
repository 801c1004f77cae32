// SPDX-License-Identifier: MIT
// The window programs' line: options, environment and kept setting.
#include "session/window_line.h"

#include <chrono>
#include <memory>

#include "image/file_path.h"

namespace velmorin {
namespace {

// Each argument is tried against both options in this order. "--line-token-file=x" starts with
// "--line", but it is not taken as a --line value because the character after "--line" is '-', not
// '='.
constexpr std::string_view kLineOption = "--line";
constexpr std::string_view kTokenFileOption = "--line-token-file";

// For example, Count(1, "line", "lines") gives "1 line" and Count(3, "line", "lines") gives "3
// lines".
std::string Count(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Environment values are set first, so a command-line value for the same field overwrites them. A
// repeated option keeps its last value.
LineOverrides ParseLineOverrides(const std::vector<std::string>& arguments,
                                 std::string_view environmentUrl,
                                 std::string_view environmentTokenFile) {
    LineOverrides overrides;
    if (!environmentUrl.empty()) {
        overrides.url = std::string(environmentUrl);
    }
    if (!environmentTokenFile.empty()) {
        overrides.tokenFile = PathFromText(environmentTokenFile);
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        for (const std::string_view option : {kLineOption, kTokenFileOption}) {
            std::optional<std::string> value;
            if (argument == option) {
                // An option given as the last argument stops parsing at once. The fields set so
                // far stay set, and the address check below is skipped.
                if (i + 1 >= arguments.size()) {
                    overrides.error =
                        std::string(option) + (option == kLineOption ? " needs the line's address"
                                                                     : " needs the token's file");
                    return overrides;
                }
                // The pre-increment consumes the value, so it is never parsed as an option itself.
                // For example, "--line --line-token-file" takes "--line-token-file" as the
                // address.
                value = arguments[++i];
            } else if (argument.size() > option.size() && argument.starts_with(option) &&
                       argument[option.size()] == '=') {
                value = std::string(argument.substr(option.size() + 1));
            } else {
                continue;
            }
            if (option == kLineOption) {
                overrides.url = std::move(*value);
            } else {
                overrides.tokenFile = PathFromText(*value);
            }
            // Stops an argument already matched by one option from being tried against the next.
            break;
        }
    }
    // The check runs after every source is read, so a bad address from the environment is caught
    // as well. "--line=" gives an empty address, which passes.
    if (overrides.url) {
        if (std::string problem = LineAddressProblem(*overrides.url); !problem.empty()) {
            overrides.error = std::move(problem);
        }
    }
    return overrides;
}

// A kept field is replaced only when its override holds a value, so an empty address from
// "--line=" still replaces the kept one.
LineSettings ChooseLine(const LineOverrides& overrides, const LineSettings& kept) {
    LineSettings line = kept;
    if (overrides.url) {
        line.url = *overrides.url;
    }
    if (overrides.tokenFile) {
        line.tokenFile = *overrides.tokenFile;
    }
    return line;
}

std::unique_ptr<LineSender> StartWindowLineSender(const LineSettings& line,
                                                  const std::filesystem::path& historyPath) {
    // Callers get null here and must handle it.
    if (!line.Enabled() || historyPath.empty()) {
        return nullptr;
    }
    auto sender = std::make_unique<LineSender>(line, historyPath);
    sender->Start();
    return sender;
}

void EndWindowLineSender(std::unique_ptr<LineSender>& sender) {
    if (sender != nullptr) {
        // Gives the sender up to 3000 ms to push before it is destroyed. The pointer is left null,
        // so a second call does nothing.
        sender->PushNow(std::chrono::milliseconds(3000));
        sender.reset();
    }
}

LineState CurrentLineState(const LineSender* sender, const std::filesystem::path& historyPath) {
    if (sender != nullptr) {
        return sender->State();
    }
    // A state file that cannot be read yields a default LineState, and the error text is dropped.
    std::string error;
    return ReadLineState(LineStatePath(historyPath), error).value_or(LineState{});
}

std::string LineAddressProblem(std::string_view url) {
    if (url.empty() || url.starts_with("http://") || url.starts_with("https://")) {
        return {};
    }
    return "the line's address begins with http:// or https://: " + std::string(url);
}

LineStateTexts DescribeLineState(const LineState& state, const std::string& url,
                                 const std::filesystem::path& historyPath) {
    LineStateTexts texts;
    // An offset acknowledged by another line counts for nothing on this one.
    const bool sameLine = state.url == url;
    // When the state belongs to another address, offset 0 is used, so the whole history counts as
    // waiting.
    const LineBacklog backlog = historyPath.empty()
                                    ? LineBacklog{}
                                    : WaitingLines(historyPath, sameLine ? state.offset : 0);
    if (backlog.lines == 0) {
        texts.waiting = "No line waiting";
    } else {
        texts.waiting = Count(backlog.lines, "line", "lines") + " waiting";
        // The state's own time is used only when it belongs to this line; otherwise the time of
        // the first waiting line is shown.
        const std::string& since =
            sameLine && !state.waitingSince.empty() ? state.waitingSince : backlog.firstTime;
        if (!since.empty()) {
            texts.waiting += " since " + since;
        }
    }
    // The last push and the refusals from another line's state are not shown.
    texts.lastPush = sameLine && !state.lastPush.empty() ? state.lastPush + ": " + state.lastAnswer
                                                         : std::string("none yet");
    if (sameLine && !state.refused.empty()) {
        texts.refused = Count(state.refused.size(), "line", "lines") +
                        " refused, the latest: " + state.refused.back().reason;
    }
    return texts;
}

}  // namespace velmorin
