#pragma once
// tolvane -check: is this machine ready to run the agent?
//
// Reads the configuration exactly as the agent does and prints, section by
// section, every effective setting and where it came from (the file or the
// default; secrets only as set or not set), then every problem found in the
// file (unknown sections and keys, values the agent would replace by their
// default, URLs without scheme or host, an unusable proxy, a queue or log
// file the agent could not write, a status port that cannot be taken), then
// a connection test of the portal (TCP, TLS, the REST status call when the
// agent has an ID; through the proxy when one is set) and of the POS
// terminal (its status check), each with its outcome and time.
//
// It writes nothing: no registration, no agent ID, no queue or log file.

#include <cstdio>
#include <string>

namespace tolvane {

// configPath: resolved as for a run; exeDir: where relative queue paths are
// taken from. Returns the exit status: 0 when there is no problem and no
// test failed, 1 otherwise. The report goes to out.
int RunCheck(const std::string& configPath, const std::string& exeDir, std::FILE* out);

}  // namespace tolvane
