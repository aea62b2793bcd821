// The library loader: finds a shared library by path or name and loads it as one of the library
// kinds "cdll", "windll", "oledll" (native, through dlopen), "com", "net"/"clr" (refused until
// their support exists) or "java" (always refused).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/value.h"

#if defined(__i386__)
#define TESSEL_STDCALL __attribute__((stdcall))
#else
#define TESSEL_STDCALL
#endif

namespace tessel {

enum class CallingConvention { C, Stdcall, StdcallHresult };

// A native library opened with dlopen; it stays loaded for the life of the process.
class NativeLibrary {
 public:
  // Opens path with dlopen(mode) (a path without "/" goes through the dynamic linker's search).
  // Throws Error("OSError", <dlerror text>) when the dynamic linker refuses it, and
  // Error("ValueError", ...) for a path holding a NUL character.
  NativeLibrary(std::string path, CallingConvention convention, int mode = RTLD_NOW);

  const std::string& path() const { return path_; }
  CallingConvention convention() const { return convention_; }
  void* handle() const { return handle_; }
  // "CDLL", "WinDLL" or "OleDLL", after the convention.
  const char* type_name() const;

  // The address of the exported function name. Throws Error("AttributeError", ...) when the
  // library does not export it.
  void* symbol(const char* name) const;

  // Calls the exported function name with the library's convention; R may be void. With
  // StdcallHresult an integral result whose low 32 bits are negative throws
  // Error("OSError", "[Error <code>] <name> failed"). Throws as symbol() for a missing name.
  // The caller must match the function's real prototype: the arguments are passed as given.
  template <class R, class... A>
  R call(const char* name, A... args) const {
    void* fn = symbol(name);
    if constexpr (std::is_void_v<R>) {
      if (convention_ == CallingConvention::C)
        reinterpret_cast<R (*)(A...)>(fn)(args...);
      else
        reinterpret_cast<R(TESSEL_STDCALL*)(A...)>(fn)(args...);
    } else {
      R result = convention_ == CallingConvention::C
                     ? reinterpret_cast<R (*)(A...)>(fn)(args...)
                     : reinterpret_cast<R(TESSEL_STDCALL*)(A...)>(fn)(args...);
      if constexpr (std::is_integral_v<R>) {
        if (convention_ == CallingConvention::StdcallHresult && static_cast<int32_t>(result) < 0)
          throw_hresult(name, static_cast<int32_t>(result));
      }
      return result;
    }
  }

 private:
  [[noreturn]] void throw_hresult(const char* name, int32_t code) const;
  std::string path_;
  CallingConvention convention_;
  void* handle_ = nullptr;
};

// What the loader reads from its surroundings: the module search path (searched before PATH)
// and where its records go: log(logger, level, message) with the logger "load_library" or
// "utils" and levels as Python's logging (10 debug, 30 warning, 40 error); an empty log drops
// the records.
struct LoaderContext {
  std::vector<std::string> module_search_path;
  std::function<void(const char* logger, int level, const std::string& message)> log;
};

class LoadLibrary {
 public:
  // Resolves and loads a library. path: the text given (a path object already turned into text
  // with forward slashes), or absent. libtype: the kind, or absent to choose it from the path
  // (infer_kind). The file is the first of: the absolute form of the path (extended with ".so"
  // when it has no extension) if it is a regular file; the dynamic linker's own search for a
  // bare name (no "/"); each directory of context.module_search_path, then of PATH, joined with
  // the extended path, kept exactly as joined. Kind "com" skips the search.
  // options: native kinds accept "mode" (an int of dlopen flags, default RTLD_NOW; RTLD_NOW is
  // added when it names neither RTLD_LAZY nor RTLD_NOW); other kinds do not read them.
  // Throws Error: "ValueError" for an empty/absent path; "OSError" when nothing is found, for
  // "java", and for "com"/"net"/"clr" (no support on this platform); "TypeError" for an unknown
  // kind or option, or a non-int mode; "OverflowError" for a mode beyond int; a dlopen refusal
  // as NativeLibrary throws it. A missing file is reported before the kind's own refusal. A
  // library that the linker's search opened only to learn its path is closed again.
  // On success writes the debug record "Loaded <path>" to the logger "load_library".
  LoadLibrary(const std::optional<std::string>& path, const std::optional<std::string>& libtype,
              const Value::Entries& options, const LoaderContext& context);

  // The resolved path of the loaded file.
  const std::string& path() const { return path_; }
  // The loaded native library; never null after construction.
  const NativeLibrary& lib() const { return *lib_; }
  // "<LoadLibrary libtype=CDLL path=/abs/libx.so>".
  std::string repr() const;

 private:
  std::string path_;
  std::shared_ptr<NativeLibrary> lib_;
};

// The pure parts of resolution, exposed for tests.
namespace loader_detail {
// The extension of the last path component ("" when none), as the loader defines it.
std::string extension(const std::string& path);
// The kind chosen for path when libtype is absent: "com", "java" or "cdll".
std::string infer_kind(const std::string& path);
}  // namespace loader_detail

}  // namespace tessel
