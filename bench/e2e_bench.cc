// The end-to-end benchmark: the same workloads against an MCP-like server on
// 127.0.0.1, once straight over HTTP (the baseline) and once through the
// real bridge, with a table of both and their ratio. Each client run gets a
// fresh server, so that its counts (connections, peak in flight) are its own.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_server.h"
#include "bridge_client.h"
#include "direct_client.h"
#include "payloads.h"
#include "workload.h"

namespace tessaril::bench {
namespace {

// Printed to standard error whenever readOptions rejects the command line, after which main exits
// with status 2.
constexpr const char* kUsage =
    "usage: tessaril_e2e_bench [--bridge PATH] [--quick] [--time-limit SECONDS]"
    "\n                          [--only seq,thr,conc,large] [--event-stream]\n"
    "  --bridge PATH        the bridge to measure (default "
    "build/tessaril-mcp)\n"
    "  --quick              a tenth of the requests, 5 large answers\n"
    "  --time-limit SECONDS the most each client run of a workload may take\n"
    "                       (default 60)\n"
    "  --only LIST          run only these workloads\n"
    "  --event-stream       the server answers each call as a server-sent "
    "event\n";

// Each default holds when its flag is absent; `limit` is in seconds, and an empty `only` means
// every workload runs.
struct Options {
  std::string bridge = "build/tessaril-mcp";
  bool quick = false;
  bool eventStream = false;
  long limit = 60;
  std::vector<std::string> only;
};

// Returns nullopt for an unknown flag, a flag that needs a value but comes last, a time limit that
// is not a positive number, or an unknown or empty name in the --only list.
std::optional<Options> readOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--event-stream") {
      o.eventStream = true;
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--bridge" && hasValue) {
      o.bridge = argv[++i];
    } else if (a == "--time-limit" && hasValue) {
      // strtol gives 0 for text that is not a number, so "--time-limit abc" is rejected by the
      // next check along with zero and negative limits.
      o.limit = std::strtol(argv[++i], nullptr, 10);
      if (o.limit <= 0) return std::nullopt;
    } else if (a == "--only" && hasValue) {
      std::string_view list = argv[++i];
      while (!list.empty()) {
        // find gives npos after the last name, and the min then makes that name run to the end of
        // the list.
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string_view name = list.substr(0, comma);
        // An empty name, as in "seq,,thr", fails this test too.
        if (name != "seq" && name != "thr" && name != "conc" &&
            name != "large") {
          return std::nullopt;
        }
        o.only.emplace_back(name);
        // The comma is skipped as well; for "seq," the remainder becomes empty and the loop ends
        // without reading an empty name.
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// How many connections the direct client may open: each costs a descriptor
// on both ends, and both ends live in this process.
std::size_t connectionBudget() {
  rlimit limit{};
  // If the limits cannot be read, a fixed budget of 500 connections is used.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 500;
  // macOS reports no hard limit but refuses a soft one above its own
  // per-process ceiling, so from the hard limit down, the first value
  // accepted is taken.
  for (rlim_t want = limit.rlim_max; want > limit.rlim_cur; want /= 2) {
    rlimit raised = limit;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
      break;
    }
  }
  // An unlimited soft limit is counted as 1 << 20, so the arithmetic below has a finite value.
  if (limit.rlim_cur == RLIM_INFINITY) limit.rlim_cur = 1 << 20;
  const rlim_t reserve = 64;
  // 64 descriptors are held back and the rest halved, since each connection takes one descriptor
  // at the client and one at the server: a soft limit of 1024 gives (1024 - 64) / 2 = 480. At 128
  // or fewer, one connection.
  return limit.rlim_cur > 2 * reserve ? (limit.rlim_cur - reserve) / 2 : 1;
}

// Builds n tools/call lines with ids 1 to n, as Workload requires, leaving id 0 for the initialize
// request; delayMs and bytes go into each request's arguments for the server to act on.
std::vector<std::string> calls(std::size_t n, int delayMs = 0,
                               std::size_t bytes = 0) {
  std::vector<std::string> requests;
  requests.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    requests.push_back(
        toolsCall(static_cast<std::int64_t>(i + 1), delayMs, bytes));
  }
  return requests;
}

// A client run's Outcome together with the server's own counts for that run: connections accepted
// and the peak of requests in flight.
struct Measured {
  Outcome outcome;
  int connections = 0;
  int peak = 0;
};

using Metric = std::function<std::optional<double>(const Measured&)>;

// One table line: its label and how its value is drawn from a Measured; a nullopt value prints as
// "-".
struct Row {
  std::string metric;
  Metric value;
};

// Nearest-rank percentile: sorts a copy and takes the value at rank ceil(q * n), counted from 1.
// With 2000 round trips and q = 0.50 the rank is 1000, so v[999]; the clamp keeps a rank of 0 at
// the smallest value.
std::optional<double> percentile(const Measured& m, double q) {
  std::vector<double> v = m.outcome.roundTrips;
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * v.size()));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// A zero run time yields no rate rather than a division by zero.
std::optional<double> perSecond(double amount, const Measured& m) {
  if (m.outcome.seconds <= 0) return std::nullopt;
  return amount / m.outcome.seconds;
}

