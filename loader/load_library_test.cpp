// LoadLibrary: the pure parts of resolution, then resolution and loading in a temporary
// current directory holding copies of the sample test library.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "loader/load_library.h"
#include "loader/utils.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

// Turns a thrown Error into "kind: message" so a test can compare the whole refusal with
// EXPECT_EQ, and returns "no error" when f returns normally; other exception types are not caught
// and fail the test.
template <class F>
string failure_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.message();
  }
  return "no error";
}

// Only the text after the last "/" or "\" counts, so the dot in "dir.v2" is ignored; "name."
// yields "." and "libm.so.6" yields ".6", which the loader treats as having an extension and so
// appends nothing.
TEST(LoaderDetail, ExtensionIsTakenFromTheLastComponentOnly) {
  const std::vector<std::pair<string, string>> cases = {
      {"kolvane", ""},          {"lib.so", ".so"},       {"a/b.c/d.tar.gz", ".gz"},
      {"dir.v2/lib", ""},       {"dir.v2\\lib", ""},     {"C:\\x\\lib.dll", ".dll"},
      {".hidden", ""},          {"x/.hidden", ""},       {"..x", ""},
      {"name.", "."},           {"a..b", ".b"},          {"libm.so.6", ".6"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(loader_detail::extension(path), expected) << path;
}

// Braces must both open and close the path for "com"; the ".jar" and ".class" checks are
// case-sensitive, so "tool.JAR" falls back to "cdll".
TEST(LoaderDetail, KindIsInferredFromThePath) {
  const std::vector<std::pair<string, string>> cases = {
      {"{00020424-0000-0000-C000-000000000046}", "com"},
      {"{}", "com"},
      {"{abc", "cdll"},
      {"abc}", "cdll"},
      {"tool.jar", "java"},
      {"pkg/Main.class", "java"},
      {"tool.JAR", "cdll"},
      {"kolvane", "cdll"},
      {"lib.so", "cdll"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(loader_detail::infer_kind(path), expected) << path;
}

// The path is checked before the kind is chosen, so even an explicit "cdll" gets the ValueError;
// an empty string is quoted as '' while an absent path prints None.
TEST(LoadLibrary, EmptyOrAbsentPathIsAValueError) {
  LoaderContext context;
  EXPECT_EQ(failure_of([&] { LoadLibrary(nullopt, nullopt, {}, context); }),
            "ValueError: You must specify the path, got None");
  EXPECT_EQ(failure_of([&] { LoadLibrary(string(), string("cdll"), {}, context); }),
            "ValueError: You must specify the path, got ''");
}

// A fresh temporary directory as the current directory, PATH pointing nowhere useful, and a
// loader context that records every log record. Both are restored afterwards.
class InTempDir : public ::testing::Test {
 protected:
  using Record = std::tuple<string, int, string>;

  // mkdtemp fills in the XXXXXX in place; a failed ASSERT stops SetUp, so no test runs outside a
  // fresh directory.
  void SetUp() override {
    string pattern = (fs::temp_directory_path() / "loader-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    old_cwd_ = fs::current_path();
    fs::current_path(pattern);
    // Read back through current_path rather than taken from pattern, so the expected paths match
    // what the loader's getcwd-based absolute form produces.
    dir_ = fs::current_path().string();
    if (const char* path = ::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", "/nonexistent-loader-test", 1);
    // The lambda captures this, so records land in this fixture's records_ for as long as the
    // fixture lives.
    context_.log = [this](const char* logger, int level, const string& message) {
      records_.emplace_back(logger, level, message);
    };
  }

  // The old directory is restored before dir_ is removed, so the process never sits in a deleted
  // directory; PATH is unset again if it was absent before.
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    fs::remove_all(dir_);
  }

  // Copies the sample library to name (relative to the temporary directory).
  void place(const string& name, const char* from = TESSEL_SAMPLE_LIBRARY) {
    // Parent directories are created so names like "mods/sample.so" work; copy_file throws if the
    // target exists, which is why the case loop removes each file it places.
    fs::path target = fs::path(dir_) / name;
    fs::create_directories(target.parent_path());
    fs::copy_file(from, target);
  }

  LoadLibrary load(const string& path, optional<string> libtype = nullopt,
                   const Value::Entries& options = {}) {
    return LoadLibrary(path, libtype, options, context_);
  }

  string failure(const string& path, optional<string> libtype = nullopt,
                 const Value::Entries& options = {}) {
    return failure_of([&] { load(path, libtype, options); });
  }

  string dir_;
  LoaderContext context_;
  std::vector<Record> records_;

 private:
  fs::path old_cwd_;
  optional<string> old_path_;
};

// Every form reduces to the same absolute file: "sample" gets ".so" appended, and the "..", "."
// and doubled slashes are resolved lexically. records_ is cleared each time so exactly one debug
// record per load is expected.
TEST_F(InTempDir, FileUnderTheCurrentDirectoryResolvesToItsAbsolutePath) {
  place("sample.so");
  fs::create_directory("sub");
  const string expected = dir_ + "/sample.so";
  for (const string& given : {string("sample"), string("sample.so"), string("./sub/../sample"),
                              string("sub//..//./sample.so"), dir_ + "/sample"}) {
    records_.clear();
    LoadLibrary lib = load(given);
    EXPECT_EQ(lib.path(), expected) << given;
    EXPECT_STREQ(lib.lib().type_name(), "CDLL");
    EXPECT_EQ(lib.repr(), "<LoadLibrary libtype=CDLL path=" + expected + ">");
    EXPECT_EQ(records_, std::vector<Record>({{"load_library", 10, "Loaded " + expected}}));
  }
}

// "odd." has the extension "." and is found as is; in "dir.v2/lib" the dot belongs to the
// directory, so ".so" is appended. "folder" extends to the directory "folder.so", which is not a
// regular file.
TEST_F(InTempDir, DefaultExtensionFollowsTheExtensionRule) {
  place("odd.");
  place("plain.so");
  place("dir.v2/lib.so");
  fs::create_directory("folder.so");
  EXPECT_EQ(load("odd.").path(), dir_ + "/odd.");
  EXPECT_EQ(load("dir.v2/lib").path(), dir_ + "/dir.v2/lib.so");
  // "plain." has the extension ".": nothing is appended, and "plain." does not exist.
  EXPECT_EQ(failure("plain."), "OSError: Cannot find the shared library 'plain.'");
  // A directory is not a library.
  EXPECT_EQ(failure("folder"), "OSError: Cannot find the shared library 'folder'");
}

// Nothing named sample.so is in the current directory, so the search path is reached: "nowhere"
// misses, "mods" hits and the result stays relative as joined. For "other", PATH's "missing",
// empty entry (the current directory) and then "bin" are tried in turn.
TEST_F(InTempDir, SearchPathThenPathEntriesKeepTheFormTheyWereFoundUnder) {
  place("mods/sample.so");
  place("bin/sample.so");
  place("bin/other.so");
  context_.module_search_path = {"nowhere", "mods"};
  ::setenv("PATH", "missing::bin", 1);
  EXPECT_EQ(load("sample").path(), "mods/sample.so");
  EXPECT_EQ(load("other").path(), "bin/other.so");
  // A trailing slash on the directory is not doubled when joined.
  context_.module_search_path = {dir_ + "/mods/"};
  EXPECT_EQ(load("sample").path(), dir_ + "/mods/sample.so");
}

// A bare name with no "/" goes to the dynamic linker's search, and the link map supplies the
// absolute file it found.
TEST_F(InTempDir, BareNameIsFoundByTheDynamicLinkersSearch) {
  LoadLibrary lib = load("libanl.so.1");
  EXPECT_TRUE(lib.path().starts_with("/")) << lib.path();
  EXPECT_TRUE(lib.path().ends_with("/libanl.so.1")) << lib.path();
  EXPECT_TRUE(fs::is_regular_file(lib.path()));
}

TEST_F(InTempDir, LibraryOpenedOnlyToFindItIsNotLeftLoaded) {
  const char* name = "libBrokenLocale.so.1";
  // If the library is already loaded, the NOLOAD check afterwards would prove nothing, so the test
  // is skipped.
  if (void* already = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD)) {
    ::dlclose(already);
    GTEST_SKIP() << name << " is loaded already";
  }
  // Resolution runs before the kind is rejected, so the linker lookup opens the library and must
  // close it again; the kind in the message is lower-cased.
  EXPECT_EQ(failure(name, "FooDLL"), "TypeError: Cannot load libtype=foodll");
  EXPECT_EQ(::dlopen(name, RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

// A missing file is reported before the kind's own refusal; "com" is never searched for.
TEST_F(InTempDir, FailuresComeInResolutionThenKindOrder) {
  const string not_found = "OSError: Cannot find the shared library ";
  const string com = "OSError: " + com_support_missing().message();
  const string dotnet = "OSError: " + dotnet_bridge_missing().message();
  const string java = "OSError: Java files not supported. See load_library for more details.";
  struct Case {
    const char* file;  // created before loading, or nullptr
    string path;
    optional<string> libtype;
    string expected;
  };
  // Windows-style paths are plain relative names here and are not found; backslashes appear
  // doubled in the quoted form. "{abc}" with an explicit "cdll" is not taken as COM, so ".so" is
  // appended and the placed "{abc}.so" loads.
  const Case cases[] = {
      {nullptr, "C:/x/missing", nullopt, not_found + "'C:/x/missing'"},
      {nullptr, "C:\\x\\missing", nullopt, not_found + "'C:\\\\x\\\\missing'"},
      {nullptr, "tool.jar", nullopt, not_found + "'tool.jar'"},
      {"tool.jar", "tool.jar", nullopt, java},
      {"Tool.class", "Tool.class", "JAVA", java},
      {nullptr, "sample", "FooDLL", not_found + "'sample'"},
      {"sample.so", "sample", "FooDLL", "TypeError: Cannot load libtype=foodll"},
      {nullptr, "sample", "net", not_found + "'sample'"},
      {"sample.so", "sample", "NET", dotnet},
      {"sample.so", "sample", "clr", dotnet},
      {nullptr, "{00020424-0000-0000-C000-000000000046}", nullopt, com},
      {nullptr, "Some.ProgID", "COM", com},
      {nullptr, "{00020424-0000-0000-C000-000000000046}", "cdll",
       not_found + "'{00020424-0000-0000-C000-000000000046}'"},
      {"{abc}.so", "{abc}", "cdll", "no error"},
  };
  // Each placed file is removed after its case, so a following case with no file really finds
  // nothing.
  for (const Case& c : cases) {
    if (c.file) place(c.file);
    EXPECT_EQ(failure(c.path, c.libtype), c.expected) << c.path << " " << c.libtype.value_or("-");
    if (c.file) fs::remove(c.file);
  }
}

// Each unavailable kind logs one warning on "utils" at level 30 and throws before the "Loaded"
// debug record could be written.
TEST_F(InTempDir, UnavailableKindsWarnOnTheUtilsLogger) {
  place("sample.so");
  failure("{00020424-0000-0000-C000-000000000046}");
  failure("sample", "net");
  ASSERT_EQ(records_.size(), 2u);
  for (const auto& [logger, level, message] : records_) {
    EXPECT_EQ(logger, "utils");
    EXPECT_EQ(level, 30);
  }
  // Each refusal has two lines: what failed, then how to get the support.
  for (const string& message : {com_support_missing().message(), dotnet_bridge_missing().message()})
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

// lower() turns "WinDll" into "windll"; the printed type name comes from the convention, not from
// the text given.
TEST_F(InTempDir, KindIsTakenInLowerCase) {
  place("sample.so");
  const std::vector<std::pair<string, string>> cases = {
      {"CDLL", "CDLL"}, {"WinDll", "WinDLL"}, {"OLEDLL", "OleDLL"}, {"oledll", "OleDLL"}};
  for (const auto& [libtype, type_name] : cases) {
    LoadLibrary lib = load("sample", libtype);
    EXPECT_EQ(lib.repr(), "<LoadLibrary libtype=" + type_name + " path=" + dir_ + "/sample.so>");
  }
}

// Options are checked in order, so a valid "mode" followed by "handle" still fails, naming WinDLL
// from the convention. 1 << 40 exceeds INT_MAX. RTLD_LAZY | RTLD_GLOBAL already names a binding
// mode, so it is kept as given.
TEST_F(InTempDir, OptionsOtherThanAnIntModeAreRefused) {
  place("sample.so");
  const std::vector<std::tuple<string, Value::Entries, string>> cases = {
      {"cdll", {{"mode", Value("2")}}, "TypeError: 'str' object cannot be interpreted as an integer"},
      {"cdll", {{"flags", Value(1)}}, "TypeError: CDLL() got an unexpected keyword argument 'flags'"},
      {"windll", {{"mode", Value(RTLD_NOW)}, {"handle", Value()}},
       "TypeError: WinDLL() got an unexpected keyword argument 'handle'"},
      {"cdll", {{"mode", Value(int64_t{1} << 40)}},
       "OverflowError: mode 1099511627776 does not fit a C int"},
      {"cdll", {{"mode", Value(RTLD_LAZY | RTLD_GLOBAL)}}, "no error"},
  };
  for (const auto& [libtype, options, expected] : cases)
    EXPECT_EQ(failure("sample", libtype, options), expected) << expected;
}

// The unresolved test library calls a function nobody defines: binding now refuses it, lazy
// binding loads it. Refusals come first: once loaded, a library stays loaded.
TEST_F(InTempDir, ModeReachesTheDynamicLinker) {
  const string unresolved = TESSEL_UNRESOLVED_LIBRARY;
  // Both the default and RTLD_GLOBAL alone bind now (RTLD_NOW is added to the latter), so both
  // must refuse the undefined symbol.
  for (const Value::Entries& options :
       {Value::Entries{}, Value::Entries{{"mode", Value(RTLD_GLOBAL)}}}) {
    string refusal = failure(unresolved, "cdll", options);
    EXPECT_TRUE(refusal.starts_with("OSError: " + unresolved + ": undefined symbol: "))
        << refusal;
  }
  EXPECT_EQ(load(unresolved, "cdll", {{"mode", Value(RTLD_LAZY)}}).path(), unresolved);
}

TEST_F(InTempDir, LibraryOfTheOtherArchitectureIsRefusedWithTheLinkersMessage) {
  const string foreign = TESSEL_FOREIGN_LIBRARY;
  if (foreign.empty()) GTEST_SKIP() << "no compiler for the other architecture";
  place("foreign.so", foreign.c_str());
  // The message is dlerror's text passed through unchanged; the expected ELF class is the opposite
  // of this build's pointer size.
  EXPECT_EQ(failure("foreign"), "OSError: " + dir_ + "/foreign.so: wrong ELF class: ELFCLASS" +
                                    (sizeof(void*) == 4 ? "64" : "32"));
  // dlopen's refusal throws before any record is written.
  EXPECT_TRUE(records_.empty());
}

// The system reads a path only up to a NUL: "sample.so\0x" must not open sample.so.
TEST_F(InTempDir, PathWithANulFindsNothing) {
  place("sample.so");
  // The explicit length 11 keeps the NUL in the string; is_file rejects it, so resolution fails
  // before NativeLibrary's own NUL check, and the quoted form shows the NUL as \x00.
  EXPECT_EQ(failure(string("sample.so\0x", 11)),
            "OSError: Cannot find the shared library 'sample.so\\x00x'");
}

}  // namespace
}  // namespace tessel
