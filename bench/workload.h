// What the end-to-end benchmark asks of a client, and what it measured.
// Both clients, direct and through the bridge, run the same Workload and
// fill the same Outcome, so that their numbers compare.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaril::bench {

struct Workload {
  std::string name;
  // Request lines, without line ends; the request with index i has id i + 1
  // (id 0 is the "initialize" that opens the session beforehand).
  std::vector<std::string> requests;
  bool oneAtATime = false;  // else every request is written at once
  std::chrono::seconds limit{60};
};

struct Outcome {
  std::size_t answered = 0;
  std::size_t failed = 0;  // answered, but with an error or a wrong status
  bool timedOut = false;   // the limit struck before every answer was in
  double seconds = 0;      // from the first request to the last answer
  std::uint64_t answerBytes = 0;
  std::vector<double> roundTrips;  // microseconds; one-at-a-time runs only
  std::string problem;             // why the run could not be made at all
};

}  // namespace tessaril::bench
