/* A tiny library for the loader tests: one function per calling convention. On i386 the
   stdcall functions pop their own arguments, so calling them with the wrong convention
   unbalances the caller's stack. */
#include <stdint.h>

#if defined(__i386__)
#define SAMPLE_STDCALL __attribute__((stdcall))
#else
#define SAMPLE_STDCALL
#endif

#define SAMPLE_EXPORT __attribute__((visibility("default")))

SAMPLE_EXPORT int sample_sum(int a, int b, int c) { return a + b + c; }

SAMPLE_EXPORT int SAMPLE_STDCALL sample_weighted(int a, int b, int c) {
  return a + 10 * b + 100 * c;
}

/* HRESULT style: 0 on success, the given failure code when fail is non-zero. */
SAMPLE_EXPORT int32_t SAMPLE_STDCALL sample_check(int fail, int32_t code) {
  return fail ? code : 0;
}

/* The address of a local: the same for every call made from one stack depth, so a caller can
   see whether a call in between left its stack pointer where it was. */
SAMPLE_EXPORT uintptr_t sample_stack_mark(void) {
  volatile int marker = 0;
  return (uintptr_t)&marker;
}

static int counter;

SAMPLE_EXPORT void SAMPLE_STDCALL sample_bump(int by) { counter += by; }

SAMPLE_EXPORT int sample_counter(void) { return counter; }
