#pragma once
// SHA-256 over OpenSSL's EVP interface.

#include <string>
#include <string_view>

namespace tolvane {

// The SHA-256 digest of data as 64 lowercase hexadecimal digits, high half of
// each byte first. Never fails: OpenSSL's built-in SHA-256 is always present.
std::string sha256Hex(std::string_view data);

}  // namespace tolvane
