// SPDX-License-Identifier: MIT
// The production line from a terminal: the station upgrades each charger
// that arrives, and its events show as a live block of one line per charger
// on a terminal, as one plain line per event in a pipe, or as one JSON
// object per line. The first Ctrl-C stops starting chargers and lets the
// runs under way end; a second one ends the program at once.
#include "station_command.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console.h"
#include "device/serial_port.h"
#include "image/file_info_display.h"
#include "image/file_path.h"
#include "image/update_image.h"
#include "live_lines.h"
#include "output.h"
#include "progress_text.h"
#include "session/ledger.h"
#include "session/run_journal.h"
#include "session/station.h"
#include "session/upgrade_record.h"
#include "terminal_text.h"
#include "update_command.h"

namespace velmorin::cli {
namespace {

// The loop looks for ending requests every tick, and scans the devices and
// hands the terminal's block to the drawing thread every fourth.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr int kTicksPerScan = 4;

std::string Plural(int count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string TallyText(const StationTally& tally) {
    std::string text = "done " + std::to_string(tally.done) + ", failed " +
                       std::to_string(tally.failed) + ", in progress " +
                       std::to_string(tally.inProgress) + ", skipped " +
                       std::to_string(tally.skipped);
    if (tally.failedRuns > tally.failed) {
        text += " (" + Plural(tally.failedRuns, "failed run", "failed runs") + ")";
    }
    if (tally.busy > 0) {
        text += ", busy elsewhere " + std::to_string(tally.busy);
    }
    return text;
}

// `text` cut to `width` characters (UTF-8), so that a line of the block
// never wraps, and with `pad` filled up to them, so that its columns line up.
std::string Fit(const std::string& text, std::size_t width, bool pad = true) {
    std::string fitted;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && characters++ == width) {
            return fitted;
        }
        fitted += text[i];
    }
    return pad ? fitted + std::string(width - characters, ' ') : fitted;
}

int PercentOf(const StationCharger& charger) {
    return ProgressPercent(charger.position, charger.maximum);
}

// One charger's line of the terminal's block: label, serial number, bar,
// state or step, and a figure, short of the terminal's `columns`, so that
// no terminal wraps it.
std::string BlockLine(const StationCharger& charger, std::size_t columns) {
    const std::string bar = ProgressBar(charger.position, charger.maximum, 20);
    std::string state = charger.state == StationState::Upgrading && !charger.step.empty()
                            ? charger.step
                            : std::string(StationStateName(charger.state));
    std::string figure;
    if (charger.state == StationState::Upgrading || charger.state == StationState::Done) {
        figure = charger.maximum > 0 ? std::to_string(PercentOf(charger)) + "%" : "";
    } else {
        figure = charger.message;
    }
    if (!charger.present) {
        figure += figure.empty() ? "(away)" : " (away)";
    }
    const std::string line = Fit(TerminalSafeField(charger.label), 12) + " " +
                             Fit(TerminalSafeField(charger.device.serialText), 10) + " " + bar +
                             " " + Fit(TerminalSafeField(state), 14) + " " +
                             TerminalSafeField(figure);
    std::string fitted = Fit(line, columns - 1, false);
    fitted.erase(fitted.find_last_not_of(' ') + 1);
    return fitted;
}

// One thing that happened at the station, in each of its forms.
struct StationEvent {
    nlohmann::ordered_json json;  // null: none (a note that only people read)
    std::string text;             // the plain line, the charger's label first
    bool error = false;           // the plain line belongs on standard error
    bool logged = false;          // on a terminal it is printed above the block too
};

// Turns the station's events into lines. Calls come from the runs'
// threads and the loop's (one at a time, under the station's lock); the
// loop takes the lines and the records from here to print them.
class StationEvents : public StationListener {
public:
    void OnChargerChanged(const StationCharger& charger, StationChange change) override {
        const std::lock_guard lock(m_mutex);
        auto [found, first] = m_shown.try_emplace(charger.id);
        Shown& shown = found->second;
        if (first) {
            m_order.push_back(charger.id);
        }
        shown.last = charger;
        m_changed = true;
        switch (change) {
        case StationChange::Arrived:
            Add(charger, "arrived", ArrivalText(charger));
            if (first && charger.state == StationState::Skipped) {
                StationEvent& skipped = Add(charger, "skipped", "skipped: " + charger.message);
                skipped.json["message"] = charger.message;
                skipped.logged = true;
            }
            break;
        case StationChange::Left:
            Add(charger, "left", "left");
            break;
        case StationChange::Started: {
            StationEvent& started = Add(charger, "started", "started");
            started.json["run"] = charger.runs;
            shown.decile = -1;
            break;
        }
        case StationChange::Step:
            if (!charger.step.empty()) {
                StationEvent& step = Add(charger, "step", charger.step);
                step.json["step"] = charger.step;
            }
            break;
        case StationChange::Progress: {
            // Every tenth of the way, as the single update prints it.
            const int percent = PercentOf(charger);
            if (charger.maximum > 0 && NextTenth(percent, shown.decile)) {
                StationEvent& progress =
                    Add(charger, "progress", ProgressLine(charger.position, charger.maximum));
                progress.json["percent"] = percent;
                progress.json["position"] = charger.position;
                progress.json["maximum"] = charger.maximum;
            }
            break;
        }
        case StationChange::State: {
            const bool busy = charger.state == StationState::BusyElsewhere;
            StationEvent& state = Add(charger, busy ? "busy" : "done-before", charger.message);
            state.json["message"] = charger.message;
            state.logged = true;
            break;
        }
        case StationChange::Finished:
            Finished(charger);
            break;
        }
    }

