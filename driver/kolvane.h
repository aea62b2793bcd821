// The entry points of the kolvane driver library, as the DAQ layer calls them. On i386 they use
// the stdcall convention (an int32 or pointer takes one 32-bit stack slot, a double two). Every
// entry point returns an int32 error code, 0 meaning success, except GetDriverVersion.
// Pointer-sized "extra" arguments carry a buffer address for the calibration-memory and
// stream-data transfers (an int32 on i386, where this header matches the maker's).
#pragma once

#include <stdint.h>

#if defined(__i386__)
#define KOLVANE_CALL __attribute__((stdcall))
#else
#define KOLVANE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

int32_t KOLVANE_CALL OpenDAQDevice(int32_t device_type, int32_t connection_type,
                                   const char* address, int32_t first_found, int32_t* handle);
int32_t KOLVANE_CALL CloseDAQDevice(int32_t handle);
int32_t KOLVANE_CALL ResetDAQDevice(int32_t handle);
int32_t KOLVANE_CALL GoOne(int32_t handle);
int32_t KOLVANE_CALL ListAll(int32_t device_type, int32_t connection_type, int32_t* count,
                             uint32_t* serials, int32_t* ids, double* addresses);
double KOLVANE_CALL GetDriverVersion(void);
int32_t KOLVANE_CALL eGet(int32_t handle, int32_t io_type, int32_t channel, double* value,
                          intptr_t extra);
int32_t KOLVANE_CALL ePut(int32_t handle, int32_t io_type, int32_t channel, double value,
                          intptr_t extra);
int32_t KOLVANE_CALL eAIN(int32_t handle, int32_t positive_channel, int32_t negative_channel,
                          double* volts, int32_t range, int32_t resolution, int32_t settling,
                          int32_t binary, int32_t reserved1, int32_t reserved2);
int32_t KOLVANE_CALL eDAC(int32_t handle, int32_t channel, double volts, int32_t binary,
                          int32_t reserved1, int32_t reserved2);
int32_t KOLVANE_CALL eDI(int32_t handle, int32_t channel, int32_t* state);
int32_t KOLVANE_CALL eDO(int32_t handle, int32_t channel, int32_t state);
int32_t KOLVANE_CALL eConfigWaveBuf(int32_t handle, int32_t channel, const uint16_t* samples,
                                    int32_t length);
int32_t KOLVANE_CALL eConfigWave(int32_t handle, int32_t enable, int32_t channel, int32_t length,
                                 int32_t point_period, int32_t cycles);
int32_t KOLVANE_CALL eConfigPWM(int32_t handle, int32_t timer, int32_t frequency,
                                int32_t duty_cycle, int32_t cycle_count);
int32_t KOLVANE_CALL eStartPWM(int32_t handle, int32_t timer, int32_t run);
int32_t KOLVANE_CALL AddRequest(int32_t handle, int32_t io_type, int32_t channel, double value,
                                int32_t extra, double extra2);
int32_t KOLVANE_CALL GetFirstResult(int32_t handle, int32_t* io_type, int32_t* channel,
                                    double* value, int32_t* extra, double* extra2);
int32_t KOLVANE_CALL GetNextResult(int32_t handle, int32_t* io_type, int32_t* channel,
                                   double* value, int32_t* extra, double* extra2);

#ifdef __cplusplus
}
#endif
