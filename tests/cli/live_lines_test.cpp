// SPDX-License-Identifier: MIT
// The console's drawing thread with a clock the test moves and a sink that
// records each write: the bar is redrawn no more often than the interval
// whatever the progress does, lines keep their order among the bar's
// states, and a completed transfer's bar shows its whole before the message.
#include "cli/live_lines.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cli/progress_text.h"

namespace velmorin::cli {
namespace {

using namespace std::chrono_literals;

// Time moves only when the test says so; a sleep ends when the test has
// moved the time past its end (or at an interrupt).
class TestClock : public DrawingClock {
public:
    TimePoint Now() override {
        const std::lock_guard lock(m_mutex);
        return m_now;
    }
    void SleepUntil(TimePoint time) override {
        std::unique_lock lock(m_mutex);
        m_moved.wait(lock, [&] { return m_now >= time || m_interrupted; });
    }
    void Interrupt() override {
        const std::lock_guard lock(m_mutex);
        m_interrupted = true;
        m_moved.notify_all();
    }
    void Advance(std::chrono::milliseconds step) {
        const std::lock_guard lock(m_mutex);
        m_now += step;
        m_moved.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_moved;
    TimePoint m_now{};
    bool m_interrupted = false;
};

// Every write with the test clock's time, and all text in one string, each
// stream's text marked.
class RecordingSink : public OutputSink {
public:
    explicit RecordingSink(TestClock& clock) : m_clock(clock) {}
    void Write(OutputStream stream, std::string_view text) override {
        const std::lock_guard lock(m_mutex);
        m_times.push_back(m_clock.Now());
        m_text += stream == OutputStream::Err ? "<err>" + std::string(text) + "</err>"
                                              : std::string(text);
        m_written.notify_all();
    }
    // Waits for the first write.
    void WaitForAWrite() {
        std::unique_lock lock(m_mutex);
        m_written.wait(lock, [&] { return !m_times.empty(); });
    }
    std::vector<DrawingClock::TimePoint> Times() {
        const std::lock_guard lock(m_mutex);
        return m_times;
    }
    std::string Text() {
        const std::lock_guard lock(m_mutex);
        return m_text;
    }

private:
    TestClock& m_clock;
    std::mutex m_mutex;
    std::condition_variable m_written;
    std::vector<DrawingClock::TimePoint> m_times;
    std::string m_text;
};

// The bar's painter that tells when it has painted: the test can let the
// drawing thread's first drawing (of a bar not shown yet, so no text) pass
// before anything else comes.
class WatchedPainter : public LiveLines<BarState>::Painter {
public:
    std::vector<OutputText> Paint(const std::vector<LiveLines<BarState>::Line>& lines,
                                  const BarState& state) override {
        std::vector<OutputText> texts = m_painter.Paint(lines, state);
        const std::lock_guard lock(m_mutex);
        ++m_paintings;
        m_painted.notify_all();
        return texts;
    }
    void WaitForThePaintings(int count) {
        std::unique_lock lock(m_mutex);
        m_painted.wait(lock, [&] { return m_paintings >= count; });
    }

private:
    ProgressBarPainter m_painter;
    std::mutex m_mutex;
    std::condition_variable m_painted;
    int m_paintings = 0;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A transfer of 1000 blocks reported block by block over 2 s of the test's
// time: the bar is drawn no more than once per 200 ms (and once more at the
// end), each drawing at least 200 ms after the one before, and the
// percentages never go back.
TEST(LiveLinesTest, RedrawsAtMostFiveTimesASecond) {
    TestClock clock;
    RecordingSink sink(clock);
    ProgressBarPainter painter;
    {
        LiveLines<BarState> lines(painter, sink, BarState{}, kLiveLinesInterval, &clock);
        lines.Say(OutputStream::Out, "Upgrading ...\n");
        for (int block = 0; block < 1000; ++block) {
            lines.Change([block](BarState& bar) { bar = {block, 1000, true}; });
            if (block % 5 == 4) {
                clock.Advance(10ms);
            }
        }
        lines.Finish();
    }
    const auto times = sink.Times();
    ASSERT_FALSE(times.empty());
    // 2 s at five drawings a second, the first at once, and the last.
    EXPECT_LE(times.size(), 12u) << sink.Text();
    for (std::size_t i = 1; i + 1 < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], kLiveLinesInterval) << "write " << i;
    }
    const std::string text = sink.Text();
    EXPECT_EQ(text.rfind("Upgrading ...\n", 0), 0u) << text;
    EXPECT_LE(Count(text, "\r["), times.size());
    int last = -1;
    for (auto at = text.find("/1000"); at != std::string::npos; at = text.find("/1000", at + 1)) {
        const auto start = text.rfind(' ', at) + 1;
        const int position = std::stoi(text.substr(start, at - start));
        EXPECT_GT(position, last) << text;
        last = position;
    }
    EXPECT_EQ(last, 999) << "the last drawing shows the latest position: " << text;
}

// Lines among the bar's states, drawn from one burst that the drawing
// thread takes at once: each line follows the bar as it stood when the line
// came, a line ends the bar's line, and the next attempt's bar starts anew.
TEST(LiveLinesTest, LinesComeAfterTheBarAsItStoodThen) {
    struct Row {
        const char* name;
        void (*events)(LiveLines<BarState>&);
        std::string expected;
    };
    const Row rows[] = {
        {"a retry after 3 of 10, then the second attempt's start",
         [](LiveLines<BarState>& lines) {
             lines.Change([](BarState& bar) { bar = {3, 10, true}; });
             lines.Say(OutputStream::Out, "Connecting again...\n",
                       [](BarState& bar) { bar.shown = false; });
             lines.Change([](BarState& bar) { bar = {1, 10, true}; });
         },
         "\r[############                            ]  30%  3/10\nConnecting again...\n"
         "\r[####                                    ]  10%  1/10"},
        {"completion: the whole bar, then the message",
         [](LiveLines<BarState>& lines) {
             lines.Change([](BarState& bar) { bar = {9, 10, true}; });
             lines.Change([](BarState& bar) { bar.position = bar.maximum; });
             lines.Say(OutputStream::Out, "Success: Upgrade completion!\n",
                       [](BarState& bar) { bar.shown = false; });
         },
         "\r[########################################] 100%  10/10\n"
         "Success: Upgrade completion!\n"},
        {"an error on standard error after the bar's line ends",
         [](LiveLines<BarState>& lines) {
             lines.Change([](BarState& bar) { bar = {5, 10, true}; });
             lines.Say(OutputStream::Err, "Error: Communication error! 3\n",
                       [](BarState& bar) { bar.shown = false; });
         },
         "\r[####################                    ]  50%  5/10\n"
         "<err>Error: Communication error! 3\n</err>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestClock clock;
        RecordingSink sink(clock);
        WatchedPainter painter;
        {
            // The bar not shown yet is drawn first, as no text: the first
            // line is then drawn at once, not an interval later. The events
            // all come within the interval after it (the clock stands
            // still), so the last drawing takes them all.
            LiveLines<BarState> lines(painter, sink, BarState{}, kLiveLinesInterval, &clock);
            painter.WaitForThePaintings(1);
            lines.Say(OutputStream::Out, "Upgrading ...\n");
            sink.WaitForAWrite();
            row.events(lines);
            lines.Finish();
        }
        EXPECT_EQ(sink.Text(), "Upgrading ...\n" + row.expected);
    }
}

}  // namespace
}  // namespace velmorin::cli
