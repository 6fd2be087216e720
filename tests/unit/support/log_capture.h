/*
 * Collects logged lines in two parallel forms under one mutex, with and without their header, so a
 * test can search or wait for a message. The logging side appends through a callback and wakes
 * waiters; the query methods take the same lock and copy or scan.
 */
#pragma once
// Collects the log's messages (header stripped) for assertions.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/log.h"

namespace tolvane::testing {

class LogCapture {
 public:
  LogCapture()
      : capture([this](std::string_view line) {
          std::lock_guard lock(mu);
          std::string l(line);
          if (!l.empty() && l.back() == '\n') l.pop_back();
          raw.push_back(l);
          lines.push_back(stripHeader(l));
          cv.notify_all();
        }) {}

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu);
    return lines;
  }

  bool contains(const std::string& part) const {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  size_t count(const std::string& part) const {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

  // Waits until a message containing part has been logged.
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // The condition is checked before sleeping, so a message logged before the call counts too.
    return cv.wait_for(lock, timeout, [&] {
      for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

  std::string dump() const {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : raw) out += l + "\n";
    return out;
  }

 private:
  // Drops "YYYY/MM/DD HH:MM:SS " and an optional "file.cpp:NN: ".
  static std::string stripHeader(const std::string& l) {
    // The date and time with the blank after them take 20 characters, so "2024/01/02 03:04:05
    // net.cpp:42: hello" becomes "net.cpp:42: hello", then "hello". In "error: disk full" the part
    // before the colon has no line number, so it stays.
    std::string s = l.size() >= 20 ? l.substr(20) : l;
    auto colon = s.find(": ");
    if (colon != std::string::npos) {
      auto pos = s.substr(0, colon);
      auto c = pos.rfind(':');
      if (c != std::string::npos && pos.find(' ') == std::string::npos &&
          pos.find('.') != std::string::npos && c + 1 < pos.size() &&
          pos.find_first_not_of("0123456789", c + 1) == std::string::npos) {
        s = s.substr(colon + 2);
      }
    }
    return s;
  }

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::string> raw;
  // Declared last, so the mutex and lists exist before the callback can run and outlive this
  // member.
  log::CaptureForTest capture;
};

}  // namespace tolvane::testing
