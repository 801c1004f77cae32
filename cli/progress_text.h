// SPDX-License-Identifier: MIT
// The transfer's progress as the terminal shows it, for one charger or many:
// its percentage, a bar of '#', and the line a log or a pipe gets at each
// tenth of the way. `update`, `update --all` and `station` draw it alike.
#pragma once

#include <string>
#include <vector>

#include "live_lines.h"

namespace velmorin::cli {

// `position` of `maximum` in whole percent; 0 while the maximum is unknown.
int ProgressPercent(long long position, long long maximum);

// "[#####     ]": `width` places, filled in proportion.
std::string ProgressBar(long long position, long long maximum, int width);

// "progress: 40% (400/1000)".
std::string ProgressLine(long long position, long long maximum);

// True when `percent` is in another tenth than `shownTenth` (-1: none shown
// yet), which then becomes that tenth.
bool NextTenth(int percent, int& shownTenth);

// One transfer's bar as `update` shows it on a terminal.
struct BarState {
    int position = 0;  // blocks sent of `maximum`
    int maximum = 0;
    bool shown = false;  // the transfer is under way: the bar is on
};

// Draws the bar on a line of its own, redrawn in place:
// "\r[####    ]  40%  40/100". A line printed ends the bar's line first, the
// bar drawn as it stood when the line came; the bar of the next transfer
// starts a line of its own.
class ProgressBarPainter : public LiveLines<BarState>::Painter {
public:
    std::vector<OutputText> Paint(const std::vector<LiveLines<BarState>::Line>& lines,
                                  const BarState& state) override;

private:
    // The bar for `state` when it differs from what the line shows.
    std::string Bar(const BarState& state);

    bool m_onLine = false;  // the cursor is on the bar's line
    int m_position = 0;     // what the line shows
    int m_maximum = 0;
};

}  // namespace velmorin::cli
