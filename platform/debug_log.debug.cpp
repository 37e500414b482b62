// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug image's log: a small formatter and the two ways out to an I/O
// port. Built into the debug builds only.
#include "platform/debug_log.h"

#include "platform/platform.h"

#ifndef PM_TIMER_PORT
#define PM_TIMER_PORT 0x1808
#endif

namespace {

// 16550 registers, relative to the base port.
constexpr UINT16 kUartData = 0;          // THR on write; DLL while LCR.DLAB is set
constexpr UINT16 kUartInterruptEnable = 1;  // DLM while LCR.DLAB is set
constexpr UINT16 kUartFifoControl = 2;
constexpr UINT16 kUartLineControl = 3;
constexpr UINT16 kUartModemControl = 4;
constexpr UINT16 kUartLineStatus = 5;
constexpr UINT8 kLcrDlab = 0x80;
constexpr UINT8 kLcr8N1 = 0x03;
constexpr UINT8 kFcrEnable = 0x01;        // FIFOs on, nothing cleared
constexpr UINT8 kMcrDtrRts = 0x03;
constexpr UINT8 kLsrThrEmpty = 0x20;
constexpr UINT16 kDivisor115200 = 1;      // 1.8432 MHz / 16 / 115200
// At 115200 baud a character leaves in about 87 us; a UART that is not
// there or never drains must not hold the driver up for long.
constexpr UINT32 kUartPolls = 100000;

// The UART is programmed before the first line goes out.
[[maybe_unused]] constinit bool UartReady = false;

constexpr UINT32 kPmTimerCountMask = 0xFFFFFF;

const CHAR8* const kStatusNames[] = {
    "EFI_SUCCESS",          "EFI_LOAD_ERROR",      "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",        "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",   "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",      "EFI_TIMEOUT",           "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",  "EFI_ABORTED",
};
constexpr UINTN kStatusNameCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);

// Appends to a fixed buffer, keeping room for the terminating NUL.
struct LINE {
  CHAR8* Buffer;
  UINTN Size;
  UINTN Length;

  void Put(CHAR8 Character) {
    if (Length + 1 < Size) Buffer[Length++] = Character;
  }
  void PutText(const CHAR8* Text) {
    while (*Text != '\0') Put(*Text++);
  }
};

void PutNumber(LINE& Line, UINT64 Value, UINT32 Base, bool Upper, UINT32 Width, CHAR8 Pad, bool Negative) {
  const CHAR8* Digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR8 Reversed[24];
  UINT32 Count = 0;
  do {
    Reversed[Count++] = Digits[Value % Base];
    Value /= Base;
  } while (Value != 0);
  UINT32 Used = Count + (Negative ? 1 : 0);
  if (Negative && Pad == '0') Line.Put('-');
  for (; Used < Width; ++Used) Line.Put(Pad);
  if (Negative && Pad != '0') Line.Put('-');
  while (Count > 0) Line.Put(Reversed[--Count]);
}

void PutStatus(LINE& Line, EFI_STATUS Status) {
  const CHAR8* Name = EfiStatusName(Status);
  if (Name != nullptr) {
    Line.PutText(Name);
    return;
  }
  Line.PutText("status 0x");
  PutNumber(Line, Status, 16, true, 0, ' ', false);
}

}  // namespace

const CHAR8* EfiStatusName(EFI_STATUS Status) {
  UINT64 Code = Status & ~kEfiErrorBit;
  if (Status == EFI_SUCCESS) return kStatusNames[0];
  if (!EFI_ERROR(Status) || Code == 0 || Code >= kStatusNameCount) return nullptr;
  return kStatusNames[Code];
}

