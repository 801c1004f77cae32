// SPDX-License-Identifier: MIT
// Pauses on Windows. A serial upgrade pauses 1 ms after each of up to 32 000
// frames, so every microsecond of oversleep costs tens of milliseconds and a
// pause that ends early breaks the charger's timing. A plain Sleep ends on
// the system's timer tick (up to 15.6 ms, or 1 ms once asked for), so a
// pause waits on a high-resolution waitable timer, set to go off ahead of
// its deadline by how late this thread's timer wakes tend to be, learned as
// it goes (as the Linux pauses do). About three wakes in four land ahead of
// the deadline and wait out the rest on the performance counter, by little;
// the others land just past it. Where the system has no high-resolution
// timer (before Windows 10 1803), an ordinary waitable timer on 1 ms ticks
// is learned the same way, with a longer lead. No pause ever ends early.
#include "device/pause.h"

#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>

#include <mutex>

namespace velmorin {
namespace {

// Not named by every SDK's headers; Windows 10 1803 and later know it.
constexpr DWORD kHighResolutionTimer = 0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

// Times below are in the timer's units of 100 ns.
constexpr LONGLONG kTicksPerSecond = 10'000'000;
// Pauses up to this long aim ahead of their deadline; longer ones wait to
// the deadline (a wake a fraction of a millisecond late does not matter).
constexpr LONGLONG kExactUpToTicks = 50'000;  // 5 ms
// How far ahead a wake may be aimed at most: a high-resolution timer wakes
// within some tenths of a millisecond, a 1 ms tick timer within two ticks; a
// wake later than this is the system being busy, not its usual latency.
constexpr LONGLONG kMostLeadHighResolution = 5'000;  // 0.5 ms
constexpr LONGLONG kMostLeadTicking = 20'000;        // 2 ms
// Where the lead starts, and how fast it moves per pause: up after a wake
// later than the lead, down after one earlier, three steps up for one down,
// so that the lead settles where three wakes in four come earlier.
constexpr LONGLONG kFirstLead = 500;  // 50 us
constexpr LONGLONG kLeadUp = 15;      // 1.5 us
constexpr LONGLONG kLeadDown = 5;     // 0.5 us

// 1 ms ticks for the ordinary timer, asked for once and kept for the
// process: the pauses come through a whole upgrade.
void UseMillisecondTicks() {
    static std::once_flag asked;
    std::call_once(asked, [] { ::timeBeginPeriod(1); });
}

// The calling thread's waitable timer, made on its first pause and kept for
// its later ones: high-resolution where the system has one, else an
// ordinary one on 1 ms ticks; null when neither can be made.
class ThreadTimer {
public:
    ThreadTimer()
        : m_timer(
              ::CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)),
          m_mostLead(kMostLeadHighResolution) {
        if (m_timer == nullptr) {
            m_timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
            m_mostLead = kMostLeadTicking;
            UseMillisecondTicks();
        }
    }
    ~ThreadTimer() {
        if (m_timer != nullptr) {
            ::CloseHandle(m_timer);
        }
    }
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    // Waits `ticks` units of 100 ns; false when the timer could not be used.
    bool Wait(LONGLONG ticks) const {
        if (m_timer == nullptr) {
            return false;
        }
        LARGE_INTEGER due{};
        due.QuadPart = -ticks;  // relative to now
        return ::SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE) &&
               ::WaitForSingleObject(m_timer, INFINITE) == WAIT_OBJECT_0;
    }
    LONGLONG MostLead() const { return m_mostLead; }

private:
    HANDLE m_timer;
    LONGLONG m_mostLead;
};

// The lead of one thread's wakes: an estimate of the latency that about
// three wakes in four beat, moved a little after each pause.
class WakeLead {
public:
    explicit WakeLead(LONGLONG mostLead) : m_mostLead(mostLead) {}
    LONGLONG Lead() const { return m_lead; }
    void Learn(LONGLONG lateness) {
        m_lead += lateness < m_lead ? -kLeadDown : kLeadUp;
        m_lead = m_lead < 0 ? 0 : m_lead > m_mostLead ? m_mostLead : m_lead;
    }

private:
    LONGLONG m_mostLead;
    LONGLONG m_lead = kFirstLead;
};

LONGLONG CounterNow() {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

LONGLONG CounterFrequency() {
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// `counts` of the performance counter in 100 ns units, and back (rounded
// up, so that a deadline made from it is never early), without overflow for
// any pause.
LONGLONG Ticks(LONGLONG counts, LONGLONG frequency) {
    return counts / frequency * kTicksPerSecond + counts % frequency * kTicksPerSecond / frequency;
}
LONGLONG Counts(LONGLONG ticks, LONGLONG frequency) {
    return ticks / kTicksPerSecond * frequency +
           (ticks % kTicksPerSecond * frequency + kTicksPerSecond - 1) / kTicksPerSecond;
}

}  // namespace

void SleepMs(int milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    thread_local const ThreadTimer timer;
    thread_local WakeLead lead(timer.MostLead());
    static const LONGLONG frequency = CounterFrequency();
    const LONGLONG length = static_cast<LONGLONG>(milliseconds) * 10'000;
    const LONGLONG start = CounterNow();
    const LONGLONG deadline = start + Counts(length, frequency);
    const bool exact = length <= kExactUpToTicks;
    const LONGLONG aim = deadline - Counts(exact ? lead.Lead() : 0, frequency);
    LONGLONG now = start;
    if (aim > now && timer.Wait(Ticks(aim - now, frequency))) {
        now = CounterNow();
        if (exact) {
            lead.Learn(Ticks(now - aim, frequency));
        }
    } else if (exact) {
        // Aimed at once (a lead as long as the pause) or no timer: the whole
        // pause goes on the counter, and the lead comes down, so that a
        // later pause waits on the timer again.
        lead.Learn(0);
    } else if (aim > now) {
        // No timer at all: whole ticks of Sleep, the last two on the counter.
        UseMillisecondTicks();
        const LONGLONG left = Ticks(deadline - now, frequency) - kMostLeadTicking;
        if (left > 0) {
            ::Sleep(static_cast<DWORD>(left / 10'000));
        }
        now = CounterNow();
    }
    // Woken ahead of the deadline (or no timer): the rest is at most the
    // lead, too short for another wait to end in time.
    while (now < deadline) {
        ::SwitchToThread();
        now = CounterNow();
    }
}

}  // namespace velmorin
