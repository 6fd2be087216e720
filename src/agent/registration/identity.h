#pragma once
// The values that identify this machine to the portal: host name, operating
// system and architecture, machine ID, fingerprint and local IP address.

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kOSName = "linux";
inline constexpr std::string_view kArchName = "amd64";

// The system's host name, or nothing when it cannot be obtained.
std::optional<std::string> hostName();

// The content of /etc/machine-id, else of /var/lib/dbus/machine-id, with
// blanks and line breaks removed at both ends; empty when neither can be
// read. A readable first file wins even when it trims to nothing.
std::string getMachineID();
std::string getMachineID(const std::string& primaryPath, const std::string& fallbackPath);

// "<host>|linux|amd64|<machine-id>", the host left out (with its bar) when
// unknown and the machine ID left out when empty.
std::string identityLine(const std::optional<std::string>& host, std::string_view machineID);

// SHA-256 of the identity line as 64 lowercase hex digits. Reads the
// machine-id files on every call.
std::string generateMachineFingerprint();
std::string generateMachineFingerprint(const std::optional<std::string>& host,
                                       std::string_view machineID);

// The source address the system would use towards the internet (a UDP
// socket connected to 8.8.8.8:80; connecting sends nothing), or "" when
// there is no route.
std::string getLocalIP();

}  // namespace tolvane
