// pickle_echo PROTOCOL: reads pickles back to back from standard input until it ends and writes
// each value again with PROTOCOL to standard output. On a failure it writes nothing to standard
// output, prints "Kind: message" on standard error and exits with status 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "common/error.h"
#include "common/pickle.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pickle_echo PROTOCOL < pickles > pickles\n";
    return 2;
  }
  const int protocol = std::atoi(argv[1]);
  const std::string input{std::istreambuf_iterator<char>(std::cin),
                          std::istreambuf_iterator<char>()};
  std::string output;
  try {
    for (std::size_t pos = 0; pos < input.size();)
      tessel::pickle_dump(tessel::pickle_load(input, &pos), protocol, &output);
  } catch (const tessel::Error& e) {
    std::cerr << e.kind() << ": " << e.message() << "\n";
    return 1;
  }
  std::fwrite(output.data(), 1, output.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
