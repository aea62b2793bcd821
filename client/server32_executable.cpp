// server32_executable and the class-level operations of Server32 (client64.h).
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "client/child_process.h"
#include "client/client64.h"
#include "client/port_listing.h"
#include "client/shell_quote.h"
#include "common/constants.h"
#include "common/text.h"

namespace tessel {

// The directory defaults to "." when dladdr fails or reports no file name, so the path is then
// relative to the working directory.
std::string server32_executable(bool must_exist) {
  // The directory of this library: the file that holds this very function.
  Dl_info info{};
  std::string dir = ".";
  if (dladdr(reinterpret_cast<void*>(&server32_executable), &info) != 0 &&
      info.dli_fname != nullptr) {
    // realpath resolves symbolic links and returns a malloc'd buffer, freed just below; when it
    // fails, the unresolved name from dladdr is used instead.
    char* real = ::realpath(info.dli_fname, nullptr);
    const std::string self = real != nullptr ? real : info.dli_fname;
    std::free(real);
    const std::size_t slash = self.rfind('/');
    // A slash at index 0 means the library sits in the root directory, so dir becomes "" and the
    // path "/" + name; a name with no slash keeps ".".
    if (slash != std::string::npos) dir = slash == 0 ? "" : self.substr(0, slash);
  }
  const std::string path = dir + "/" + std::string(kServerFilename);
  struct stat st{};
  // With must_exist false the path is returned unchecked; otherwise it must name a regular file,
  // so a directory of that name also fails.
  if (must_exist && !(::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)))
    throw IoError("OSError", "Cannot find " + path);
  return path;
}

std::string Server32::version() {
  const CapturedRun run = run_captured({server32_executable(), "--version"}, false, false);
  // Bytes that are not valid UTF-8 are dropped before the surrounding whitespace is stripped.
  return strip(utf8_drop_invalid(run.out));
}

void Server32::interactive_console() {
  const std::string command =
      "gnome-terminal --command=" + shell_quote(shell_quote(server32_executable()) + " --interactive");
  ChildProcess shell({"/bin/sh", "-c", command}, false);
  // Blocks until /bin/sh exits.
  shell.wait();
}

}  // namespace tessel
