// The event-stream reader fed from memory: every case in one read, split
// into two reads at every byte, and one byte at a time, since a connection
// may cut the bytes anywhere.
#include "link/events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaril::link {
namespace {

using namespace std::string_literals;

struct Fed {
  std::vector<std::string> events;
  std::optional<std::string> lastID;
  bool whole = true;  // no event passed the limit
};

Fed feed(const std::vector<std::string_view>& reads, std::size_t limit) {
  Fed fed;
  EventStream stream([&fed](json::Padded data) {
    fed.events.push_back(std::move(data).release());
  });
  for (const std::string_view read : reads) {
    if (!stream.feed(read, limit)) {
      fed.whole = false;
      break;
    }
  }
  fed.lastID = stream.lastEventID();
  return fed;
}

struct Case {
  std::string name;
  std::string stream;
  std::vector<std::string> events;
  std::optional<std::string> lastID;
};

std::vector<Case> cases() {
  const std::string longID(4095, 'i');
  return {
      {"lines ended by LF, CR LF or CR",
       "data: a\n\ndata: b\r\n\r\ndata: c\r\rdata:d\n\n",
       {"a", "b", "c", "d"},
       std::nullopt},
      {"data lines joined, comments and other fields left out",
       ": hi\nevent: message\ndata: a\nretry: 5\ndata\ndata: b\n\n",
       {"a\n\nb"},
       std::nullopt},
      {"an event without its blank line is dropped", "data: a", {}, {}},
      {"a byte order mark is skipped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"a"},
       {}},
      {"only the first mark is skipped",
       "\xEF\xBB\xBF\xEF\xBB\xBF"
       "data: a\n\n",
       {},
       std::nullopt},
      {"bytes that only start like a mark are read",
       "\xEF\xBB:\ndata: a\n\n",
       {"a"},
       std::nullopt},
      {"the id is taken when its event is dispatched",
       "id: 1\ndata: a\n\nid: 2\ndata: b",
       {"a"},
       "1"},
      {"an event without data dispatches its id", "id: 0\n\n", {}, "0"},
      {"the id holds for later events",
       "id: 1\ndata: a\n\ndata: b\n\n",
       {"a", "b"},
       "1"},
      {"an id holding NUL is ignored", "id: 1\n\nid: a\0b\n\n"s, {}, "1"},
      {"an empty id leaves nothing to resume from",
       "id: 1\n\nid\n\n",
       {},
       std::nullopt},
      {"an id with a tab cannot be sent",
       "id: 1\n\nid: a\tb\n\n",
       {},
       std::nullopt},
      {"an id of 4095 bytes is kept whole",
       "id: " + longID + "\n\n",
       {},
       longID},
      {"an id of 4 KiB cannot be sent",
       "id: 1\n\nid: " + longID + "i\ndata: a\n\n",
       {"a"},
       std::nullopt},
  };
}

TEST(Events, ReadsTheFormatHoweverTheBytesAreSplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view all = c.stream;
    const Fed one = feed({all}, 1 << 20);
    EXPECT_EQ(one.events, c.events);
    EXPECT_EQ(one.lastID, c.lastID);
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      const Fed two = feed({all.substr(0, cut), all.substr(cut)}, 1 << 20);
      if (two.events != c.events || two.lastID != c.lastID) {
        ADD_FAILURE() << "split after byte " << cut;
        break;
      }
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < all.size(); ++i) {
      bytes.push_back(all.substr(i, 1));
    }
    const Fed each = feed(bytes, 1 << 20);
    EXPECT_EQ(each.events, c.events);
    EXPECT_EQ(each.lastID, c.lastID);
  }
}

TEST(Events, StopsAtAnEventLargerThanTheLimit) {
  struct Limit {
    std::string stream;
    bool whole;
  };
  const Limit limits[] = {
      {"data: 0123456789\n\n", true},
      {"data: 0123456789a\n\n", false},
      {"data: 01234\ndata: 56789\n\n", false},  // with the line feed, 11
      // The limit is each event's: the data of several may pass it.
      {"data: 0123456789\n\ndata: 0123456789\n\n", true},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.stream);
    const std::string_view all = l.stream;
    EXPECT_EQ(feed({all}, 10).whole, l.whole);
    // Counted across reads as well.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      EXPECT_EQ(feed({all.substr(0, cut), all.substr(cut)}, 10).whole, l.whole)
          << "split after byte " << cut;
    }
  }
}

}  // namespace
}  // namespace tessaril::link
