/*
 * Turns a request's header lines into the HTTP client's list, and keeps the last list built so
 * that later exchanges with the same token and session reuse it; find and keep share one mutex.
 */
#include "link/header_lines.h"

#include <utility>

#include "link/native.h"

namespace tessaril::link {

HeaderLines::HeaderLines(std::vector<std::string> lines)
    : built_(std::make_unique<Built>()) {
  for (const auto& line : lines) {
    built_->list = curl_slist_append(built_->list, line.c_str());
  }
  // Without this, a body over 1 MB waits a second for "100 Continue".
  built_->list = curl_slist_append(built_->list, "Expect:");
}

HeaderLines::~HeaderLines() = default;

std::shared_ptr<const HeaderLines> HeaderCache::find(
    std::string_view token, const std::shared_ptr<const McpState>& mcp) {
  os::MutexLock hold(&mutex_);
  // Sessions match by pointer, not by contents, so two null sessions match; before any keep,
  // nothing is found.
  if (lines_ && mcp_ == mcp && token_ == token) return lines_;
  return nullptr;
}

void HeaderCache::keep(std::string_view token,
                       std::shared_ptr<const McpState> mcp,
                       std::shared_ptr<const HeaderLines> lines) {
  // All three are replaced under one lock, so find never pairs one token with another's lines.
  os::MutexLock hold(&mutex_);
  token_ = token;
  mcp_ = std::move(mcp);
  lines_ = std::move(lines);
}

}  // namespace tessaril::link
