// NativeLibrary against the sample test library: each calling convention, HRESULT checking,
// missing symbols and libraries the dynamic linker refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "loader/load_library.h"

namespace tessel {
namespace {

const char* const kSample = TESSEL_SAMPLE_LIBRARY;

// Error's kind and message, or "no error" when f returns normally.
template <class F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind() + ": " + e.message();
  }
  return "no error";
}

// The stack mark of the sample library, taken through a plain C call. Two marks taken from the
// same frame differ only when a call in between left the stack pointer moved.
uintptr_t stack_mark(const NativeLibrary& lib) {
  return reinterpret_cast<uintptr_t (*)()>(lib.symbol("sample_stack_mark"))();
}

struct ConventionCase {
  CallingConvention convention;
  const char* function;
  int expected;  // for the arguments 1, 2, 3
};

class CallConvention : public ::testing::TestWithParam<ConventionCase> {};

// On i386 a stdcall function pops its arguments itself; calling it with the C convention (or a
// C function with stdcall) leaves the caller's stack pointer off by the size of the arguments.
TEST_P(CallConvention, ReturnsTheResultAndKeepsTheStackBalanced) {
  const ConventionCase& c = GetParam();
  NativeLibrary lib(kSample, c.convention);
  uintptr_t before = stack_mark(lib);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lib.call<int>(c.function, 1, 2, 3), c.expected);
  EXPECT_EQ(stack_mark(lib), before);
}

INSTANTIATE_TEST_SUITE_P(Loader, CallConvention,
                         ::testing::Values(ConventionCase{CallingConvention::C, "sample_sum", 6},
                                           ConventionCase{CallingConvention::Stdcall,
                                                          "sample_weighted", 321}));

TEST(NativeLibrary, HresultFailureCarriesTheCodeAndSuccessPassesThrough) {
  NativeLibrary lib(kSample, CallingConvention::StdcallHresult);
  uintptr_t before = stack_mark(lib);
  EXPECT_EQ(lib.call<int32_t>("sample_check", 0, int32_t{-5}), 0);
  EXPECT_EQ(failure_of([&] { lib.call<int32_t>("sample_check", 1, int32_t{-2147024809}); }),
            "OSError: [Error -2147024809] sample_check failed");
  // A positive result is a success code, not a failure.
  EXPECT_EQ(lib.call<int32_t>("sample_check", 1, int32_t{1}), 1);
  EXPECT_EQ(stack_mark(lib), before);
}

TEST(NativeLibrary, NegativeResultIsNoFailureWithoutHresultChecking) {
  NativeLibrary lib(kSample, CallingConvention::Stdcall);
  EXPECT_EQ(lib.call<int32_t>("sample_check", 1, int32_t{-7}), -7);
}

TEST(NativeLibrary, CallsAVoidFunction) {
  NativeLibrary lib(kSample, CallingConvention::StdcallHresult);
  int start = reinterpret_cast<int (*)()>(lib.symbol("sample_counter"))();
  lib.call<void>("sample_bump", 5);
  EXPECT_EQ(reinterpret_cast<int (*)()>(lib.symbol("sample_counter"))(), start + 5);
}

TEST(NativeLibrary, MissingSymbolIsAnAttributeError) {
  NativeLibrary lib(kSample, CallingConvention::C);
  EXPECT_EQ(failure_of([&] { lib.symbol("sample_absent"); }),
            std::string("AttributeError: ") + kSample + ": undefined symbol: sample_absent");
  EXPECT_EQ(failure_of([&] { lib.call<int>("sample_absent", 1); }),
            std::string("AttributeError: ") + kSample + ": undefined symbol: sample_absent");
}

TEST(NativeLibrary, TypeNameFollowsTheConvention) {
  EXPECT_STREQ(NativeLibrary(kSample, CallingConvention::C).type_name(), "CDLL");
  EXPECT_STREQ(NativeLibrary(kSample, CallingConvention::Stdcall).type_name(), "WinDLL");
  EXPECT_STREQ(NativeLibrary(kSample, CallingConvention::StdcallHresult).type_name(), "OleDLL");
}

TEST(NativeLibrary, RefusalsCarryTheDynamicLinkersMessage) {
  std::string missing = failure_of([] { NativeLibrary("/nonexistent/libx.so", CallingConvention::C); });
  EXPECT_EQ(missing,
            "OSError: /nonexistent/libx.so: cannot open shared object file: No such file or "
            "directory");
  // A NUL would cut the path short at the system call: refused before dlopen sees it.
  std::string with_nul = std::string(kSample) + '\0' + "x";
  EXPECT_EQ(failure_of([&] { NativeLibrary(with_nul, CallingConvention::C); }),
            std::string("ValueError: embedded null character in path '") + kSample + "\\x00x'");
}

TEST(NativeLibrary, LibraryOfTheOtherArchitectureIsRefused) {
  const std::string foreign = TESSEL_FOREIGN_LIBRARY;
  if (foreign.empty()) GTEST_SKIP() << "no compiler for the other architecture";
  EXPECT_EQ(failure_of([&] { NativeLibrary(foreign, CallingConvention::C); }),
            "OSError: " + foreign + ": wrong ELF class: ELFCLASS" +
                (sizeof(void*) == 4 ? "64" : "32"));
}

}  // namespace
}  // namespace tessel