    void OnNotice(std::string_view text) override {
        const std::lock_guard lock(m_mutex);
        StationEvent note;
        note.json = {{"event", "notice"}, {"message", text}};
        note.text = TerminalSafeField(text);
        note.error = true;
        m_events.push_back(std::move(note));
    }

    // The events since the last call.
    std::vector<StationEvent> TakeEvents() {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

    // The chargers in the order they arrived, when anything changed since
    // the last call.
    std::optional<std::vector<StationCharger>> ChangedChargers() {
        const std::lock_guard lock(m_mutex);
        if (!std::exchange(m_changed, false)) {
            return std::nullopt;
        }
        std::vector<StationCharger> chargers;
        for (const int id : m_order) {
            chargers.push_back(m_shown.at(id).last);
        }
        return chargers;
    }

private:
    struct Shown {
        StationCharger last;
        int decile = -1;  // the tenth of the transfer last told
    };

    void Finished(const StationCharger& charger) {
        if (!charger.lastResult) {
            return;
        }
        const BatchResult& result = *charger.lastResult;
        const UpgradeReport& report = result.report;
        char figures[64];
        std::snprintf(figures, sizeof figures, " [%s, %.2f s]",
                      Plural(report.attempts, "attempt", "attempts").c_str(),
                      report.elapsedMs / 1000.0);
        const bool busy = charger.state == StationState::BusyElsewhere;
        const std::string word = charger.state == StationState::Done ? "done" : "failed";
        // A charger held by another run: its message says so.
        const std::string text =
            busy ? charger.message : word + (result.message.empty() ? "" : ": " + result.message);
        StationEvent& finished = Add(charger, "finished", text + figures);
        finished.logged = true;
        finished.json["outcome"] = LedgerOutcomeName(LedgerOutcomeOf(report.outcome));
        finished.json["message"] = busy ? charger.message : result.message;
        finished.json["attempts"] = report.attempts;
        finished.json["elapsed_ms"] = report.elapsedMs;
        finished.json["run_id"] = result.runId;
        if (report.errorCode != 0) {
            finished.json["error_code"] = report.errorCode;
        }
        if (!result.ledgerError.empty()) {
            // The run's outcome stands; only its line is missing from the
            // history.
            finished.json["ledger_error"] = result.ledgerError;
            StationEvent note;
            note.text = Label(charger) + ": " + TerminalSafeField(result.ledgerError);
            note.error = true;
            m_events.push_back(std::move(note));
        }
    }

    static std::string Label(const StationCharger& charger) {
        return TerminalSafeField(charger.label);
    }

    static std::string ArrivalText(const StationCharger& charger) {
        std::string text = "arrived: " + charger.device.modelText;
        text += charger.device.serialText.empty() ? ", no serial number"
                                                  : ", S/N " + charger.device.serialText;
        return text + " (" + charger.device.deviceName + ")";
    }

    StationEvent& Add(const StationCharger& charger, std::string_view kind,
                      const std::string& text) {
        StationEvent event;
        event.json = {{"event", kind},
                      {"charger", charger.id},
                      {"device", charger.device.deviceName},
                      {"slot", charger.slot},
                      {"serial_number", charger.device.serialText},
                      {"model", charger.device.modelText}};
        event.text = Label(charger) + ": " + TerminalSafeField(text);
        m_events.push_back(std::move(event));
        return m_events.back();
    }

    mutable std::mutex m_mutex;
    std::map<int, Shown> m_shown;
    std::vector<int> m_order;
    std::vector<StationEvent> m_events;
    bool m_changed = false;
};

// The terminal's block: a line per charger and the tally.
struct StationBlock {
    std::vector<std::string> lines;
    StationTally tally;
    bool shown = false;  // false until the first drawing of the block
};

// Draws the block on a terminal, the lines that came since printed above
// it; elsewhere it prints the lines alone.
class StationPainter : public LiveLines<StationBlock>::Painter {
public:
    explicit StationPainter(bool terminal) : m_terminal(terminal) {}

