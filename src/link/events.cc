#include "link/events.h"

#include <algorithm>
#include <cstring>

namespace tessaril::link {

void EventStream::endLine() {
  if (lineEmpty_) {
    // A blank line dispatches the event.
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
    if (value_.find('\0') == std::string::npos) lastID_ = value_;
  }
  name_.clear();
  value_.clear();
  field_ = Field::none;
  inValue_ = false;
  skipSpace_ = false;
  lineEmpty_ = true;
}

bool EventStream::feed(std::string_view bytes, std::size_t limit) {
  std::size_t i = 0;
  if (!started_ && !bytes.empty()) {
    started_ = true;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  }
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
    } else if (field_ == Field::id && value_.size() + run.size() < 4096) {
      value_.append(run);
    }
    i = end;
  }
  return true;
}

}  // namespace tessaril::link
