// Latency samples of one benchmark row, their summary and the table they are printed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tessel::bench {

// Calls not timed before each measured series, so first-use costs stay out of the figures.
inline constexpr int kWarmup = 20;

// Runs once() kWarmup times untimed, then n times, timing each call; returns the n durations
// in microseconds. Failures of once() propagate.
template <class F>
std::vector<double> time_each(int n, F&& once) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < kWarmup; ++i) once();
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    once();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

struct Summary {
  std::size_t n = 0;
  double mean = 0, p50 = 0, p99 = 0;  // same unit as the samples
  double per_second = 0;              // n / (sum of the samples in microseconds)
};

// Mean, nearest-rank 50th and 99th percentiles, and the rate of back-to-back calls. samples
// must not be empty.
Summary summarise(std::vector<double> samples);

// The latency table: prints the column heads, then one line per row. where names the file
// system and CPU placement the row was measured with.
void print_latency_head();
void print_latency_row(const std::string& name, const Summary& s, const std::string& where);

}  // namespace tessel::bench
