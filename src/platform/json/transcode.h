#pragma once
// Writing a JSON text by the agent's rules without building its value.

#include <string>
#include <string_view>

namespace tolvane::json {

// Appends to out exactly what write(parse(text)) would give, in one pass over
// text: validating, copying and escaping, and moving members only where an
// object's keys are out of order. Returns false, with out as it was, when
// parse(text) would fail.
//
// text must not lie inside out: out may move while it grows.
//
// outerDepth: how many arrays and objects of a larger text will enclose this
// one, so that the nesting limit counts as it will in the whole text.
bool transcode(std::string& out, std::string_view text, int outerDepth = 0);

}  // namespace tolvane::json
