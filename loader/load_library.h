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
  // Opens path with dlopen(mode). Throws Error("OSError", <dlerror text>) when the dynamic linker
  // refuses it.
  NativeLibrary(std::string path, CallingConvention convention, int mode = RTLD_NOW);

  const std::string& path() const { return path_; }
  CallingConvention convention() const { return convention_; }
  void* handle() const { return handle_; }
  // "CDLL", "WinDLL" or "OleDLL", after the convention.
  const char* type_name() const;

  // The address of the exported function name. Throws Error("AttributeError", ...) when the
  // library does not export it.
  void* symbol(const char* name) const;

  // Calls the exported function name with the library's convention. With StdcallHresult a
  // negative int32 result throws Error("OSError", "[Error <code>] ...") carrying the code.
  template <class R, class... A>
  R call(const char* name, A... args) const {
    void* fn = symbol(name);
    R result;
    if (convention_ == CallingConvention::C) {
      result = reinterpret_cast<R (*)(A...)>(fn)(args...);
    } else {
      result = reinterpret_cast<R(TESSEL_STDCALL*)(A...)>(fn)(args...);
    }
    if constexpr (std::is_integral_v<R>) {
      if (convention_ == CallingConvention::StdcallHresult && static_cast<int32_t>(result) < 0)
        throw_hresult(name, static_cast<int32_t>(result));
    }
    return result;
  }

 private:
  [[noreturn]] void throw_hresult(const char* name, int32_t code) const;
  std::string path_;
  CallingConvention convention_;
  void* handle_ = nullptr;
};

// What the loader reads from its surroundings: the module search path (step 3 of resolution)
// and where its records go (logger "load_library"; levels as Python's logging: 10 debug,
// 30 warning, 40 error).
struct LoaderContext {
  std::vector<std::string> module_search_path;
  std::function<void(const char* logger, int level, const std::string& message)> log;
};

class LoadLibrary {
 public:
  // path: the text given (a path object already turned into text with forward slashes), or
  // absent. libtype: the kind, or absent to choose it from the path. options: named options for
  // the platform loader (native kinds accept "mode", an int). Throws Error with kind
  // "ValueError", "OSError" or "TypeError" and the loader's messages; a dlopen refusal as
  // NativeLibrary throws it. Nothing is left loaded-but-unreported.
  LoadLibrary(const std::optional<std::string>& path, const std::optional<std::string>& libtype,
              const Value::Entries& options, const LoaderContext& context);

  // The resolved path of the loaded file.
  const std::string& path() const { return path_; }
  // The loaded native library; never null after construction.
  const NativeLibrary& lib() const { return *lib_; }
  std::shared_ptr<NativeLibrary> shared_lib() const { return lib_; }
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