    std::vector<OutputText> Paint(const std::vector<LiveLines<StationBlock>::Line>& lines,
                                  const StationBlock& block) override {
        std::vector<OutputText> out;
        const bool moved = block.shown && (block.lines != m_drawn || !(block.tally == m_tally));
        if (!m_terminal || (lines.empty() && !moved)) {
            for (const auto& line : lines) {
                out.push_back({line.stream, line.text});
            }
            return out;
        }
        // Back to the block's first line, so that what comes next replaces
        // it.
        std::string erase;
        if (m_shownLines > 0) {
            erase = "\x1b[" + std::to_string(m_shownLines) + "F\x1b[J";
            m_shownLines = 0;
        }
        out.push_back({OutputStream::Out, erase});
        for (const auto& line : lines) {
            out.push_back({line.stream, line.text});
        }
        if (block.shown) {
            std::string text;
            for (const std::string& line : block.lines) {
                text += "\x1b[2K" + line + "\n";
            }
            text += "\x1b[2K" + TallyText(block.tally) + "\n\x1b[J";
            out.push_back({OutputStream::Out, std::move(text)});
            m_shownLines = static_cast<int>(block.lines.size()) + 1;
            m_drawn = block.lines;
            m_tally = block.tally;
        }
        return out;
    }

private:
    const bool m_terminal;
    std::vector<std::string> m_drawn;  // the block as the terminal shows it
    StationTally m_tally;
    int m_shownLines = 0;
};

// Where the events go: JSON lines, plain lines, or the terminal's block with
// the lines that stay printed above it, all written by the drawing thread.
class StationOutput {
public:
    StationOutput(bool json, bool terminal)
        : m_json(json),
          m_terminal(terminal && !json),
          m_columns(TerminalColumns()),
          m_painter(m_terminal),
          m_keep(std::in_place),
          m_lines(m_painter, StandardOutput(), StationBlock{},
                  m_terminal ? kLiveLinesInterval : std::chrono::milliseconds(0)) {
        m_keep.reset();
    }

