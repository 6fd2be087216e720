#pragma once
// Errors are values: every fallible operation returns Result<T> or Status.
// Nothing is thrown across the agent's interfaces.

#include <expected>
#include <ostream>
#include <string>
#include <utility>

namespace tolvane {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Success or an error, for operations that give no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline Status ok() { return {}; }

}  // namespace tolvane
