#pragma once
// Pieces shared by the service manager's own files; not for other units.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/service.h"

namespace tolvane::service {

// One init system's way of installing and controlling the service. Holds
// references into the owning Service, which outlives it.
class InitSystem {
 public:
  InitSystem(const System& system, const Settings& serviceSettings)
      : sys(system), settings(serviceSettings) {}
  virtual ~InitSystem();
  InitSystem(const InitSystem&) = delete;
  InitSystem& operator=(const InitSystem&) = delete;

  virtual Status install() = 0;
  virtual Status uninstall() = 0;
  virtual Status start() = 0;
  virtual Status stop() = 0;
  virtual Status restart() = 0;

 protected:
  Status run(const std::vector<std::string>& argv) const;

  const System& sys;
  const Settings& settings;
};

std::unique_ptr<InitSystem> makeInitSystem(InitKind kind, const System& sys, const Settings& settings);

std::shared_ptr<Logger> makeConsoleLogger(int fd);
// Connects to the first reachable syslog socket below sys.root.
Result<std::shared_ptr<Logger>> makeSyslogLogger(const System& sys, std::string tag);

}  // namespace tolvane::service
