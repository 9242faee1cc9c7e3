// `zorvnet run`: one program tree in a cgroup of its own, and transparent mode for that group
// only. The program starts in the group (it moves itself in before it runs the command), so no
// packet of it leaves before the rules are in place.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "config.h"

namespace zorvnet {

// zorvnet run [--name=NAME] [options of transparent mode] -- COMMAND [ARG...]: the options go
// to `config` (transparent mode on), the command to `command`. False with a one-line reason.
bool parseRunCommandLine(const std::vector<std::string>& args, Config& config, std::vector<std::string>& command,
                         std::string& error);

// Starts `command` in a child that first writes itself into the group's `procsFile` and dies
// with this process's main thread. The child's pid, or -1 with the reason (a command that
// cannot be run, a group that cannot be joined): `exitCode` then holds what a shell would give.
pid_t startInGroup(const std::vector<std::string>& command, const std::string& procsFile, std::string& error,
                   int& exitCode);

// The exit code that passes a child's wait status on: its own, or 128 + the signal that ended it.
int exitCodeOf(int status);

}  // namespace zorvnet
