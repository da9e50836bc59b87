#include "link/admission.h"

#include <algorithm>

namespace tessaril::link {

Admission::Admission(std::size_t most) { setMost(most); }

void Admission::setMost(std::size_t most) {
  most_ = std::max<std::size_t>(1, most);
}

void Admission::ended(Clock::time_point now, std::size_t active, bool queued) {
  lastProgress_ = now;
  if (!queued) limit_ = std::max(kBaseConnections, active);
}

std::size_t Admission::allowed(Clock::time_point now, std::size_t active) {
  // Held at the loop's share: doubled without end while slow exchanges
  // fill it, the number would wrap round to none, and the queue would stay
  // put once they ended.
  if (limit_ < most_ && now - lastProgress_ >= kPatience) {
    limit_ = std::min(most_, std::max(limit_, active) * 2);
    lastProgress_ = now;
  }
  return std::min(limit_, most_);
}

}  // namespace tessaril::link
