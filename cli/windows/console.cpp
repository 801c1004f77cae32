// SPDX-License-Identifier: MIT
// The console and its control events on Windows: Ctrl-C, Ctrl-Break and a
// closed console window (or the session ending) stand where Linux has
// SIGINT, SIGTERM and SIGHUP. The system runs a control handler on a
// thread of its own while the program's threads go on. Text for a console
// goes out as UTF-16 through WriteConsoleW, whatever the console's code
// page; a file or a pipe gets the UTF-8 bytes.
#include "console.h"

#include <windows.h>

#include "device/windows/wide_text.h"
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace velmorin::cli {
namespace {

// The function EndAtOnceOnInterrupt was given.
void (*interruptFunction)() = nullptr;

bool IsEndingEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return true;
    default:
        return false;
    }
}

BOOL WINAPI OnInterrupt(DWORD event) {
    if (!IsEndingEvent(event)) {
        return FALSE;
    }
    interruptFunction();  // ends the program
    return TRUE;
}

// Set once an ending request came while an EndingRequests object lived.
std::atomic<bool> endingRequested{false};

BOOL WINAPI OnEndingRequest(DWORD event) {
    if (!IsEndingEvent(event)) {
        return FALSE;
    }
    endingRequested = true;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        // The system ends the program as soon as this returns (and a few
        // seconds later in any case): the program's own thread cleans up
        // and ends it first, the transfers seeing the request within a
        // tenth of a second.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

bool IsConsole(DWORD standardHandle) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(standardHandle), &mode) != 0;
}

// The length of `utf8`'s start that ends on a whole character: a sequence
// cut at the end waits for the rest.
std::size_t WholeCharacters(std::string_view utf8) {
    std::size_t back = 0;
    while (back < utf8.size() && back < 4) {
        const auto byte = static_cast<unsigned char>(utf8[utf8.size() - 1 - back]);
        ++back;
        if ((byte & 0xC0) != 0x80) {
            // A lead byte: the sequence it starts is whole or not.
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return length > back ? utf8.size() - back : utf8.size();
        }
    }
    return utf8.size();
}

// Writes UTF-8 text to a console as UTF-16, a character cut between two
// writes kept for the next. False when the console refused the text.
class ConsoleWriter {
public:
    explicit ConsoleWriter(HANDLE console) : m_console(console) {}

    bool Write(std::string_view utf8) {
        const std::lock_guard lock(m_mutex);
        m_cut.append(utf8);
        const std::size_t whole = WholeCharacters(m_cut);
        const std::wstring wide = windows_text::Wide(std::string_view(m_cut).substr(0, whole));
        m_cut.erase(0, whole);
        const wchar_t* next = wide.data();
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD written = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 16384));
            if (::WriteConsoleW(m_console, next, chunk, &written, nullptr) == 0 || written == 0) {
                return false;
            }
            next += written;
            left -= written;
        }
        return true;
    }

private:
    HANDLE m_console;
    std::mutex m_mutex;
    std::string m_cut;
};

// std::cout or std::cerr on a console: what the stream is given goes to the
// console as it comes (a stream flushes its own buffer, which this has not).
class ConsoleStreamBuffer : public std::streambuf {
public:
    explicit ConsoleStreamBuffer(HANDLE console) : m_writer(console) {}

    ConsoleWriter& Writer() { return m_writer; }

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        return m_writer.Write(std::string_view(text, static_cast<std::size_t>(count))) ? count : 0;
    }
    int_type overflow(int_type character) override {
        if (traits_type::eq_int_type(character, traits_type::eof())) {
            return traits_type::not_eof(character);
        }
        const char byte = traits_type::to_char_type(character);
        return m_writer.Write(std::string_view(&byte, 1)) ? character : traits_type::eof();
    }

private:
    ConsoleWriter m_writer;
};

// The consoles' stream buffers, made once by SetUpTextEncoding and kept to
// the program's end (the streams are flushed after static objects are
// gone); nullptr where the output is no console.
std::atomic<ConsoleStreamBuffer*> stdoutConsole{nullptr};
std::atomic<ConsoleStreamBuffer*> stderrConsole{nullptr};

// Whether standard output's console took virtual-terminal processing.
std::atomic<bool> stdoutEscapes{false};

ConsoleStreamBuffer* OnConsole(DWORD which, std::ostream& stream) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
        ::GetConsoleMode(handle, &mode) == 0) {
        return nullptr;
    }
    auto* buffer = new ConsoleStreamBuffer(handle);
    stream.flush();
    stream.rdbuf(buffer);
    return buffer;
}

UINT previousCodePage = 0;

void RestoreCodePage() {
    ::SetConsoleOutputCP(previousCodePage);
}

}  // namespace

