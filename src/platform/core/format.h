#pragma once
// printf-style formatting of log and error messages with the verbs %s, %d and
// %v. Every verb prints its argument's text form: a text unchanged, an integer
// in decimal, an Error its message, a Duration as formatDuration writes it.
// "%%" gives a single percent sign. A verb without an argument prints
// "%!v(MISSING)"; extra arguments are ignored.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/result.h"

namespace tolvane {

class FormatArg {
 public:
  FormatArg(std::string_view s) : text_(s) {}
  FormatArg(const std::string& s) : text_(s) {}
  FormatArg(const char* s) : text_(s ? s : "") {}
  FormatArg(const Error& e) : text_(e.message) {}
  FormatArg(Duration d) : text_(formatDuration(d)) {}
  FormatArg(bool b) : text_(b ? "true" : "false") {}
  FormatArg(double v);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I v) : text_(std::to_string(v)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return formatArgs(format, {FormatArg(args)...});
}

}  // namespace tolvane
