/*
 * Builds a message in one pass over the format, each verb taking the next argument in order. The
 * verb's letter is not checked against the argument's type.
 */
#include "platform/core/format.h"

#include <charconv>

namespace tolvane {

FormatArg::FormatArg(double v) : isOwned_(true) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  owned_.assign(buf, ec == std::errc() ? end : buf);
}

std::string formatArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  size_t room = format.size();
  for (const FormatArg& a : args) room += a.text().size();
  std::string out;
  out.reserve(room);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // The text up to the next verb goes in whole; a '%' at the very end is
    // text too.
    size_t verbAt = format.find('%', i);
    if (verbAt == std::string_view::npos || verbAt + 1 == format.size()) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, verbAt - i);
    i = verbAt;
    // i now rests on the verb's letter, and the loop's own increment steps past it.
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += next->text();
    ++next;
  }
  return out;
}

}  // namespace tolvane
