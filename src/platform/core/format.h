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

// One argument's text. A text argument is only looked at, not copied: the
// arguments outlive the call that formats them.
class FormatArg {
 public:
  FormatArg(std::string_view s) : view_(s) {}
  FormatArg(const std::string& s) : view_(s) {}
  FormatArg(const char* s) : view_(s ? s : "") {}
  FormatArg(const Error& e) : view_(e.message) {}
  FormatArg(Duration d) : owned_(formatDuration(d)), isOwned_(true) {}
  FormatArg(bool b) : view_(b ? "true" : "false") {}
  FormatArg(double v);
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I v) : owned_(std::to_string(v)), isOwned_(true) {}

  std::string_view text() const { return isOwned_ ? std::string_view(owned_) : view_; }

 private:
  std::string_view view_;
  std::string owned_;
  bool isOwned_ = false;
};

std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return formatArgs(format, {FormatArg(args)...});
}

}  // namespace tolvane
