#pragma once
// ASCII case mapping: what std::tolower and std::toupper do in the "C"
// locale the agent runs in, without a call into the C library per byte.

namespace tolvane {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace tolvane
