// The round-trip and cold-start benchmark of Tessel's caller side, printed beside floors
// measured in the same run:
//  - floor a: a bare loopback TCP round trip against a trivial server in another process;
//  - floor b: the same plus the two small file exchanges done the plain way (O_TRUNC), and b'
//    the same again with the files written in place and cut to length, as Tessel writes them;
//  - the real server32-linux reached with the client library's HttpConnection, exchange file
//    and pickle codec: "-METADATA-" and a device-free request;
//  - the same requests through tessel::Client64::request32;
//  - cold start: Client64 construction until the metadata is back, beside the server alone.
// Every figure is stated with the exchange directory's file system and the CPUs allowed.
// Prints figures only; asserts no time.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/floor_server.h"
#include "bench/machine_facts.h"
#include "bench/samples.h"
#include "bench/server_process.h"
#include "client/client64.h"
#include "client/exchange_file.h"
#include "client/http_connection.h"
#include "common/constants.h"
#include "common/error.h"
#include "common/pickle.h"

namespace tessel::bench {
namespace {

constexpr double kColdStartAimMs = 150;

struct Options {
  int pin = -1;  // CPU to pin to; -1: unpinned
  int floor_n = 2000;
  int server_n = 500;
  int cold_n = 5;
};

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--pin CPU] [--floor-n N] [--server-n N] [--cold-n N]\n"
               "  --pin CPU     run this process and every child on CPU only (default: unpinned)\n"
               "  --floor-n N   round trips per floor (default 2000)\n"
               "  --server-n N  requests per server row (default 500)\n"
               "  --cold-n N    cold starts of each kind (default 5)\n",
               argv0);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value < 0 || value > 1000000) usage(argv[0]);
    const int v = static_cast<int>(value);
    if (arg == "--pin") o.pin = v;
    else if (arg == "--floor-n" && v > 0) o.floor_n = v;
    else if (arg == "--server-n" && v > 0) o.server_n = v;
    else if (arg == "--cold-n" && v > 0) o.cold_n = v;
    else usage(argv[0]);
  }
  return o;
}

// A directory of its own under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Removes the file at path when it goes out of scope.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// What the run found, for the closing comparison with the aims.
struct Results {
  Summary floor_a, floor_b, client_device_free;
  Summary server_alone_ms, server_netstat_ms, client_start_ms;
};

// The device-free request's positional arguments: the device id.
const Value::Items kDevice = {Value(1)};

void run_floors(const Options& o, const std::string& where, Results* r) {
  // The floors' files carry pickles of the device-free request's sizes: (1,) and {} out, a
  // float back.
  std::string args, result;
  pickle_dump(Value::tuple(kDevice), 4, &args);
  pickle_dump(Value::dict(), 4, &args);
  pickle_dump(Value(1.5), 4, &result);
  const RemovedAtEnd file{new_exchange_path()};
  rewrite_file(file.path, args, Rewrite::Truncate);

  FloorServer floor(file.path, result);
  r->floor_a = summarise(time_each(o.floor_n, [&] { loopback_round_trip(floor.port(), "/bare"); }));
  print_latency_row("floor a: bare loopback TCP round trip", r->floor_a, where);
  const auto with_files = [&](Rewrite how, const std::string& target) {
    return summarise(time_each(o.floor_n, [&] {
      rewrite_file(file.path, args, how);
      loopback_round_trip(floor.port(), target);
      require(read_whole_file(file.path) == result, "the floor's result file differs");
    }));
  };
  r->floor_b = with_files(Rewrite::Truncate, "/truncate");
  print_latency_row("floor b: + file exchanges, O_TRUNC + write", r->floor_b, where);
  print_latency_row("floor b': + file exchanges, in place + ftruncate",
                    with_files(Rewrite::InPlace, "/in-place"), where);

  // The client library's share: its HttpConnection instead of the bare calls of floor a.
  HttpConnection conn("127.0.0.1", floor.port(), std::nullopt);
  print_latency_row("HttpConnection against the trivial server", summarise(time_each(o.floor_n, [&] {
                      conn.request("GET", "/bare");
                      require(conn.getresponse().status() == kOk, "the floor server did not answer 200");
                    })),
                    where);
}

void run_server_rows(const Options& o, const std::string& where) {
  ServerProcess server;
  const RemovedAtEnd exchange{new_exchange_path()};
  server.announce(exchange.path);
  print_latency_row("server: GET -METADATA- (HttpConnection+file+pickle)",
                    summarise(time_each(o.server_n, [&] {
                      require(server.request(kMetadata, {}).is_dict(), "the metadata is no dict");
                    })),
                    where);
  server.request("instantiate_daq_object", kDevice);
  print_latency_row("server: GET get_driver_version (same)", summarise(time_each(o.server_n, [&] {
                      require(server.request("get_driver_version", kDevice).is_float(),
                              "the driver version is no float");
                    })),
                    where);
}

