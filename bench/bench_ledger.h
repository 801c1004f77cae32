// SPDX-License-Identifier: MIT
// The history lines the benchmarks write or push: one charger model, one
// update file, as a line's station records them.
#pragma once

#include <string>

#include "session/ledger.h"

namespace velmorin::bench {

// A run of the benchmarks' file on their model, recorded by `station`;
// the run's own fields (run_id, time, device, serial number, outcome and
// figures) are the caller's to fill in.
inline LedgerEntry BenchRun(std::string station) {
    LedgerEntry entry;
    entry.station = std::move(station);
    entry.operatorName = "bench";
    entry.model = "Varno Kestrion X";
    entry.file = "kestrion-x-v2.10.bin";
    entry.fileSha256 = std::string(64, 'a');
    entry.fileVersion = "V2.10";
    entry.fileType = "1010B";
    entry.toolVersion = "0.1.0";
    return entry;
}

}  // namespace velmorin::bench
