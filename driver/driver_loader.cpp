/*
 * Loads a private instance of the built driver library for a test, with a chosen set of simulation
 * variables, and binds every exported entry point to a function pointer. The Kolvane constructor
 * first sets or unsets the variables, then copies the library into a temporary directory so the
 * dynamic linker treats it as a new library, and loads it with standard error redirected into a
 * temporary file. It then restores standard error and the environment before resolving any symbol.
 * TempDir owns the directory and removes it when destroyed. The open, get_config and analog_in
 * conveniences report a driver refusal through gtest expectations.
 */
#include "driver/driver_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/constants.h"

namespace kolvane_test {
namespace {

// Every variable the driver reads at load. Each one is forced unset unless the caller's Env names
// it, so nothing from the test process's own environment reaches the library.
const char* const kSimVariables[] = {"KOLVANE_SIM_DEVICES", "KOLVANE_SIM_STATE",
                                     "KOLVANE_SIM_TRACE", "KOLVANE_SIM_FAIL"};

// nullopt means unset. The overwrite flag 1 replaces any value already present.
void set_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
}

std::optional<std::string> get_variable(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// Used where loading cannot go on. abort ends the whole test program, not only the current test.
[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "driver tests: %s\n", what.c_str());
  abort();
}

}  // namespace

// mkdtemp replaces the six X characters in place and creates a directory with that unique name.
// TMPDIR is used when it is set and non-empty; otherwise /tmp is used.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/kolvane-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary directory");
  path_ = pattern;
}

// The error_code overload keeps the destructor from throwing, so a failed removal is silently
// ignored.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Kolvane::Kolvane(const Env& env) {
  // The applied environment: the simulation's variables unset unless given.
  Env applied;
  // The defaults come first and the caller's entries override them. For example,
  // {KOLVANE_SIM_FAIL: "eDO=1"} sets that one variable and leaves the other three unset.
  for (const char* name : kSimVariables) applied[name] = std::nullopt;
  for (const auto& [name, value] : env) applied[name] = value;
  Env saved;
  for (const auto& [name, value] : applied) {
    saved[name] = get_variable(name);
    set_variable(name, value);
  }

  // A copy of its own, so that the dynamic linker loads a new instance.
  const TempDir dir;
  const std::string copy = dir / "kolvane.so";
  std::filesystem::copy_file(KOLVANE_SO_PATH, copy);

  // Catch what the library writes on standard error while it loads.
  FILE* captured = tmpfile();
  if (captured == nullptr) die("cannot make a temporary file");
  // Pending stderr output is flushed before fd 2 is redirected, so earlier text does not end up in
  // the capture. The dup keeps the real descriptor so it can be restored.
  fflush(stderr);
  const int saved_stderr = dup(2);
  dup2(fileno(captured), 2);
  // Load-time constructors run inside dlopen. The driver reads its environment and prints its
  // warnings then, which is why both the variables and the redirection must be in place at this
  // point.
  library_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The dlerror message is read immediately, before any other call can replace it.
  const char* error = library_ == nullptr ? dlerror() : nullptr;
  // A second flush pushes anything the library buffered into the capture file before fd 2 points
  // back at the terminal.
  fflush(stderr);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  rewind(captured);
  for (int c; (c = fgetc(captured)) != EOF;) load_messages_ += static_cast<char>(c);
  fclose(captured);

  for (const auto& [name, value] : saved) set_variable(name, value);
  // This runs only after stderr and the environment have been restored, so the message reaches the
  // real stderr.
  if (library_ == nullptr) die(std::string("cannot load the driver: ") + error);

  // Looks up each name and casts the symbol to the exact pointer type of the member it fills. A
  // missing symbol aborts.
  const auto bind = [this](auto& entry, const char* name) {
    void* symbol = dlsym(library_, name);
    if (symbol == nullptr) die(std::string("the driver lacks ") + name);
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
  };
// The macro passes both the member and its own name, so the two can never disagree.
#define KOLVANE_BIND(name) bind(name, #name)
  KOLVANE_BIND(OpenDAQDevice);
  KOLVANE_BIND(CloseDAQDevice);
  KOLVANE_BIND(ResetDAQDevice);
  KOLVANE_BIND(GoOne);
  KOLVANE_BIND(ListAll);
  KOLVANE_BIND(GetDriverVersion);
  KOLVANE_BIND(eGet);
  KOLVANE_BIND(ePut);
  KOLVANE_BIND(eAIN);
  KOLVANE_BIND(eDAC);
  KOLVANE_BIND(eDI);
  KOLVANE_BIND(eDO);
  KOLVANE_BIND(eConfigWaveBuf);
  KOLVANE_BIND(eConfigWave);
  KOLVANE_BIND(eConfigPWM);
  KOLVANE_BIND(eStartPWM);
  KOLVANE_BIND(AddRequest);
  KOLVANE_BIND(GetFirstResult);
  KOLVANE_BIND(GetNextResult);
#undef KOLVANE_BIND
}

Kolvane::~Kolvane() { dlclose(library_); }

int32_t Kolvane::open(const char* address) {
  int32_t handle = 0;
  // With a null address it passes "1" together with first_found set, which asks for the first
  // attached device.
  const int32_t code = OpenDAQDevice(kolvane::DAQ_dtU1, kolvane::DAQ_ctUSB,
                                     address == nullptr ? "1" : address, address == nullptr,
                                     &handle);
  EXPECT_EQ(code, 0) << "opening " << (address == nullptr ? "the first device" : address);
  // On failure it returns 0, which the caller can tell apart from any handle the driver gives out.
  return code == 0 ? handle : 0;
}

double Kolvane::get_config(int32_t handle, int32_t channel) {
  double value = 0.0;
  EXPECT_EQ(eGet(handle, kolvane::DAQ_ioGET_CONFIG, channel, &value, 0), 0)
      << "reading configuration channel " << channel;
  return value;
}

double Kolvane::analog_in(int32_t handle, int32_t channel) {
  double volts = 0.0;
  // -1 is passed for range, resolution and settling, and 0 for binary and the reserved arguments;
  // the driver refuses a non-zero binary.
  EXPECT_EQ(eAIN(handle, channel, kolvane::kSingleEnded, &volts, -1, -1, -1, 0, 0, 0), 0)
      << "reading analog input " << channel;
  return volts;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // If the file cannot be opened, nothing is inserted and the result is empty.
  text << in.rdbuf();
  return text.str();
}

}  // namespace kolvane_test
