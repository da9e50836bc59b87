// Fuzzes what the bridge does with a line from the agent before anything
// goes out: UTF-8 repair, the message reader and the request ids that error
// replies echo. The reader's verdict and everything it reports (batch or
// not, which entries are requests, which is "initialize", each id) must
// match the DOM parser's reading, and every id must be compact JSON that
// reads back as itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/answer.h"
#include "json/message.h"
#include "oracle.h"
#include "text/utf8.h"

namespace {

// Kept from input to input, as an event loop keeps its own: what one
// document leaves in it must not change how the next reads.
tessaril::json::Parser& parser() {
  static tessaril::json::Parser kept;
  return kept;
}

namespace dom = simdjson::dom;
using tessaril::fuzz::fail;
using tessaril::fuzz::sameValue;

// The entry the reader should make of one object, with the id as a value:
// for repeated members the last one counts.
struct Expected {
  bool isObject = false;
  bool hasMethod = false;
  bool isInitialize = false;
  std::optional<dom::element> id;
};

Expected expectedEntry(dom::element value) {
  Expected e;
  dom::object object;
  if (value.get_object().get(object)) return e;
  e.isObject = true;
  for (auto member : object) {
    if (member.key == "method") {
      e.hasMethod = true;
      std::string_view method;
      e.isInitialize =
          !member.value.get_string().get(method) && method == "initialize";
    } else if (member.key == "id") {
      e.id = member.value;
    }
  }
  return e;
}

void checkEntry(tessaril::fuzz::Oracle& oracle, const Expected& want,
                const tessaril::json::Entry& got, const std::string& line) {
  if (want.isObject != got.isObject || want.hasMethod != got.hasMethod ||
      want.isInitialize != got.isInitialize ||
      want.id.has_value() != got.id.has_value()) {
    fail("entry differs from the DOM reading", line);
  }
  if (!got.id) return;
  // Each id is echoed in error replies as it stands, inside a larger text.
  const std::string wrapped = "[" + *got.id + "]";
  const auto again =
      tessaril::json::readAnswer(tessaril::json::Padded(wrapped), parser());
  if (!again.valid || again.text != wrapped) {
    fail("id is not compact JSON that reads back as itself", *got.id);
  }
  if (!oracle.parse(1, *got.id) || !sameValue(oracle.root(1), *want.id)) {
    fail("id differs from the DOM reading", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static tessaril::fuzz::Oracle oracle(/*lenient=*/true);
  std::string line(reinterpret_cast<const char*>(data), size);
  tessaril::text::repairUtf8(line);
  if (!tessaril::text::isValidUtf8(line)) {
    fail("repaired line is not valid UTF-8", line);
  }
  const tessaril::json::Message message =
      tessaril::json::readMessage(tessaril::json::Padded(line), parser());
  const std::vector<std::string> ids = tessaril::json::requestIDs(message);

  const bool valid = oracle.parse(0, line);
  if (message.valid != valid) {
    fail(valid ? "rejects a valid document" : "accepts an invalid document",
         line);
  }
  if (!valid) {
    if (!message.entries.empty() || !ids.empty()) {
      fail("an invalid message has entries", line);
    }
    return 0;
  }

  std::vector<Expected> want;
  const dom::element root = oracle.root(0);
  dom::array batch;
  const bool isBatch = !root.get_array().get(batch);
  if (isBatch) {
    for (dom::element item : batch) want.push_back(expectedEntry(item));
  } else if (root.is_object()) {
    want.push_back(expectedEntry(root));
  }
  if (message.isBatch != isBatch || message.entries.size() != want.size()) {
    fail("message shape differs from the DOM reading", line);
  }
  std::size_t requests = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    checkEntry(oracle, want[i], message.entries[i], line);
    // A request: an object with a method and an id that is not null.
    const Expected& w = want[i];
    if (w.isObject && w.hasMethod && w.id && !w.id->is_null()) {
      if (requests >= ids.size() || ids[requests] != *message.entries[i].id) {
        fail("request ids differ from the DOM reading", line);
      }
      ++requests;
    }
  }
  if (requests != ids.size()) {
    fail("request ids differ from the DOM reading", line);
  }
  return 0;
}