// Each workload gets its own metrics plus the server's connection count; any name other than seq,
// thr and conc gets the large workload's MB/s row.
std::vector<Row> rowsFor(const std::string& workload) {
  const Row connections{"connections",
                        [](const Measured& m) { return m.connections; }};
  if (workload == "seq") {
    return {{"p50 round trip (us)",
             [](const Measured& m) { return percentile(m, 0.50); }},
            {"p99 round trip (us)",
             [](const Measured& m) { return percentile(m, 0.99); }},
            connections};
  }
  if (workload == "thr") {
    return {{"messages/s",
             [](const Measured& m) {
               // Answers received per second of the run.
               return perSecond(static_cast<double>(m.outcome.answered), m);
             }},
            connections};
  }
  if (workload == "conc") {
    return {{"wall time (s)",
             [](const Measured& m) {
               return std::optional<double>(m.outcome.seconds);
             }},
            {"peak in flight", [](const Measured& m) { return m.peak; }},
            connections};
  }
  return {{"MB/s",
           [](const Measured& m) {
             // Answer bytes become megabytes of 10^6 bytes before the rate is taken.
             return perSecond(static_cast<double>(m.outcome.answerBytes) / 1e6,
                              m);
           }},
          connections};
}

// Fewer decimals as the value grows: 0.456 prints as "0.46", 12.34 as "12.3", while whole numbers
// and values of 100 or more print with none, so 3.0 is "3".
std::string show(std::optional<double> v) {
  if (!v) return "-";
  char text[32];
  const double a = std::fabs(*v);
  std::snprintf(text, sizeof text,
                a >= 100 || a == std::floor(a) ? "%.0f"
                : a >= 10                      ? "%.1f"
                                               : "%.2f",
                *v);
  return text;
}

// A run that did not finish shows no numbers; its notes say why.
std::optional<double> valueOf(const Row& row, const Measured& m) {
  if (m.outcome.timedOut || !m.outcome.problem.empty()) return std::nullopt;
  return row.value(m);
}

// Why a run shows no numbers, or fewer answers than requests.
std::vector<std::string> notesFor(const std::string& side, const Measured& m) {
  std::vector<std::string> notes;
  if (!m.outcome.problem.empty())
    notes.push_back(side + ": " + m.outcome.problem);
  if (m.outcome.timedOut) {
    notes.push_back(side + ": time limit reached after " +
                    std::to_string(m.outcome.answered) + " answers");
  }
  // Failed requests only add a note; unlike a timeout or a problem, they leave the run's numbers
  // in the table.
  if (m.outcome.failed > 0) {
    notes.push_back(side + ": " + std::to_string(m.outcome.failed) +
                    " requests failed");
  }
  return notes;
}

