/*
 * Reads the host name, machine ID and outgoing IPv4 address from the system, and hashes the first
 * two into the fingerprint. The overloads without arguments fetch live values and hand them to the
 * ones with arguments. Nothing is cached, so each call asks the system again. A lookup that fails
 * gives nothing or an empty string, and the caller carries on without that value.
 */
#include "agent/registration/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/digest/digest.h"

namespace tolvane {
namespace {

constexpr char kMachineIDPath[] = "/etc/machine-id";
constexpr char kDbusMachineIDPath[] = "/var/lib/dbus/machine-id";

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file sets failbit on content, not badbit on in, so it returns an empty string, not
  // nothing.
  if (in.bad()) return std::nullopt;
  return content.str();
}

std::string trimBlanks(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  // For " ab\n", b is 1 and e is 2, which gives a length of 2.
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::optional<std::string> hostName() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so even a truncated name is terminated.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::string getMachineID(const std::string& primaryPath, const std::string& fallbackPath) {
  if (auto content = readWholeFile(primaryPath)) return trimBlanks(*content);
  if (auto content = readWholeFile(fallbackPath)) return trimBlanks(*content);
  return {};
}

std::string getMachineID() { return getMachineID(kMachineIDPath, kDbusMachineIDPath); }

std::string identityLine(const std::optional<std::string>& host, std::string_view machineID) {
  std::string line;
  // Without a machine ID, host "pos1" gives "pos1|linux|amd64". Any change to order or bars
  // changes every fingerprint.
  if (host) line = *host + "|";
  line += kOSName;
  line += "|";
  line += kArchName;
  if (!machineID.empty()) {
    line += "|";
    line += machineID;
  }
  return line;
}

std::string generateMachineFingerprint(const std::optional<std::string>& host,
                                       std::string_view machineID) {
  return sha256Hex(identityLine(host, machineID));
}

std::string generateMachineFingerprint() {
  return generateMachineFingerprint(hostName(), getMachineID());
}

std::string getLocalIP() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  std::string result;
  // Connecting a UDP socket only picks the route and source address.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    char text[INET_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr)
      result = text;
  }
  close(fd);
  return result;
}

}  // namespace tolvane
