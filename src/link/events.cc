#include "link/events.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace tessaril::link {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The longest id sent back: no server needs more, and a header line must
// stay short.
constexpr std::size_t kLongestID = 4095;

// Whether `value` can go back to the server in a header line unchanged.
bool sendable(std::string_view value) {
  return !value.empty() && text::fitsHeaderLine(value);
}

}  // namespace

// An "id" line is complete: it sets what the next dispatch makes the last
// event id.
void EventStream::endID() {
  if (!valueHasNul_) {
    if (!valueTooLong_ && sendable(value_)) {
      nextID_ = value_;
    } else {
      nextID_.reset();
    }
    idChanged_ = true;
  }
  valueHasNul_ = false;
  valueTooLong_ = false;
}

void EventStream::endLine() {
  if (lineEmpty_) {
    // A blank line dispatches the event, and with it the id.
    if (idChanged_) {
      // Read again only once another "id" field has set it.
      lastID_ = std::move(nextID_);
      idChanged_ = false;
    }
    if (hasData_) {
      if (!data_.empty() && data_.back() == '\n') data_.pop_back();
      std::string data;
      data.swap(data_);
      event_(json::Padded(std::move(data)));
    }
    data_.clear();
    hasData_ = false;
  } else if (!inValue_) {
    // A field name alone: the field with an empty value.
    field_ = name_ == "data" ? Field::data
             : name_ == "id" ? Field::id
                             : Field::other;
    value_.clear();
  }
  if (lineEmpty_) {
    // nothing more
  } else if (field_ == Field::data) {
    data_.push_back('\n');
    hasData_ = true;
  } else if (field_ == Field::id) {
    endID();
  }
  name_.clear();
  value_.clear();
  field_ = Field::none;
  inValue_ = false;
  skipSpace_ = false;
  lineEmpty_ = true;
}

bool EventStream::feed(std::string_view bytes, std::size_t limit) {
  if (!started_) {
    // The mark may come split over reads.
    while (markSeen_ < kByteOrderMark.size() && !bytes.empty() &&
           bytes.front() == kByteOrderMark[markSeen_]) {
      ++markSeen_;
      bytes.remove_prefix(1);
    }
    if (markSeen_ < kByteOrderMark.size()) {
      if (bytes.empty()) return true;  // more of it may follow
      // What began like a mark is the stream's own bytes.
      started_ = true;
      if (!scan(kByteOrderMark.substr(0, markSeen_), limit)) return false;
    }
    started_ = true;
  }
  return scan(bytes, limit);
}

bool EventStream::scan(std::string_view bytes, std::size_t limit) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (afterCR_) {
      afterCR_ = false;
      if (c == '\n') {
        ++i;
        continue;
      }
    }
    if (c == '\r' || c == '\n') {
      endLine();
      afterCR_ = c == '\r';
      ++i;
      continue;
    }
    lineEmpty_ = false;
    if (!inValue_) {
      if (c == ':') {
        inValue_ = true;
        skipSpace_ = true;
        field_ = name_.empty()     ? Field::other  // a comment
                 : name_ == "data" ? Field::data
                 : name_ == "id"   ? Field::id
                                   : Field::other;
      } else if (name_.size() < 16) {
        name_.push_back(c);
      }
      ++i;
      continue;
    }
    if (skipSpace_) {
      skipSpace_ = false;
      if (c == ' ') {
        ++i;
        continue;
      }
    }
    // The rest of the line up to its end, in one piece: a multi-MB data
    // line is searched at memchr's pace and copied once.
    const char* from = bytes.data() + i;
    const std::size_t left = bytes.size() - i;
    const void* lf = std::memchr(from, '\n', left);
    const std::size_t toLF =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from)
           : left;
    const void* cr = std::memchr(from, '\r', toLF);
    const std::size_t end =
        i + (cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - from)
                : toLF);
    const std::string_view run = bytes.substr(i, end - i);
    if (field_ == Field::data) {
      if (data_.size() + run.size() > limit) return false;
      if (data_.capacity() < data_.size() + run.size() + json::kPadding) {
        // The announced length is believed for the first event, so that a
        // screenshot's data is not copied over and over as it grows.
        data_.reserve(std::max<std::size_t>(
            {data_.capacity() * 2, data_.size() + run.size() + json::kPadding,
             expected_ + json::kPadding}));
        expected_ = 0;
      }
      data_.append(run);
    } else if (field_ == Field::id) {
      // Collected whole across reads, or not at all.
      valueHasNul_ |= run.find('\0') != std::string_view::npos;
      if (valueTooLong_ || value_.size() + run.size() > kLongestID) {
        valueTooLong_ = true;
        value_.clear();
      } else {
        value_.append(run);
      }
    }
    i = end;
  }
  return true;
}

}  // namespace tessaril::link