// A new server for each run keeps its accepted-connection and peak counts to this client alone; a
// server that cannot start gives an Outcome holding only its problem, with both counts at zero.
Measured measure(const Options& options, const Workload& workload,
                 bool viaBridge, std::size_t budget) {
  Measured m;
  BenchServer server(options.eventStream);
  if (!server.problem().empty()) {
    m.outcome.problem = server.problem();
    return m;
  }
  m.outcome = viaBridge ? runBridge(options.bridge, server.port(), workload)
                        : runDirect(server.port(), workload, budget);
  // Read after the client returns, so they cover the whole run.
  m.connections = server.accepted();
  m.peak = server.peakInFlight();
  return m;
}

}  // namespace
}  // namespace tessaril::bench

// Prints one table row per metric for each selected workload, the direct run measured before the
// bridge run; exits 2 on bad options, 1 if any run left a note, else 0.
int main(int argc, char** argv) {
  using namespace tessaril::bench;
  const auto options = readOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // With SIGPIPE ignored, a write to a closed socket or pipe fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // connectionBudget may raise the descriptor limit, so it runs once before any client run.
  const std::size_t budget = connectionBudget();
  const bool quick = options->quick;
  // --quick cuts seq, thr and conc to a tenth, and large from 20 answers to 5.
  const std::size_t seq = quick ? 200 : 2000, thr = quick ? 2000 : 20000,
                    conc = quick ? 200 : 2000, large = quick ? 5 : 20;
  constexpr int kDelayMs = 200;
  constexpr std::size_t kLargeChars = 5'000'000;
  const std::chrono::seconds limit(options->limit);

  // seq and large send one request at a time, so they alone record round trips; thr and conc write
  // every request at once, and conc's requests each ask the server to wait 200 ms.
  std::vector<Workload> workloads = {
      {"seq", calls(seq), true, limit},
      {"thr", calls(thr), false, limit},
      {"conc", calls(conc, kDelayMs), false, limit},
      {"large", calls(large, 0, kLargeChars), true, limit},
  };
  std::printf(
      "bridge %s; seq %zu one at a time, thr %zu at once, conc %zu at once "
      "each delayed %d ms, large %zu answers of 5 MB one at a time; direct "
      "client at most %zu connections; %lds limit per run\n\n",
      options->bridge.c_str(), seq, thr, conc, kDelayMs, large, budget,
      options->limit);
  std::printf("%-6s %-20s %12s %12s %14s\n", "work", "metric", "direct",
              "bridge", "bridge/direct");
  // Flushing after the header and after each workload shows progress while long runs are still
  // going.
  std::fflush(stdout);
  std::string notes;
  for (const Workload& w : workloads) {
    const auto& only = options->only;
    if (!only.empty() &&
        std::find(only.begin(), only.end(), w.name) == only.end()) {
      continue;
    }
    const Measured direct = measure(*options, w, false, budget);
    const Measured bridge = measure(*options, w, true, budget);
    for (const Row& row : rowsFor(w.name)) {
      const auto d = valueOf(row, direct), b = valueOf(row, bridge);
      std::optional<double> ratio;
      // A ratio needs both values and a nonzero direct value; 2.0 means the bridge's figure is
      // twice the direct one.
      if (d && b && *d != 0) ratio = *b / *d;
      std::printf("%-6s %-20s %12s %12s %14s\n", w.name.c_str(),
                  row.metric.c_str(), show(d).c_str(), show(b).c_str(),
                  show(ratio).c_str());
    }
    std::fflush(stdout);
    auto more = notesFor("direct", direct);
    for (auto& note : notesFor("bridge", bridge)) more.push_back(note);
    // Notes are gathered per workload, direct before bridge, and printed after the table so they
    // do not split its rows.
    for (const auto& note : more) notes += w.name + ": " + note + "\n";
  }
  if (!notes.empty()) std::printf("\n%s", notes.c_str());
  // Any note, failed requests included, makes the exit status 1.
  return notes.empty() ? 0 : 1;
}
