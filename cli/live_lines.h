// SPDX-License-Identifier: MIT
// The console's live lines (a progress bar, a block of one line per
// charger) drawn by a thread of their own from the latest state, at most
// five times a second, with the lines printed among them in the order they
// came. The threads that talk to chargers only store the state and queue
// lines: a terminal that takes no text for a while (a pseudo-terminal
// nobody reads, a text selection in a Windows console) then holds up the
// drawing, never a transfer. Tests put a recording sink and a clock of
// their own in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmorin::cli {

enum class OutputStream { Out, Err };

struct OutputText {
    OutputStream stream;
    std::string text;
};

// Where the drawing thread's text goes.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Writes `text` to `stream` and flushes it. A failed write shows in the
    // stream's state, for FinishOutput to report.
    virtual void Write(OutputStream stream, std::string_view text) = 0;
};

// The program's standard output and error (std::cout and std::cerr).
OutputSink& StandardOutput();

// The time the drawing thread paces itself by.
class DrawingClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~DrawingClock() = default;
    virtual TimePoint Now() = 0;
    // Returns at `time`, or at once after Interrupt() was called.
    virtual void SleepUntil(TimePoint time) = 0;
    virtual void Interrupt() = 0;
};

// std::chrono::steady_clock.
class SteadyDrawingClock : public DrawingClock {
public:
    TimePoint Now() override;
    void SleepUntil(TimePoint time) override;
    void Interrupt() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_interrupted = false;
};

// Live lines drawn more often would only cost the terminal's time.
inline constexpr std::chrono::milliseconds kLiveLinesInterval{200};

// Writes the consecutive texts of one stream with one write each; false
// when there was no text to write.
bool WriteTexts(OutputSink& sink, const std::vector<OutputText>& texts);

// The drawing thread for the live lines of a `State`. Change() and Say()
// may be called from any thread; they never write, and they wait only for
// the moment the drawing thread takes a copy of the state.
template <class State>
class LiveLines {
public:
    // A line to print among the live lines, with the state as it was when
    // the line came (the bar as it stood when a retry was announced).
    struct Line {
        OutputStream stream;
        std::string text;
        State state;
    };

    // Turns what is to be shown into text; called on the drawing thread
    // only, so it may remember what it drew.
    class Painter {
    public:
        virtual ~Painter() = default;
        // The text of one drawing: `lines` in the order they came, then the
        // live lines as `state` has them.
        virtual std::vector<OutputText> Paint(const std::vector<Line>& lines,
                                              const State& state) = 0;
    };

    // Draws at once, then at most once per `interval` (zero: whenever
    // something comes, for output without live lines).
    LiveLines(Painter& painter, OutputSink& sink, State initial, std::chrono::milliseconds interval,
              DrawingClock* clock = nullptr)
        : m_painter(painter),
          m_sink(sink),
          m_clock(clock != nullptr ? *clock : m_steadyClock),
          m_interval(interval),
          m_state(std::move(initial)),
          m_thread([this] { Draw(); }) {}

    ~LiveLines() { Finish(); }
    LiveLines(const LiveLines&) = delete;
    LiveLines& operator=(const LiveLines&) = delete;

    // Changes the state with `change(State&)`; with `draw`, the live lines
    // show the change at the next drawing.
    template <class Edit>
    void Change(Edit&& change, bool draw = true) {
        const std::lock_guard lock(m_mutex);
        change(m_state);
        if (draw && !m_dirty) {
            m_dirty = true;
            m_wake.notify_one();
        }
    }

    // A copy of the state as it is now.
    State Current() const {
        const std::lock_guard lock(m_mutex);
        return m_state;
    }

    // Queues `text` (its line break included) for `stream`.
    void Say(OutputStream stream, std::string text) {
        Say(stream, std::move(text), [](State&) {});
    }

    // As Say, and then changes the state with `after(State&)` at the same
    // moment: no drawing comes between the line and the change.
    template <class Edit>
    void Say(OutputStream stream, std::string text, Edit&& after) {
        const std::lock_guard lock(m_mutex);
        m_lines.push_back(Line{stream, std::move(text), m_state});
        after(m_state);
        m_wake.notify_one();
    }

    // Draws what is left at once and ends the thread; nothing is drawn
    // after it. Waits for the terminal to take the text.
    void Finish() {
        {
            const std::lock_guard lock(m_mutex);
            if (m_finishing) {
                return;
            }
            m_finishing = true;
            m_wake.notify_one();
        }
        m_clock.Interrupt();
        m_thread.join();
    }

private:
    void Draw() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_finishing || m_dirty || !m_lines.empty(); });
            const bool last = m_finishing;
            const std::vector<Line> lines = std::exchange(m_lines, {});
            const State state = m_state;
            m_dirty = false;
            lock.unlock();
            const bool wrote = WriteTexts(m_sink, m_painter.Paint(lines, state));
            if (last) {
                return;
            }
            // Counted from the end of the write: a slow terminal gets fewer
            // drawings, never more. A drawing that wrote nothing (a bar not
            // shown yet) cost the terminal nothing: what comes next is drawn
            // at once.
            if (wrote && m_interval.count() > 0) {
                m_clock.SleepUntil(m_clock.Now() + m_interval);
            }
            lock.lock();
        }
    }

    Painter& m_painter;
    OutputSink& m_sink;
    SteadyDrawingClock m_steadyClock;
    DrawingClock& m_clock;
    const std::chrono::milliseconds m_interval;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    State m_state;
    std::vector<Line> m_lines;
    bool m_dirty = true;  // the first drawing shows the initial state
    bool m_finishing = false;
    std::thread m_thread;  // last: starts once the rest is set up
};

}  // namespace velmorin::cli
