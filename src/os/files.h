// Files and the account, as the configuration reads them: whole small
// files, read without ever blocking on what sits at a path, and the home
// folder the system keeps for the user. Plain functions that keep nothing;
// any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tessaril::os {

// The whole file at `path`, if it can be read and holds at most `most`
// bytes; a file judged too large by its size is not read at all, and
// anything else (a device, a runaway file) is read no further than one
// byte past `most`. A named pipe with no writer reads as empty rather than
// waiting for one.
std::optional<std::string> readFile(const std::string& path, std::size_t most);

// The home folder of the account the process runs as, if the system knows
// one.
std::optional<std::string> accountHome();

}  // namespace tessaril::os
