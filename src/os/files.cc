#include "os/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace tessaril::os {

std::optional<std::string> readFile(const std::string& path, std::size_t most) {
  // Without O_NONBLOCK, a named pipe at the path would block the open (and
  // the message waiting for it) until some writer came, perhaps never.
  // Regular files ignore the flag.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat info {};
  std::size_t want = 4096;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Judged by its size before a byte of it is read or room made for it.
    if (static_cast<std::uint64_t>(info.st_size) > most) {
      ::close(fd);
      return std::nullopt;
    }
    if (info.st_size > 0) want = static_cast<std::size_t>(info.st_size) + 1;
  }
  bool ok = true;
  for (;;) {
    if (bytes.size() > most) {
      ok = false;
      break;
    }
    const std::size_t used = bytes.size();
    // Never more than one byte past the limit, whatever comes.
    want = std::min(want, most + 1 - used);
    bytes.resize(used + want);
    const ssize_t got = ::read(fd, bytes.data() + used, want);
    if (got < 0 && errno == EINTR) {
      bytes.resize(used);
      continue;
    }
    if (got <= 0) {
      bytes.resize(used);
      ok = got == 0;
      break;
    }
    bytes.resize(used + static_cast<std::size_t>(got));
    want = 4096;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

std::optional<std::string> accountHome() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != 0) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace tessaril::os
