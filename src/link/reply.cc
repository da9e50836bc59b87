#include "link/reply.h"

#include "text/ascii.h"

namespace tessaril::link {

// Fields are searched in order, so among duplicates the first one sent wins.
std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (text::equalsIgnoringCase(field, name)) return value;
  }
  return std::nullopt;
}

}  // namespace tessaril::link
