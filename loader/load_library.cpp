#include "loader/load_library.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/constants.h"
#include "common/text.h"
#include "loader/utils.h"

namespace tessel {

namespace {

constexpr int kDebug = 10;

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Whether path names an existing regular file (symbolic links followed). A text holding a NUL
// names no file: the system would silently read only the part before it.
bool is_file(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string current_directory() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// dir joined with path as POSIX path joining does: an absolute path replaces dir, and an empty
// dir leaves path relative to the current directory.
std::string join(const std::string& dir, const std::string& path) {
  if (path.starts_with('/') || dir.empty()) return path;
  return dir.ends_with('/') ? dir + path : dir + "/" + path;
}

// The absolute form of path: joined to the current directory when relative, then "." and ".."
// segments and repeated slashes resolved lexically (links are not followed). Empty when the
// current directory is unknown.
std::string absolute_form(const std::string& path) {
  std::string joined = path;
  if (!path.starts_with('/')) {
    std::string cwd = current_directory();
    if (cwd.empty()) return {};
    joined = join(cwd, path);
  }
  // POSIX keeps exactly two leading slashes; one or three and more collapse to one.
  std::string root = joined.starts_with("//") && !joined.starts_with("///") ? "//" : "/";
  std::vector<std::string> parts;
  for (std::string& part : split(joined, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string result = root;
  for (size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
  return result;
}

// The file the dynamic linker finds for a bare name (no "/"), through its own search. A library
// that is not loaded yet has to be opened to learn where it was found; it is closed again at
// once, so the real load later starts afresh with the caller's mode.
std::optional<std::string> linker_lookup(const std::string& name) {
  if (name.find('/') != std::string::npos || has_nul(name)) return std::nullopt;
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    ::dlerror();
    return std::nullopt;
  }
  std::optional<std::string> found;
  struct link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      is_file(map->l_name))
    found = map->l_name;
  ::dlclose(handle);
  return found;
}

// The resolved file for the given path, or nullopt when no step finds one.
std::optional<std::string> resolve(const std::string& given, const std::string& extended,
                                   const LoaderContext& context) {
  if (std::string absolute = absolute_form(extended); !absolute.empty() && is_file(absolute))
    return absolute;
  if (auto found = linker_lookup(given)) return found;
  std::vector<std::string> dirs = context.module_search_path;
  if (const char* env = std::getenv("PATH")) {
    for (std::string& dir : split(env, ':')) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) {
    if (std::string candidate = join(dir, extended); is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<CallingConvention> native_convention(const std::string& kind) {
  if (kind == "cdll") return CallingConvention::C;
  if (kind == "windll") return CallingConvention::Stdcall;
  if (kind == "oledll") return CallingConvention::StdcallHresult;
  return std::nullopt;
}

const char* type_name_of(CallingConvention convention) {
  switch (convention) {
    case CallingConvention::C: return "CDLL";
    case CallingConvention::Stdcall: return "WinDLL";
    case CallingConvention::StdcallHresult: return "OleDLL";
  }
  return "CDLL";
}

// The dlopen flags from the options of a native kind: "mode" is the only one accepted.
int native_mode(const Value::Entries& options, CallingConvention convention) {
  int mode = RTLD_NOW;
  for (const auto& [name, value] : options) {
    if (name != "mode") {
      throw type_error(format("{}() got an unexpected keyword argument {!r}",
                              {type_name_of(convention), name}));
    }
    if (!value.is_int() && !value.is_bool()) {
      throw type_error(
          format("{!r} object cannot be interpreted as an integer", {value.kind_name()}));
    }
    int64_t given = value.as_int();
    if (given < INT_MIN || given > INT_MAX)
      throw Error("OverflowError", "mode " + std::to_string(given) + " does not fit a C int");
    mode = static_cast<int>(given);
  }
  // dlopen refuses flags without a binding mode; a mode such as RTLD_GLOBAL alone means "and
  // bind now", as the default does.
  if ((mode & (RTLD_LAZY | RTLD_NOW)) == 0) mode |= RTLD_NOW;
  return mode;
}

}  // namespace

namespace loader_detail {

std::string extension(const std::string& path) {
  size_t start = path.find_last_of("/\\");
  std::string component = start == std::string::npos ? path : path.substr(start + 1);
  size_t dot = component.rfind('.');
  if (dot == std::string::npos) return {};
  // Leading dots do not start an extension: ".hidden" and "..x" have none.
  if (component.find_first_not_of('.') >= dot) return {};
  return component.substr(dot);
}

std::string infer_kind(const std::string& path) {
  if (path.starts_with('{') && path.ends_with('}')) return "com";
  if (path.ends_with(".jar") || path.ends_with(".class")) return "java";
  return "cdll";
}

}  // namespace loader_detail

NativeLibrary::NativeLibrary(std::string path, CallingConvention convention, int mode)
    : path_(std::move(path)), convention_(convention) {
  if (has_nul(path_)) throw value_error("embedded null character in path " + quoted_form(path_));
  handle_ = ::dlopen(path_.c_str(), mode);
  if (handle_ == nullptr) throw os_error(::dlerror());
}

const char* NativeLibrary::type_name() const { return type_name_of(convention_); }

void* NativeLibrary::symbol(const char* name) const {
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    ::dlerror();
    throw Error("AttributeError", path_ + ": undefined symbol: " + name);
  }
  return address;
}

void NativeLibrary::throw_hresult(const char* name, int32_t code) const {
  throw os_error("[Error " + std::to_string(code) + "] " + name + " failed");
}

LoadLibrary::LoadLibrary(const std::optional<std::string>& path,
                         const std::optional<std::string>& libtype,
                         const Value::Entries& options, const LoaderContext& context) {
  if (!path || path->empty())
    throw value_error("You must specify the path, got " + (path ? quoted_form(*path) : "None"));
  const std::string& given = *path;
  const std::string kind = libtype ? lower(*libtype) : loader_detail::infer_kind(given);

  if (kind == "com") {
    path_ = given;
    if (!is_com_support_installed(context)) throw com_support_missing();
  } else {
    std::string extended = given;
    if (kind != "java" && loader_detail::extension(given).empty())
      extended += kDefaultExtension;
    auto found = resolve(given, extended, context);
    if (!found) throw os_error("Cannot find the shared library " + quoted_form(given));
    path_ = std::move(*found);
  }

  if (auto convention = native_convention(kind)) {
    int mode = native_mode(options, *convention);
    // A path without "/" would send dlopen through the linker's search instead of to the file
    // that was resolved relative to the current directory.
    std::string file = path_.find('/') == std::string::npos ? "./" + path_ : path_;
    lib_ = std::make_shared<NativeLibrary>(file, *convention, mode);
  } else if (kind == "java") {
    throw os_error("Java files not supported. See load_library for more details.");
  } else if (kind == "net" || kind == "clr") {
    if (!is_dotnet_bridge_installed(context)) throw dotnet_bridge_missing();
  }
  if (!lib_) throw type_error("Cannot load libtype=" + kind);

  if (context.log) context.log("load_library", kDebug, "Loaded " + path_);
}

std::string LoadLibrary::repr() const {
  return std::string("<LoadLibrary libtype=") + lib_->type_name() + " path=" + path_ + ">";
}

}  // namespace tessel
