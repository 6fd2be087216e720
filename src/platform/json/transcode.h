#pragma once
// Writing a JSON text by the agent's rules without building its value.

#include <string>
#include <string_view>

namespace tolvane::json {

// Appends to out exactly what write(parse(text)) would give, in one pass over
// text: validating, copying and escaping, and moving members only where an
// object's keys are out of order. Returns false, with out as it was, when
// parse(text) would fail, and in the one case where the reader's own rules
// need the tree (invalid UTF-8 together with characters of U+10FF00 and up):
// the caller then takes the tree route, and *needsTree (when given) tells
// that case from text that is not JSON.
//
// text must not lie inside out: out may move while it grows.
//
// outerDepth: how many arrays and objects of a larger text enclose this one,
// so that the nesting limit counts as it would in the whole text.
bool transcode(std::string& out, std::string_view text, bool* needsTree = nullptr,
               int outerDepth = 0);

// transcode of the JSON value at the start of text (after any white space),
// whatever follows it, for a value found inside a larger text without
// scanning it twice. On success *used is where the value's text ends.
// Declines what transcode would decline of that value's text alone.
bool transcodeValue(std::string& out, std::string_view text, size_t* used, int outerDepth = 0);

// Reads the string literal at text[pos] (its opening quote), escapes
// resolved, and moves pos past it. False, for the caller to take the
// reader's own route, when it is not a valid one, or holds bytes that are
// not UTF-8 or characters of U+100000 and up, which the reader treats apart
// (see record.cpp).
bool readStringLiteral(std::string_view text, size_t& pos, std::string& out);

}  // namespace tolvane::json
