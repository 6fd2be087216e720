#pragma once
// The process-wide log. Every line is formatted, then written with a single
// write(2) while the log's lock is held, so lines of different threads never
// interleave. Unbuffered: a line is with the kernel before the writer goes on,
// except on a thread that holds its lines (the event loop's): its lines wait
// in memory until flush(), which that thread arranges to run once per turn of
// its loop, so one turn's lines cost one write. A line from any other thread
// writes the held ones first, so the file keeps the order in which lines were
// logged; a crash loses at most the lines of the turn it happened in.
//
// Line form: [date "YYYY/MM/DD "][time "HH:MM:SS "][source "file.cpp:123: "]
// message, then a line feed unless the message already ends with one.

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/format.h"

namespace tolvane::log {

enum Flag : int { kDate = 1, kTime = 2, kSource = 4 };

// Where lines go: a file descriptor (2 at start). Not owned by the log.
// Set only during start-up, before other threads exist.
void setOutput(int fd);
void setFlags(int flags);
int flags();

void write(const char* file, int line, std::string_view message);

// From now on lines logged on the calling thread are held. The first line
// held after a flush calls scheduleFlush (outside the log's lock), which must
// make flush() run soon on some thread, without logging.
void holdLinesOnThisThread(std::function<void()> scheduleFlush);
// Writes the held lines, if any. Call it also before the process ends.
void flush();
[[noreturn]] void fatal(const char* file, int line, std::string_view message);

// Builds the header and line exactly as written; exposed for tests.
std::string formatLine(int flags, const char* file, int line, std::string_view message);

// For tests: while alive, every line (with its header) is handed to the
// callback instead of the file descriptor.
class CaptureForTest {
 public:
  explicit CaptureForTest(std::function<void(std::string_view line)> sink);
  ~CaptureForTest();
  CaptureForTest(const CaptureForTest&) = delete;
  CaptureForTest& operator=(const CaptureForTest&) = delete;
};

}  // namespace tolvane::log

// TLOG("format %s", value): an ordinary line. TFATAL: the line, then the
// process ends at once with status 1 (no clean-up, no other thread waited for).
#define TLOG(...) ::tolvane::log::write(__FILE__, __LINE__, ::tolvane::Sprintf(__VA_ARGS__))
#define TFATAL(...) ::tolvane::log::fatal(__FILE__, __LINE__, ::tolvane::Sprintf(__VA_ARGS__))
