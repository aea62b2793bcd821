// Package constants and request constants, shared by the server and the client.
#pragma once

#include <string_view>

namespace tessel {

inline constexpr std::string_view kVersion = "0.6.0";
struct VersionInfo {
  int major, minor, micro;
  std::string_view releaselevel;
};
inline constexpr VersionInfo kVersionInfo{0, 6, 0, "final"};

// Platform flags and the names that follow from them; Windows is tested first, then Linux, then
// Mac, and the first that holds chooses the server file name and the library extension.
#if defined(_WIN32) || defined(__CYGWIN__)
inline constexpr bool kIsWindows = true, kIsLinux = false, kIsMac = false;
inline constexpr std::string_view kServerFilename = "server32-windows.exe";
inline constexpr std::string_view kDefaultExtension = ".dll";
#elif defined(__linux__)
inline constexpr bool kIsWindows = false, kIsLinux = true, kIsMac = false;
inline constexpr std::string_view kServerFilename = "server32-linux";
inline constexpr std::string_view kDefaultExtension = ".so";
#elif defined(__APPLE__)
inline constexpr bool kIsWindows = false, kIsLinux = false, kIsMac = true;
inline constexpr std::string_view kServerFilename = "server32-mac";
inline constexpr std::string_view kDefaultExtension = ".dylib";
#else
inline constexpr bool kIsWindows = false, kIsLinux = false, kIsMac = false;
inline constexpr std::string_view kServerFilename = "server32-unknown";
inline constexpr std::string_view kDefaultExtension = ".unknown";
#endif

// Request constants of the wire protocol.
inline constexpr std::string_view kMetadata = "-METADATA-";
inline constexpr std::string_view kShutdown = "-SHUTDOWN-";
inline constexpr int kOk = 200;
inline constexpr int kError = 500;

}  // namespace tessel