UINTN DebugLogFormat(CHAR8* Buffer, UINTN Size, const CHAR8* Format, const DEBUG_LOG_ARGUMENT* Arguments,
                     UINTN Count) {
  if (Buffer == nullptr || Size == 0) return 0;
  LINE Line = {Buffer, Size, 0};
  UINTN Next = 0;
  for (const CHAR8* At = Format; At != nullptr && *At != '\0'; ++At) {
    if (*At != '%') {
      Line.Put(*At);
      continue;
    }
    ++At;
    if (*At == '%') {
      Line.Put('%');
      continue;
    }
    CHAR8 Pad = ' ';
    if (*At == '0') {
      Pad = '0';
      ++At;
    }
    UINT32 Width = 0;
    while (*At >= '0' && *At <= '9') Width = Width * 10 + static_cast<UINT32>(*At++ - '0');
    CHAR8 Conversion = *At;
    if (Conversion == '\0') break;

    const DEBUG_LOG_ARGUMENT* Argument = Next < Count ? &Arguments[Next] : nullptr;
    ++Next;
    bool Number = Argument != nullptr &&
                  (Argument->Kind == DEBUG_LOG_ARGUMENT::Unsigned || Argument->Kind == DEBUG_LOG_ARGUMENT::Signed);
    switch (Conversion) {
      case 'u':
      case 'x':
      case 'X':
        if (!Number) break;
        PutNumber(Line, Argument->Value, Conversion == 'u' ? 10 : 16, Conversion == 'X', Width, Pad, false);
        continue;
      case 'd':
        if (!Number) break;
        if (Argument->Kind == DEBUG_LOG_ARGUMENT::Signed && static_cast<INT64>(Argument->Value) < 0) {
          PutNumber(Line, 0 - Argument->Value, 10, false, Width, Pad, true);
        } else {
          PutNumber(Line, Argument->Value, 10, false, Width, Pad, false);
        }
        continue;
      case 'c':
        if (!Number) break;
        Line.Put(static_cast<CHAR8>(Argument->Value));
        continue;
      case 'r':
        if (!Number) break;
        PutStatus(Line, Argument->Value);
        continue;
      case 'p':
        if (Argument == nullptr || Argument->Kind != DEBUG_LOG_ARGUMENT::Address) break;
        Line.PutText("0x");
        PutNumber(Line, Argument->Value, 16, true, Width, Pad, false);
        continue;
      case 's':
        if (Argument == nullptr || Argument->Kind != DEBUG_LOG_ARGUMENT::Text) break;
        Line.PutText(Argument->String != nullptr ? Argument->String : "(null)");
        continue;
      default:
        break;
    }
    Line.PutText("<?>");
  }
  Buffer[Line.Length] = '\0';
  return Line.Length;
}

void DebugConsoleWrite(UINT16 Port, const CHAR8* Text, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) WriteDebugPort(Port, static_cast<UINT8>(Text[I]));
}

void Uart16550Init(UINT16 Base) {
  WriteDebugPort(static_cast<UINT16>(Base + kUartLineControl), kLcrDlab);
  WriteDebugPort(static_cast<UINT16>(Base + kUartData), static_cast<UINT8>(kDivisor115200));
  WriteDebugPort(static_cast<UINT16>(Base + kUartInterruptEnable), static_cast<UINT8>(kDivisor115200 >> 8));
  WriteDebugPort(static_cast<UINT16>(Base + kUartLineControl), kLcr8N1);
  WriteDebugPort(static_cast<UINT16>(Base + kUartInterruptEnable), 0);
  WriteDebugPort(static_cast<UINT16>(Base + kUartFifoControl), kFcrEnable);
  WriteDebugPort(static_cast<UINT16>(Base + kUartModemControl), kMcrDtrRts);
}

void Uart16550Write(UINT16 Base, const CHAR8* Text, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) {
    bool Newline = Text[I] == '\n';
    for (UINT32 Part = Newline ? 0 : 1; Part < 2; ++Part) {
      for (UINT32 Poll = 0; Poll < kUartPolls; ++Poll) {
        if ((ReadDebugPort(static_cast<UINT16>(Base + kUartLineStatus)) & kLsrThrEmpty) != 0) break;
      }
      WriteDebugPort(static_cast<UINT16>(Base + kUartData), Part == 0 ? '\r' : static_cast<UINT8>(Text[I]));
    }
  }
}

void DebugLogLine(const CHAR8* Format, const DEBUG_LOG_ARGUMENT* Arguments, UINTN Count) {
  CHAR8 Text[kDebugLogLineBytes + 1];
  UINTN Length = 0;
  for (const CHAR8* Prefix = kDebugLogPrefix; *Prefix != '\0'; ++Prefix) Text[Length++] = *Prefix;
  // Room for the line end.
  Length += DebugLogFormat(Text + Length, sizeof(Text) - Length - 1, Format, Arguments, Count);
  Text[Length++] = '\n';
#if DEBUG_LOG_UART
  if (!UartReady) {
    Uart16550Init(DEBUG_LOG_IO_PORT);
    UartReady = true;
  }
  Uart16550Write(DEBUG_LOG_IO_PORT, Text, Length);
#else
  DebugConsoleWrite(DEBUG_LOG_IO_PORT, Text, Length);
#endif
}

UINT32 DebugLogTimer() { return ReadPmTimerPort(PM_TIMER_PORT) & kPmTimerCountMask; }

UINT64 DebugLogMicrosecondsSince(UINT32 Start) {
  UINT32 Ticks = (DebugLogTimer() - Start) & kPmTimerCountMask;
  return static_cast<UINT64>(Ticks) * 1000000 / kPmTimerFrequency;
}
