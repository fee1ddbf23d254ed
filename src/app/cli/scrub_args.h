// Keeps secrets given on the command line out of the process list.
#pragma once

#include <span>
#include <string_view>

namespace corvanesync::cli {

// Overwrites with 'x', in the process's own argument memory, the value of
// every long flag named in `names` ("--name=value" or "--name value"), up
// to a "--" that ends the flags. What /proc/<pid>/cmdline and ps show is
// that memory, so call it once the arguments have been copied for parsing.
void ScrubFlagValues(int argc, char** argv, std::span<const std::string_view> names);

}  // namespace corvanesync::cli
