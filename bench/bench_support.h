// Helpers shared by the benchmarks: large capture files made from the recorded fixtures, and a reporter
// that prints each benchmark's time beside a floor measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::bench {

// Writes a capture file holding the frames of `fixture` repeated until about `frames` frames, with
// increasing time stamps; returns its path (under the temporary directory, reused when present).
// With serverPort set (Ethernet/IPv4 fixtures), each repetition moves the client ports, so that the copies
// are new connections rather than retransmissions.
std::string BigCapture(const std::string& fixture, size_t frames, uint16_t serverPort = 0);
// The server port of a fixture: the destination of its first SYN.
uint16_t ServerPort(const std::string& fixture);

// The physical floor: the capture library's loop over the file with an empty callback.
void PlainPcapLoop(benchmark::State& state, const std::string& file, size_t frames);

// Runs the benchmarks, then prints for each (name, floor) pair the ratio of their real times.
int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& ratios);

}  // namespace qm::bench