void run_client_rows(const Options& o, const std::string& where, Results* r) {
  Client64 client(daq_server_module());
  print_latency_row("Client64::request32(\"-METADATA-\")", summarise(time_each(o.server_n, [&] {
                      require(client.request32(kMetadata).is_dict(), "the metadata is no dict");
                    })),
                    where);
  client.request32("instantiate_daq_object", kDevice);
  r->client_device_free = summarise(time_each(o.server_n, [&] {
    require(client.request32("get_driver_version", kDevice).is_float(),
            "the driver version is no float");
  }));
  print_latency_row("Client64::request32(\"get_driver_version\", {1})", r->client_device_free,
                    where);
}

// Cold starts, the kinds taken in turn so that all see the same machine state. Each sample
// starts a fresh server and stops it again.
void run_cold_starts(const Options& o, const std::string& where, Results* r) {
  std::vector<double> accepts_ms, metadata_ms, netstat_ms, client_ms;
  const auto ms_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < o.cold_n; ++i) {
    {
      ServerProcess server;
      const auto start = std::chrono::steady_clock::now();
      const RemovedAtEnd exchange{new_exchange_path()};
      server.announce(exchange.path);
      require(server.request(kMetadata, {}).is_dict(), "the metadata is no dict");
      accepts_ms.push_back(server.start_seconds() * 1000);
      metadata_ms.push_back(server.start_seconds() * 1000 + ms_since(start));
    }
    netstat_ms.push_back(ServerProcess(ReadyBy::Netstat).start_seconds() * 1000);
    const auto start = std::chrono::steady_clock::now();
    Client64 client(daq_server_module());
    client_ms.push_back(ms_since(start));
  }
  std::printf("\n%-52s %5s %9s %9s %9s %9s  %s\n", "cold start", "N", "mean ms", "p50 ms",
              "min ms", "max ms", "where");
  const auto print = [&](const std::string& name, const std::vector<double>& ms, Summary* s) {
    *s = summarise(ms);
    std::printf("%-52s %5zu %9.1f %9.1f %9.1f %9.1f  %s\n", name.c_str(), s->n, s->mean, s->p50,
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
                where.c_str());
  };
  Summary metadata;
  print("server32-linux alone: spawn until port accepts", accepts_ms, &r->server_alone_ms);
  print("  ... + announcement and metadata answer", metadata_ms, &metadata);
  print("server32-linux alone: ready by netstat, as Client64", netstat_ms, &r->server_netstat_ms);
  print("Client64 constructor until metadata is back", client_ms, &r->client_start_ms);
  std::fflush(stdout);
}

void print_aims(const Results& r, const std::string& runner) {
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("\naims, by p50:\n");
  std::printf("  Client64 round trip at or below floor b: %.1f us vs %.1f us: %s (floor a %.1f us)\n",
              r.client_device_free.p50, r.floor_b.p50,
              verdict(r.client_device_free.p50 <= r.floor_b.p50), r.floor_a.p50);
  std::printf("  cold start under %.0f ms: Client64 %.1f ms (server alone %.1f ms, by netstat "
              "%.1f ms): %s",
              kColdStartAimMs, r.client_start_ms.p50, r.server_alone_ms.p50,
              r.server_netstat_ms.p50, verdict(r.client_start_ms.p50 < kColdStartAimMs));
  if (runner != "natively") std::printf(" -- server32-linux runs %s here", runner.c_str());
  std::printf("\n");
}

int run(const Options& o) {
  if (o.pin >= 0) pin_to_cpu(o.pin);  // before anything is spawned: children inherit it

  TempDir state;
  ::setenv("KOLVANE_SIM_STATE", state.path().c_str(), 1);  // the simulated device's files go here
  const std::string exchange_dir = exchange_directory();
  const std::string placement = o.pin >= 0 ? "pinned" : "unpinned";
  const std::string where =
      file_system_of(exchange_dir) + ", CPUs " + allowed_cpus() + " (" + placement + ")";
  const std::string exe = server32_executable(true);
  const std::string runner = how_executed(exe);

  std::printf("Tessel round trips from C++\n");
  std::printf("  exchange directory:  %s, %s (statfs f_type %s)\n", exchange_dir.c_str(),
              file_system_of(exchange_dir).c_str(), statfs_type(exchange_dir).c_str());
  std::printf("  CPUs allowed:        %s (%s; the server and every child inherit it)\n",
              allowed_cpus().c_str(), placement.c_str());
  std::printf("  server32-linux:      %s, run %s\n", exe.c_str(), runner.c_str());
  std::printf("  load average:        %s at the start\n", load_average().c_str());
  std::printf("  device-free request: GET \"get_driver_version\" for device 1, made once with "
              "\"instantiate_daq_object\" (no device opened): reads the exchange file, writes a "
              "float\n\n");

  Results r;
  print_latency_head();
  run_floors(o, where, &r);
  run_server_rows(o, where);
  run_client_rows(o, where, &r);
  run_cold_starts(o, where, &r);
  print_aims(r, runner);
  return 0;
}

}  // namespace
}  // namespace tessel::bench

int main(int argc, char** argv) {
  try {
    return tessel::bench::run(tessel::bench::parse(argc, argv));
  } catch (const tessel::Error& e) {
    std::fprintf(stderr, "tessel-bench-roundtrip: %s: %s\n", e.kind().c_str(), e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessel-bench-roundtrip: %s\n", e.what());
  }
  return 1;
}
