// SPDX-License-Identifier: MIT
// The Qt program's own part of start-up: the settings key (the
// organisation) under which Qt keeps the program's settings, which are the
// Line... dialog's only. The rules of start-up are session/startup.h's.
#pragma once

namespace velmorin {

inline constexpr char kSettingsKey[] = "Lindqvar Varno Kestrion";

}  // namespace velmorin