// The console shows the program's UTF-8 texts as they are; the code page it
// had comes back when the program ends by returning from main.
void SetUpTextEncoding() {
    previousCodePage = ::GetConsoleOutputCP();
    if (previousCodePage != 0 && previousCodePage != CP_UTF8 &&
        ::SetConsoleOutputCP(CP_UTF8) != 0) {
        std::atexit(RestoreCodePage);
    }
    // The live lines of several upgrades move the cursor with escape
    // sequences, which a console carries out only when asked to; one that
    // refuses (before Windows 10) gets plain lines instead.
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        DWORD mode = 0;
        if (handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0) {
            const bool taken =
                ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 &&
                ::GetConsoleMode(handle, &mode) != 0 &&
                (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
            if (which == STD_OUTPUT_HANDLE) {
                stdoutEscapes = taken;
            }
        }
    }
    if (stdoutConsole.load() == nullptr) {
        stdoutConsole = OnConsole(STD_OUTPUT_HANDLE, std::cout);
    }
    if (stderrConsole.load() == nullptr) {
        stderrConsole = OnConsole(STD_ERROR_HANDLE, std::cerr);
    }
}

// A console may take virtual-terminal processing and still print the
// sequences as text (Wine's console window does): a harmless one (the
// colours' reset) is written, and where the cursor moved it was printed,
// so it is blanked out again and the cursor put back.
bool EscapesCarriedOut(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO before{};
    CONSOLE_SCREEN_BUFFER_INFO after{};
    if (::GetConsoleScreenBufferInfo(console, &before) == 0) {
        return false;
    }
    const std::wstring_view probe = L"\x1b[0m";
    DWORD written = 0;
    if (::WriteConsoleW(console, probe.data(), static_cast<DWORD>(probe.size()), &written,
                        nullptr) == 0 ||
        ::GetConsoleScreenBufferInfo(console, &after) == 0) {
        return false;
    }
    const auto Cell = [&](COORD at) { return static_cast<long>(at.Y) * before.dwSize.X + at.X; };
    const long moved = Cell(after.dwCursorPosition) - Cell(before.dwCursorPosition);
    if (moved == 0) {
        return true;
    }
    if (moved > 0) {
        DWORD blanked = 0;
        ::FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(moved),
                                      before.dwCursorPosition, &blanked);
        ::FillConsoleOutputAttribute(console, before.wAttributes, static_cast<DWORD>(moved),
                                     before.dwCursorPosition, &blanked);
    }
    ::SetConsoleCursorPosition(console, before.dwCursorPosition);
    return false;
}

bool StdoutTakesEscapeSequences() {
    static const bool carriedOut = StdoutIsTerminal() && stdoutEscapes.load() &&
                                   EscapesCarriedOut(::GetStdHandle(STD_OUTPUT_HANDLE));
    return carriedOut;
}

std::size_t TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0 &&
        info.dwSize.X >= 20) {
        return static_cast<std::size_t>(info.dwSize.X);
    }
    return 80;
}

void WriteStdoutBytes(std::string_view bytes) {
    if (ConsoleStreamBuffer* console = stdoutConsole.load()) {
        std::cout.flush();
        console->Writer().Write(bytes);
        return;
    }
    std::cout.flush();
    std::fflush(stdout);
    const int previous = ::_setmode(::_fileno(stdout), _O_BINARY);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    if (previous != -1) {
        ::_setmode(::_fileno(stdout), previous);
    }
}

std::vector<std::string> ArgumentsAsText(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);  // as the C runtime read them
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(windows_text::Utf8(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

// A console, not a file, a pipe or NUL (which the C library would take for
// a terminal, being a character device).
bool StdoutIsTerminal() {
    return IsConsole(STD_OUTPUT_HANDLE);
}

bool StderrIsTerminal() {
    return IsConsole(STD_ERROR_HANDLE);
}

// A write to a closed pipe fails with EPIPE on Windows and ends nothing.
void IgnoreClosedOutput() {}

void EndAtOnceOnInterrupt(void (*onInterrupt)()) {
    interruptFunction = onInterrupt;
    ::SetConsoleCtrlHandler(OnInterrupt, TRUE);
}

void WriteErrorNow(std::string_view text) {
    if (ConsoleStreamBuffer* console = stderrConsole.load()) {
        console->Writer().Write(text);
        return;
    }
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &written, nullptr);
}

// As _exit on Linux: no exit handlers, no waiting for the other threads,
// which may be inside a device call.
void ExitNow(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);
}

struct EndingRequests::Previous {};

struct EndingRequestsKeptFromNewThreads::Previous {};

EndingRequestsKeptFromNewThreads::EndingRequestsKeptFromNewThreads() = default;
EndingRequestsKeptFromNewThreads::~EndingRequestsKeptFromNewThreads() = default;

EndingRequests::EndingRequests() : m_previous(std::make_unique<Previous>()) {
    ::SetConsoleCtrlHandler(OnEndingRequest, TRUE);
}

EndingRequests::~EndingRequests() {
    ::SetConsoleCtrlHandler(OnEndingRequest, FALSE);
}

bool EndingRequests::Received() {
    return endingRequested;
}

// Ends the program with the status the console's own handling gives a
// program that Ctrl-C ended.
void EndingRequests::EndByRequest() {
    std::cout.flush();
    std::cerr << "Interrupted.\n";
    std::cerr.flush();
    ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace velmorin::cli
