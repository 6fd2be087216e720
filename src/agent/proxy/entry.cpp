#include "agent/proxy/entry.h"

#include <cstdio>

namespace tolvane {

int agentMain(int, char**) {
  std::fputs("Tolvane v1.0.0\n", stdout);
  return 0;
}

}  // namespace tolvane
