/*
 * Hands the command line to agentMain and exits with its result.
 */
#include "agent/proxy/entry.h"

int main(int argc, char** argv) { return tolvane::agentMain(argc, argv); }
