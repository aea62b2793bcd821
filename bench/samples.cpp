/*
 * Reduces latency samples to the Summary of one table row and prints the table's head and rows.
 */
#include "bench/samples.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace tessel::bench {
namespace {

// The nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double p) {
  // E.g. p 99 of 500 samples gives rank 495, so sorted[494]; the clamp lifts a rank of 0 to the
  // first sample.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

Summary summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double total = std::accumulate(samples.begin(), samples.end(), 0.0);
  Summary s;
  s.n = samples.size();
  s.mean = total / static_cast<double>(s.n);
  s.p50 = percentile(samples, 50);
  s.p99 = percentile(samples, 99);
  // The samples are microseconds, so 500 samples totalling 50000 us give 10000 calls per second.
  s.per_second = total > 0 ? static_cast<double>(s.n) * 1e6 / total : 0;
  return s;
}

void print_latency_head() {
  std::printf("%-52s %5s %9s %9s %9s %9s  %s\n", "name", "N", "mean us", "p50 us", "p99 us",
              "req/s", "where");
}

void print_latency_row(const std::string& name, const Summary& s, const std::string& where) {
  std::printf("%-52s %5zu %9.1f %9.1f %9.1f %9.0f  %s\n", name.c_str(), s.n, s.mean, s.p50, s.p99,
              s.per_second, where.c_str());
  // Flushed so that each row shows as soon as it is measured, even into a pipe.
  std::fflush(stdout);
}

}  // namespace tessel::bench
