// Micro-benchmarks of the bridge's hot paths: what every message pays
// (parsing, request ids, endpoint resolution, re-encoding the answer) and
// what large answers and diagnostics pay. Inputs are padded the way the
// program pads them, so the parser reads them in place as it does there.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>

#include "config/endpoints.h"
#include "config/location.h"
#include "json/answer.h"
#include "json/message.h"
#include "output/replies.h"
#include "payloads.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace tessaril::bench {
namespace {

// The number of base64 characters in the large image answer.
constexpr std::size_t kImageChars = 5'000'000;

// Moves the text into a json::Padded, the padded buffer the parser reads in place.
json::Padded padded(std::string bytes) {
  return json::Padded(std::move(bytes));
}

// Times reading one line and collecting its request ids, with one parser reused across iterations;
// the line's size counted per iteration lets the report give a byte rate.
void readRequest(benchmark::State& state, const json::Padded& line) {
  json::Parser parser;
  for (auto _ : state) {
    const json::Message message = json::readMessage(line, parser);
    auto ids = json::requestIDs(message);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}

void resolveEndpoint(benchmark::State& state, const config::Environment& env) {
  const std::string path = config::defaultConfigPath(env);
  // As the message loop resolves: its parser, and the URL kept.
  json::Parser parser;
  link::UrlCache urls;
  // One resolution is tried before timing, so a setup that does not resolve is reported as an
  // error instead of being timed as a fast failure.
  if (!std::holds_alternative<config::Endpoint>(
          config::endpoints(env, path, parser, &urls))) {
    state.SkipWithError("the endpoint does not resolve");
    return;
  }
  // Each iteration resolves afresh: with `fromFiles` the URL and tokens come from the data
  // folder's files, while with `fromEnvironment` both come from the environment and endpoints
  // reads no file.
  for (auto _ : state) {
    auto resolved = config::endpoints(env, path, parser, &urls);
    benchmark::DoNotOptimize(resolved);
  }
}

void readAnswer(benchmark::State& state, const json::Padded& body) {
  json::Parser parser;
  // An answer that does not parse is likewise reported rather than timed.
  if (!json::readAnswer(body, parser).valid) {
    state.SkipWithError("the answer does not parse");
    return;
  }
  for (auto _ : state) {
    json::Answer answer = json::readAnswer(body, parser);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}

void excerpt(benchmark::State& state, const json::Padded& body) {
  for (auto _ : state) {
    // Runs text::excerpt with 300 on the whole 5 MB image body; no byte count is set, so only the
    // time per call is reported.
    std::string head = text::excerpt(body.view(), 300);
    benchmark::DoNotOptimize(head);
  }
}

// Valid text with some two-, three- and four-byte characters, as a page's
// text in an answer would have.
std::string validLine(std::size_t size) {
  const std::string piece =
      R"({"type":"text","text":"Grüße aus Zürich — 東京の天気 🌤 ok"},)";
  std::string line;
  // Whole pieces are added while they fit and spaces fill the rest, so the line is exactly `size`
  // bytes and no multibyte character is cut; for 1 << 20 that is 1,048,576 bytes.
  line.reserve(size + piece.size());
  while (line.size() + piece.size() <= size) line += piece;
  line.append(size - line.size(), ' ');
  return line;
}

// The same string is passed in every iteration; it starts as valid UTF-8, so this measures
// repairUtf8 over text with nothing to repair.
void repair(benchmark::State& state, std::string& line) {
  for (auto _ : state) {
    text::repairUtf8(line);
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(line.size()));
}

// Builds one failure reply for id "42", carrying a typical diagnostic, on each iteration.
void failure(benchmark::State& state) {
  for (auto _ : state) {
    std::string reply = output::failure(
        "42", output::kNotRelayed,
        "Tessaril is not answering at http://127.0.0.1:8123/mcp (Couldn't "
        "connect to server). Start the browser, and check Settings > Agents "
        "> Run the built-in MCP server.");
    benchmark::DoNotOptimize(reply);
  }
}

// A data folder as the browser leaves it: mcp.json and the bridge's named
// token beside it. Removed when the benchmarks are done.
class DataFolder {
 public:
  // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty, no file is written, and
  // main stops.
  DataFolder() {
    std::string pattern = "/tmp/tessaril-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    // mcp.json holds the URL and a token; mcp-bridge.json holds a token and name, and endpoints
    // takes that token before mcp.json's.
    write("mcp.json",
          R"({"url":"http://127.0.0.1:8123/mcp","token":"tok-0123456789"})");
    write("mcp-bridge.json", R"({"token":"tok-bridge-42","name":"bench"})");
  }
  ~DataFolder() {
    if (path_.empty()) return;
    // Only the two files written here are removed before the directory.
    for (const char* name : {"mcp.json", "mcp-bridge.json"}) {
      std::remove(config::joinPath(path_, name).c_str());
    }
    ::rmdir(path_.c_str());
  }
  // Copies are deleted so that only one object removes the folder.
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  void write(const char* name, const std::string& text) {
    std::ofstream(config::joinPath(path_, name)) << text;
  }
  std::string path_;
};

}  // namespace
}  // namespace tessaril::bench

int main(int argc, char** argv) {
  using namespace tessaril;
  using namespace tessaril::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const DataFolder folder;
  if (folder.path().empty()) {
    std::perror("tessaril_micro_bench: mkdtemp");
    return 1;
  }
  // fromFiles names only the data folder, so resolving reads its files; fromEnvironment adds both
  // URL and token, which endpoints then takes from the environment.
  const config::Environment fromFiles{{"TESSARIL_DATA_DIR", folder.path()}};
  config::Environment fromEnvironment = fromFiles;
  fromEnvironment["TESSARIL_MCP_URL"] = "http://127.0.0.1:8123/mcp";
  fromEnvironment["TESSARIL_MCP_TOKEN"] = "tok-env-0123456789";

  const json::Padded request = padded(toolsCall(17));
  // Ten requests, with ids 100 to 109, in one JSON array for the batch case.
  std::string batch = "[";
  for (int i = 0; i < 10; ++i) {
    if (i > 0) batch += ',';
    batch += toolsCall(100 + i);
  }
  const json::Padded batchLine = padded(batch + "]");
  // A text answer padded to 400 bytes, and an image answer with 5,000,000 escaped base64
  // characters.
  const json::Padded smallAnswer = padded(textAnswer("17", 400));
  const json::Padded imageBody =
      padded(imageAnswer("17", escapedBase64(kImageChars)));
  std::string line = validLine(1 << 20);

  // Registered with references: a copy of a string would lose its padding.
  using benchmark::RegisterBenchmark;
  using benchmark::State;
  RegisterBenchmark("readMessage+requestIDs/request",
                    [&](State& s) { readRequest(s, request); });
  RegisterBenchmark("readMessage+requestIDs/batch10",
                    [&](State& s) { readRequest(s, batchLine); });
  RegisterBenchmark("endpoints/files",
                    [&](State& s) { resolveEndpoint(s, fromFiles); });
  RegisterBenchmark("endpoints/environment",
                    [&](State& s) { resolveEndpoint(s, fromEnvironment); });
  RegisterBenchmark("readAnswer/text400B",
                    [&](State& s) { readAnswer(s, smallAnswer); });
  RegisterBenchmark("readAnswer/image5MB", [&](State& s) {
    readAnswer(s, imageBody);
  })->Unit(benchmark::kMillisecond);
  RegisterBenchmark("excerpt300/body5MB",
                    [&](State& s) { excerpt(s, imageBody); });
  RegisterBenchmark("repairUtf8/valid1MB", [&](State& s) {
    repair(s, line);
  })->Unit(benchmark::kMicrosecond);
  // failure already takes a State, so it is registered without a lambda.
  RegisterBenchmark("failure/oneID", failure);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
