// The header lines a request carries, built once in the HTTP client's own
// form, and the cache that lets the exchanges of one token and one MCP
// session share them. HeaderLines is immutable once made, and any thread
// may read it; HeaderCache is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/mutex.h"

namespace tessaril::link {

struct McpState;

// Header lines of a request, "Name: value" each. Made once and shared by
// every exchange that sends the same lines.
class HeaderLines {
 public:
  explicit HeaderLines(std::vector<std::string> lines);
  ~HeaderLines();
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;

  struct Built;  // the HTTP client's own form of them
  const Built& built() const { return *built_; }

 private:
  std::unique_ptr<Built> built_;
};

// The header lines of the last exchange started, for the next: they change
// only when the token or the MCP session does.
class HeaderCache {
 public:
  // Nothing when the last lines were made for another token or session.
  std::shared_ptr<const HeaderLines> find(
      std::string_view token, const std::shared_ptr<const McpState>& mcp)
      EXCLUDES(mutex_);
  void keep(std::string_view token, std::shared_ptr<const McpState> mcp,
            std::shared_ptr<const HeaderLines> lines) EXCLUDES(mutex_);

 private:
  os::Mutex mutex_;
  std::string token_ GUARDED_BY(mutex_);
  std::shared_ptr<const McpState> mcp_ GUARDED_BY(mutex_);
  std::shared_ptr<const HeaderLines> lines_ GUARDED_BY(mutex_);
};

}  // namespace tessaril::link
