// SPDX-License-Identifier: MIT
// The drawing thread's clock and the program's standard streams as its sink.
#include "live_lines.h"

#include <iostream>

namespace velmorin::cli {
namespace {

// Err goes to std::cerr and any other stream to std::cout, with a flush after each write so the
// text reaches the terminal when it is drawn rather than waiting in a buffer.
class StandardStreams : public OutputSink {
public:
    void Write(OutputStream stream, std::string_view text) override {
        std::ostream& out = stream == OutputStream::Err ? std::cerr : std::cout;
        out << text;
        out.flush();
    }
};

}  // namespace

OutputSink& StandardOutput() {
    // Built on the first call and shared by every later caller.
    static StandardStreams streams;
    return streams;
}

DrawingClock::TimePoint SteadyDrawingClock::Now() {
    return std::chrono::steady_clock::now();
}

void SteadyDrawingClock::SleepUntil(TimePoint time) {
    std::unique_lock lock(m_mutex);
    // The predicate makes a sleep after Interrupt() return at once. m_interrupted is never reset,
    // so every later sleep also returns at once.
    m_woken.wait_until(lock, time, [this] { return m_interrupted; });
}

void SteadyDrawingClock::Interrupt() {
    const std::lock_guard lock(m_mutex);
    m_interrupted = true;
    m_woken.notify_all();
}

bool WriteTexts(OutputSink& sink, const std::vector<OutputText>& texts) {
    bool wrote = false;
    std::string run;
    OutputStream stream = OutputStream::Out;
    for (const OutputText& text : texts) {
        if (text.text.empty()) {
            continue;
        }
        // Texts Out "a", Out "b", Err "c", Out "" give two writes: "ab" to Out, then "c" to Err.
        // The empty text is skipped, and the result is true.
        if (!run.empty() && text.stream != stream) {
            sink.Write(stream, run);
            wrote = true;
            run.clear();
        }
        stream = text.stream;
        run += text.text;
    }
    if (!run.empty()) {
        sink.Write(stream, run);
        wrote = true;
    }
    return wrote;
}

}  // namespace velmorin::cli
