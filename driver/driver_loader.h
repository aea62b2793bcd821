// Test support: loads a fresh instance of the built kolvane.so with a chosen environment.
// Each Kolvane loads its own copy of the file, so every instance has its own state and reads
// the environment anew, as a new process would.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "driver/kolvane.h"

namespace kolvane_test {

// Variables set (a value) or unset (nullopt) while the library loads. KOLVANE_SIM_DEVICES,
// KOLVANE_SIM_STATE, KOLVANE_SIM_TRACE and KOLVANE_SIM_FAIL are unset unless listed.
using Env = std::map<std::string, std::optional<std::string>>;

// A directory made for one test, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Kolvane {
 public:
  // Loads the library with `env` applied for the load; restores the environment afterwards.
  // Aborts the test program when the library cannot be loaded.
  explicit Kolvane(const Env& env);
  Kolvane(std::initializer_list<Env::value_type> env) : Kolvane(Env(env)) {}
  ~Kolvane();
  Kolvane(const Kolvane&) = delete;
  Kolvane& operator=(const Kolvane&) = delete;

  // What the library wrote on standard error while it loaded.
  const std::string& load_messages() const { return load_messages_; }

  decltype(&::OpenDAQDevice) OpenDAQDevice;
  decltype(&::CloseDAQDevice) CloseDAQDevice;
  decltype(&::ResetDAQDevice) ResetDAQDevice;
  decltype(&::GoOne) GoOne;
  decltype(&::ListAll) ListAll;
  decltype(&::GetDriverVersion) GetDriverVersion;
  decltype(&::eGet) eGet;
  decltype(&::ePut) ePut;
  decltype(&::eAIN) eAIN;
  decltype(&::eDAC) eDAC;
  decltype(&::eDI) eDI;
  decltype(&::eDO) eDO;
  decltype(&::eConfigWaveBuf) eConfigWaveBuf;
  decltype(&::eConfigWave) eConfigWave;
  decltype(&::eConfigPWM) eConfigPWM;
  decltype(&::eStartPWM) eStartPWM;
  decltype(&::AddRequest) AddRequest;
  decltype(&::GetFirstResult) GetFirstResult;
  decltype(&::GetNextResult) GetNextResult;

  // Conveniences for tests. Each fails the test (and returns 0) when the driver refuses.
  int32_t open(const char* address);  // by serial text; null: the first device
  double get_config(int32_t handle, int32_t channel);
  double analog_in(int32_t handle, int32_t channel);  // single-ended

 private:
  void* library_ = nullptr;
  std::string load_messages_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace kolvane_test
