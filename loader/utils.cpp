/*
 * Answers both availability checks with false after passing a warning record to the context's log
 * callback, and builds the OSError values for loading a COM library or a .NET assembly without
 * that support.
 */
#include "loader/utils.h"

namespace tessel {

namespace {
// Level handed to the log callback; 30 is the numeric level of WARNING in Python's logging.
constexpr int kWarning = 30;

void warn(const LoaderContext& context, const std::string& message) {
  if (context.log) context.log("utils", kWarning, message);
}
}  // namespace

bool is_dotnet_bridge_installed(const LoaderContext& context) {
  warn(context, "The .NET bridge is not installed: a .NET library cannot be loaded.");
  return false;
}

bool is_com_support_installed(const LoaderContext& context) {
  warn(context, "COM client support is not installed: a COM library cannot be loaded.");
  return false;
}

Error com_support_missing() {
  return os_error(
      "Cannot load a COM library because COM client support is not installed.\n"
      "No command installs it here: COM is a Windows component and this platform has none.");
}

Error dotnet_bridge_missing() {
  return os_error(
      "Cannot load a .NET assembly because the .NET bridge is not installed.\n"
      "No command installs it here: this build of the server has no .NET bridge for Linux.");
}

}  // namespace tessel
