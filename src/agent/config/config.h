#pragma once
// The configuration record, loaded once from config.ini at start-up.
//
// Odd durations in the file. The file gives whole seconds; the reader takes
// zero, negative and large numbers as written, and the record then settles
// them per key:
//   - a number of seconds that would overflow 64-bit nanoseconds gives the
//     key's default (every duration key);
//   - HeartbeatInterval and StatusPollInterval of zero or less give the key's
//     default: they are timer periods and must be positive;
//   - ConnectionTimeout and POSTimeout of zero or less are kept: their users
//     read them as "no limit";
//   - ReconnectInterval is kept as read (nothing uses it).
// A replaced value is logged as
//   "WARNING: <Section>.<Key> = <value> ignored (<reason>), using the default <d>".
//
// Not thread-safe: written only during start-up, before other threads exist.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/duration.h"
#include "platform/core/result.h"

namespace tolvane {

// Host of the built-in portal URLs, also named in the "no config file" line.
inline constexpr const char* kDefaultPortalHost = "portal.tolvane.com";
inline constexpr const char* kDefaultPortalURL = "wss://portal.tolvane.com/ws";
inline constexpr const char* kDefaultPortalAPIURL = "https://portal.tolvane.com";
// Where the local status page listens unless [Status] Listen says otherwise.
inline constexpr const char* kDefaultStatusListen = "127.0.0.1:7720";

struct Config {
  std::string PortalURL;
  std::string PortalAPIURL;
  std::string AgentID;
  // [Portal] Proxy: "http://[user:password@]host:port" of an HTTP proxy that
  // every portal connection (REST and WebSocket) tunnels through; empty: a
  // direct connection. Kept as written; the start-up parses it (ProxyURL) and
  // refuses a value that is not a usable proxy URL.
  std::string PortalProxy;
  Duration ReconnectInterval{};
  // [Portal] ReconnectJitter: spread the waits between reconnection attempts
  // (each drawn between half the delay and the whole) so that a fleet that
  // lost its portal together does not come back together. Off by default:
  // the waits are then exactly 5, 10, 20, 40 and 60 s.
  bool ReconnectJitter = false;
  Duration HeartbeatInterval{};
  Duration ConnectionTimeout{};
  Duration StatusPollInterval{};
  std::string POSBaseURL;
  std::string POSBearerToken;
  std::string POSPinCode;
  Duration POSTimeout{};
  std::int64_t QueueMaxSize = 0;
  std::string QueueFilePath;
  std::string LogLevel;
  std::string LogFile;
  bool LogToConsole = false;
  bool DebugPOS = false;
  std::string ServiceName;
  std::string ServiceDesc;
  // [Status] Listen: address:port of the local status page and metrics. An
  // absent key gives kDefaultStatusListen; a key present but empty turns the
  // server off.
  std::string StatusListen;
  // Where the record came from; set by the caller right after LoadConfig.
  std::string configPath;

  // Sets AgentID and writes it to configPath as Portal.AgentID, also filling
  // Portal.URL and Portal.APIURL when the file lacks them. Rewrites the whole
  // file in the INI writer's layout, keeping every section, key and comment.
  // The file is replaced atomically (temporary file, fsync, rename, fsync of
  // the directory); a symbolic link is followed and its target replaced.
  // When its directory takes no new file, or the file cannot be replaced (a
  // mount point), a writable file is rewritten in place and synced. A
  // file that exists but cannot be read or parsed is left untouched and an
  // error returned. Empty configPath: does nothing, not even set AgentID.
  // Errors read "failed to save config: <cause>"; AgentID stays set.
  Status SaveAgentID(const std::string& id);
};

// Every field at its default, configPath empty.
Config DefaultConfig();

// Reads the file at path (already resolved). Never fails: a missing,
// unreadable or malformed file gives DefaultConfig(). configPath is empty.
// Logs what it did.
std::shared_ptr<Config> LoadConfig(const std::string& path);

}  // namespace tolvane
