// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug image's log: one line per event, written to an I/O port (the
// debug console of QEMU's firmware, or a 16550 UART). Every use goes through
// the macros below, which compile to nothing unless DRIVER_DEBUG_LOG is set,
// so the shipping image is built from exactly the code it had without them.
//
//   DEBUG_LOG("port %u: DET %u", Port, Det);
//   DEBUG_LOG_ONLY(UINT32 Started = DebugLogTimer();)
//
// Conversions: %u %d %x %X (width and a 0 flag allowed: %08X), %s (CHAR8
// string), %c, %p (address), %r (an EFI_STATUS by name), %%. An argument of
// the wrong kind or a missing one prints as "<?>".
#pragma once

#include "platform/efi.h"

#if DRIVER_DEBUG_LOG

#define DEBUG_LOG(...) DebugLog(__VA_ARGS__)
#define DEBUG_LOG_ONLY(...) __VA_ARGS__

// I/O port of the log: 0x402 for the debug console, 0x3F8 for COM1.
#ifndef DEBUG_LOG_IO_PORT
#define DEBUG_LOG_IO_PORT 0x402
#endif
// 0: each byte goes out to the port as it is. 1: the port is a 16550 UART.
#ifndef DEBUG_LOG_UART
#define DEBUG_LOG_UART 0
#endif

// Every line starts with this, so the driver's lines stand out among the
// firmware's.
constexpr const CHAR8* kDebugLogPrefix = "ahci_raid: ";
constexpr UINTN kDebugLogLineBytes = 256;  // the longest line, its line end included

// The port seam, like the PM timer's: the firmware image uses `out` and
// `in`, the host build supplies a simulated debug console and UART.
void WriteDebugPort(UINT16 Port, UINT8 Value);
UINT8 ReadDebugPort(UINT16 Port);

struct DEBUG_LOG_ARGUMENT {
  enum KIND : UINT8 { Unsigned, Signed, Text, Address } Kind;
  UINT64 Value;
  const CHAR8* String;
};

inline DEBUG_LOG_ARGUMENT DebugLogArgument(bool Value) { return {DEBUG_LOG_ARGUMENT::Unsigned, Value, nullptr}; }
inline DEBUG_LOG_ARGUMENT DebugLogArgument(unsigned char Value) { return {DEBUG_LOG_ARGUMENT::Unsigned, Value, nullptr}; }
inline DEBUG_LOG_ARGUMENT DebugLogArgument(unsigned short Value) { return {DEBUG_LOG_ARGUMENT::Unsigned, Value, nullptr}; }
inline DEBUG_LOG_ARGUMENT DebugLogArgument(unsigned int Value) { return {DEBUG_LOG_ARGUMENT::Unsigned, Value, nullptr}; }
inline DEBUG_LOG_ARGUMENT DebugLogArgument(unsigned long Value) { return {DEBUG_LOG_ARGUMENT::Unsigned, Value, nullptr}; }
inline DEBUG_LOG_ARGUMENT DebugLogArgument(unsigned long long Value) {
  return {DEBUG_LOG_ARGUMENT::Unsigned, Value, nullptr};
}
inline DEBUG_LOG_ARGUMENT DebugLogArgument(signed char Value) {
  return {DEBUG_LOG_ARGUMENT::Signed, static_cast<UINT64>(static_cast<INT64>(Value)), nullptr};
}
inline DEBUG_LOG_ARGUMENT DebugLogArgument(short Value) {
  return {DEBUG_LOG_ARGUMENT::Signed, static_cast<UINT64>(static_cast<INT64>(Value)), nullptr};
}
inline DEBUG_LOG_ARGUMENT DebugLogArgument(int Value) {
  return {DEBUG_LOG_ARGUMENT::Signed, static_cast<UINT64>(static_cast<INT64>(Value)), nullptr};
}
inline DEBUG_LOG_ARGUMENT DebugLogArgument(long Value) {
  return {DEBUG_LOG_ARGUMENT::Signed, static_cast<UINT64>(static_cast<INT64>(Value)), nullptr};
}
inline DEBUG_LOG_ARGUMENT DebugLogArgument(long long Value) {
  return {DEBUG_LOG_ARGUMENT::Signed, static_cast<UINT64>(static_cast<INT64>(Value)), nullptr};
}
inline DEBUG_LOG_ARGUMENT DebugLogArgument(char Value) {
  return {DEBUG_LOG_ARGUMENT::Unsigned, static_cast<UINT8>(Value), nullptr};
}
inline DEBUG_LOG_ARGUMENT DebugLogArgument(const CHAR8* Value) { return {DEBUG_LOG_ARGUMENT::Text, 0, Value}; }
inline DEBUG_LOG_ARGUMENT DebugLogArgument(const volatile void* Value) {
  return {DEBUG_LOG_ARGUMENT::Address, reinterpret_cast<UINT64>(Value), nullptr};
}

// Formats into Buffer (Size bytes, Size >= 1), always terminated; a line
// that does not fit is cut. Returns the length written.
UINTN DebugLogFormat(CHAR8* Buffer, UINTN Size, const CHAR8* Format, const DEBUG_LOG_ARGUMENT* Arguments,
                     UINTN Count);
// The prefix, the formatted text and a line end, out through the port.
void DebugLogLine(const CHAR8* Format, const DEBUG_LOG_ARGUMENT* Arguments, UINTN Count);

// The two ways out: bytes to a plain port, or characters to a 16550 UART at
// Base (CR before each LF, each byte once the transmitter holding register
// is empty). The log programs the UART for 115200 8N1 before its first line.
void DebugConsoleWrite(UINT16 Port, const CHAR8* Text, UINTN Length);
void Uart16550Init(UINT16 Base);
void Uart16550Write(UINT16 Base, const CHAR8* Text, UINTN Length);

const CHAR8* EfiStatusName(EFI_STATUS Status);

// The ACPI PM timer's count, and the microseconds since an earlier count
// (less than one 24-bit turn, about 4.7 s, ago).
UINT32 DebugLogTimer();
UINT64 DebugLogMicrosecondsSince(UINT32 Start);

template <typename... ARGS>
void DebugLog(const CHAR8* Format, ARGS... Arguments) {
  if constexpr (sizeof...(ARGS) == 0) {
    DebugLogLine(Format, nullptr, 0);
  } else {
    const DEBUG_LOG_ARGUMENT Packed[] = {DebugLogArgument(Arguments)...};
    DebugLogLine(Format, Packed, sizeof...(ARGS));
  }
}

#else

#define DEBUG_LOG(...) ((void)0)
#define DEBUG_LOG_ONLY(...)

#endif