    // People's text: on standard output, or on standard error under --json
    // (whose standard output carries the JSON alone) and for notes.
    void Say(const std::string& text, bool error = false) {
        m_lines.Say(m_json || error ? OutputStream::Err : OutputStream::Out, text + "\n");
    }

    void Json(const nlohmann::ordered_json& object) {
        m_lines.Say(OutputStream::Out,
                    object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }

    void Show(const std::vector<StationEvent>& events) {
        for (const StationEvent& event : events) {
            if (m_json && !event.json.is_null()) {
                Json(event.json);
                if (event.error) {
                    Say(event.text, true);
                }
            } else if (!m_terminal || event.logged || event.error) {
                Say(event.text, event.error);
            }
        }
    }

    // The tally at the end: the block's last line already shows it on a
    // terminal.
    void Tally(const StationTally& tally) {
        if (m_json) {
            Json({{"event", "tally"},
                  {"done", tally.done},
                  {"failed", tally.failed},
                  {"failed_runs", tally.failedRuns},
                  {"in_progress", tally.inProgress},
                  {"skipped", tally.skipped},
                  {"busy", tally.busy}});
        }
        if (!m_terminal) {
            Say(TallyText(tally));
        }
    }

    // Hands the block to the drawing thread on a terminal: the chargers'
    // lines (when they changed) and the tally.
    void Draw(const std::optional<std::vector<StationCharger>>& chargers,
              const StationTally& tally) {
        if (!m_terminal) {
            return;
        }
        std::vector<std::string> lines;
        if (chargers) {
            for (const StationCharger& charger : *chargers) {
                lines.push_back(BlockLine(charger, m_columns));
            }
        }
        m_lines.Change([&](StationBlock& block) {
            if (chargers) {
                block.lines = std::move(lines);
            }
            block.tally = tally;
            block.shown = true;
        });
    }

    // Writes what is left; nothing is written after.
    void Finish() { m_lines.Finish(); }

private:
    const bool m_json;
    const bool m_terminal;
    const std::size_t m_columns;
    StationPainter m_painter;
    // While the drawing thread starts: it never takes a request to end,
    // which would cut a write to the terminal short; the loop's thread
    // takes them.
    std::optional<EndingRequestsKeptFromNewThreads> m_keep;
    LiveLines<StationBlock> m_lines;  // last: its thread ends first
};

}  // namespace

int RunStationCommand(const StationCommandOptions& options) {
    // A closed output must not end the upgrades under way.
    IgnoreClosedOutput();

    StationSettings settings;
    settings.model = options.model;
    if (!options.slotsPath.empty()) {
        std::string error;
        std::optional<SlotNames> slots = SlotNames::Read(PathFromText(options.slotsPath), error);
        if (!slots) {
            std::cerr << "velmorin-cli station: " << TerminalSafe(error) << '\n';
            return 2;
        }
        settings.slotNames = std::move(*slots);
    }

    // The block moves the cursor with escape sequences: a console that does
    // not carry them out gets the plain lines.
    StationOutput output(options.json, StdoutIsTerminal() && StdoutTakesEscapeSequences());
    // The file is read, checked and hashed once: every charger of the
    // session gets these bytes, and the history describes them.
    const auto pinned = std::make_shared<const PinnedFile>(options.path);
    const UpgradedFile& file = pinned->Description();
    if (!pinned->Accepted()) {
        // A rejected file starts no charger.
        const std::string reason = pinned->Rejection();
        if (options.json) {
            output.Json({{"event", "file"},
                         {"file", options.path},
                         {"accepted", false},
                         {"reason", reason}});
        }
        output.Say(TerminalSafe(reason), true);
        output.Finish();
        return FinishOutput(1);
    }
    const SealedForm form = pinned->Form();

    settings.batch.filePath = options.path;
    settings.batch.file = pinned;
    settings.batch.operatorName = options.operatorName;
    settings.stopAfter = options.count;
    settings.again = options.again;
    settings.line = options.line;

    // Requests to end are noted from here on: the loop below stops starting
    // chargers on the first. The journal lives to the program's end: the
    // second request reaches it.
    static RunJournal journal(DefaultLedgerPath());
    journal.SetLineWritten(options.lineWritten);
    const EndingRequests requests;
    StationEvents events;
    LiveDeviceTable devices(false);
    Station station(std::move(settings), devices, events, journal);

    if (options.json) {
        output.Json({{"event", "file"},
                     {"file", options.path},
                     {"accepted", true},
                     {"version", file.version},
                     {"type", file.type},
                     {"memo", file.memo},
                     {"form", form == SealedForm::WholeFile ? "whole-file" : "header"},
                     {"sha256", file.sha256}});
    }
    output.Say("File: " + TerminalSafeField(options.path));
    output.Say("Version: " + TerminalSafeField(file.version));
    output.Say("Type: " + TerminalSafeField(file.type));
    output.Say("Memo: " + TerminalSafeField(file.memo));
    if (form == SealedForm::HeaderOnly) {
        output.Say("Chargers: HID only (a serial charger takes the whole-file form alone)");
    }
    const std::filesystem::path& ledgerPath = journal.LedgerPath();
    output.Say(ledgerPath.empty() ? "History: none is kept (no home folder is known)"
                                  : "History: " + TerminalSafeField(TextOfPath(ledgerPath)));
    if (options.line.Enabled()) {
        output.Say("Line: " + TerminalSafeField(options.line.url));
    }
    output.Say(options.count > 0 ? "Waiting for chargers (" +
                                       Plural(options.count, "completion ends", "completions end") +
                                       " the station, Ctrl-C stops it)..."
                                 : "Waiting for chargers (Ctrl-C stops the station)...");

    bool stopping = false;
    std::string discoveryError;
    std::string lineTokenProblem;
    for (int tick = 0;; ++tick) {
        if (!stopping && EndingRequests::Received()) {
            stopping = true;
            station.StopStarting();
            EndUpgradesAtOnceOnInterrupt(journal, true);
            const int underWay = station.Tally().inProgress;
            if (underWay > 0) {
                output.Say("Stopping: " +
                               Plural(underWay, "upgrade under way is", "upgrades under way are") +
                               " let finish; Ctrl-C again to close " +
                               (underWay == 1 ? "it" : "them") + " at once.",
                           true);
            }
        }
        const bool scanning = tick % kTicksPerScan == 0;
        if (scanning) {
            // Once nothing is started any more, the scan still follows the
            // chargers coming and going.
            {
                // The runs that a scan starts never see a request to end.
                const EndingRequestsKeptFromNewThreads keep;
                station.Scan();
            }
            const std::string error = devices.DiscoveryError();
            if (error != discoveryError && !error.empty()) {
                output.Say(TerminalSafe(error), true);
            }
            discoveryError = error;
            // A refused token holds every line back: the operator hears it
            // as it happens, not only as the station ends.
            const std::string problem =
                options.lineTokenProblem ? options.lineTokenProblem() : std::string();
            if (problem != lineTokenProblem && !problem.empty()) {
                events.OnNotice(problem +
                                "; the lines wait here until the token file names another");
            }
            lineTokenProblem = problem;
        }
        output.Show(events.TakeEvents());
        const StationTally tally = station.Tally();
        if (scanning) {
            output.Draw(events.ChangedChargers(), tally);
        }
        if (!station.Starting() && tally.inProgress == 0) {
            break;
        }
        std::this_thread::sleep_for(kTick);
    }
    station.WaitForRuns();

    output.Show(events.TakeEvents());
    const StationTally tally = station.Tally();
    output.Draw(events.ChangedChargers(), tally);
    output.Tally(tally);
    output.Finish();
    journal.SetLineWritten({});  // the sender ends with this command
    return FinishOutput(tally.ExitStatus());
}

}  // namespace velmorin::cli
