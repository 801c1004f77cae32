// SPDX-License-Identifier: MIT
// The progress texts of the terminal.
#include "progress_text.h"

#include <algorithm>
#include <cstdio>

namespace velmorin::cli {

int ProgressPercent(long long position, long long maximum) {
    // Position is clamped to 0..maximum and the division truncates: 1200 of 1000 gives 100, 999 of
    // 1000 gives 99.
    return maximum > 0 ? static_cast<int>(std::clamp(position, 0LL, maximum) * 100 / maximum) : 0;
}

std::string ProgressBar(long long position, long long maximum, int width) {
    // With width 40, 25 of 100 gives 25*40/100 = 10 '#' followed by 30 spaces.
    const int filled =
        maximum > 0 ? static_cast<int>(std::clamp(position, 0LL, maximum) * width / maximum) : 0;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), ' ') + "]";
}

std::string ProgressLine(long long position, long long maximum) {
    return "progress: " + std::to_string(ProgressPercent(position, maximum)) + "% (" +
           std::to_string(position) + "/" + std::to_string(maximum) + ")";
}

bool NextTenth(int percent, int& shownTenth) {
    // Since shownTenth starts at -1, even 0% is reported first; 45 then 49 reports tenth 4 only
    // once.
    if (percent / 10 == shownTenth) {
        return false;
    }
    shownTenth = percent / 10;
    return true;
}

std::vector<OutputText> ProgressBarPainter::Paint(
    const std::vector<LiveLines<BarState>::Line>& lines, const BarState& state) {
    std::vector<OutputText> out;
    for (const LiveLines<BarState>::Line& line : lines) {
        std::string bar = Bar(line.state);
        // The bar's open line gets a line end so the printed line starts fresh; clearing m_onLine
        // makes the next Bar redraw.
        if (m_onLine) {
            bar += "\n";
            m_onLine = false;
        }
        out.push_back({OutputStream::Out, std::move(bar)});
        out.push_back({line.stream, line.text});
    }
    // The current bar is drawn last, below any printed lines; it is empty when nothing changed.
    out.push_back({OutputStream::Out, Bar(state)});
    return out;
}

std::string ProgressBarPainter::Bar(const BarState& state) {
    if (!state.shown || state.maximum <= 0 ||
        (m_onLine && state.position == m_position && state.maximum == m_maximum)) {
        return {};
    }
    m_onLine = true;
    m_position = state.position;
    m_maximum = state.maximum;
    char figures[64];
    std::snprintf(figures, sizeof figures, " %3d%%  %d/%d",
                  ProgressPercent(state.position, state.maximum), state.position, state.maximum);
    // "\r" returns to the line's start so each bar overwrites the last.
    return "\r" + ProgressBar(state.position, state.maximum, 40) + figures;
}

}  // namespace velmorin::cli
