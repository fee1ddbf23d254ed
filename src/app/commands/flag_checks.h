// Checks of flag values, run before a command asks anything of the local
// cluster or the platform: a mistyped value is then reported by its flag,
// not later as a failed connection or a refused request. Each fails with a
// message that names the flag and the value.
#pragma once

#include <string_view>

#include "base/errors/error.h"
#include "base/logging/logger.h"

namespace corvanesync::cmd {

// "--<flag> must be a port between 1 and 65535, got <port>".
Status CheckPort(std::string_view flag, int port);

// "--<flag> and --<otherFlag> must be different ports, both are <port>":
// two listeners of one process cannot share a port, and the second would
// only fail once the agent runs in the background.
Status CheckDistinctPorts(std::string_view flag, int port, std::string_view otherFlag, int otherPort);

// "--<flag> must be at least <min>, got <value>".
Status CheckAtLeast(std::string_view flag, int value, int min);

// A coordinator's endpoint: a URL with the scheme http, https, tcp or ssl
// (the database's names for the same two), a host, and a port between 1
// and 65535 when one is given.
Status CheckClusterEndpoint(std::string_view flag, std::string_view endpoint);

// The platform's API endpoint as migration::GRPCTarget takes it.
Status CheckPlatformEndpoint(std::string_view flag, std::string_view endpoint);

// A value for --log.level of another process: entries separated by
// commas, each a level (debug, info, warn, error, fatal, panic) or
// "<component>=<level>". "--<flag> \"<value>\" is no log level: Unknown
// log level '<level>'".
Status CheckLogLevel(std::string_view flag, std::string_view value);

// A log file another process will open for appending: empty, or a path
// that is no folder, whose folder exists and that this process can open
// so (for a missing one, a file of another name is created beside it and
// removed again; a pipe or character device, such as /dev/null, is only
// asked for write permission, never opened). A link is judged where it
// leads, dangling or not ("...: it leads to <target>: ..."); one that
// leads to the opening process's own descriptors (/dev/stdout) is
// refused: the agent's are pipes that `start` reads only while it runs. "--<flag> \"<path>\" is no log
// file: ...".
Status CheckLogFile(std::string_view flag, const std::string& path);

// A PID file another process will create and lock: as a log file, but a
// regular file where it exists (no link), and its folder may be missing
// (the launch creates it; here a folder of another name is made beside
// the outermost missing one and removed again). "--<flag> \"<path>\" is
// no PID file: ...".
Status CheckPIDFile(std::string_view flag, const std::string& path);

// The host another process's listeners will take with `port`: empty or an
// IP address, an IPv6 one without brackets (the listener adds them).
// "--<flag> \"<host>\" is no listen address: ...".
Status CheckListenHost(std::string_view flag, std::string_view host, int port);

// Ends the process with the check's message as a fatal log message when the
// check failed.
void MustPass(const logging::Logger& log, const Status& check);

}  // namespace corvanesync::cmd
