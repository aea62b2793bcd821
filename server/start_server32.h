// Start-up of the server executable: the command line (the interpreter's argparse, nine options),
// --version, the module search path and PATH extension, --interactive, the server module and its
// server class, the two start lines, the serving loop and the stop line.
#pragma once

namespace tessel::server {

// Runs start-up on the command line in sys.argv. Needs the interpreter and ovra.tessel
// installed (install_ovra_tessel). Returns the exit status when the process ends before serving
// (0 for --version, --help and the console's end of input, the exit() value of the console,
// 2 for a refused command line, -1 after a start-up failure message). Once serving has begun it
// does not return: it ends the process with status 0 after the stop line, leaving devices and
// their threads to end with the process.
int start_server32();

}  // namespace tessel::server
