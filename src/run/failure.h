// The one way a run fails: a Failure names the message of the fatal report and the step that
// failed.
#pragma once

#include <cstdint>
#include <string>

namespace wktally {

// The step of the run that failed, printed in the fatal report as "SSSS:OOOO" (high and low 16
// bits).
enum class Step : std::uint32_t {
  OpenTally = 0x00010001,
  LockTally = 0x00010002,
  ReadTally = 0x00010003,
  WriteTally = 0x00010004,
  SyncTally = 0x00010005,
  CountCall = 0x00020001,
  CheckBulletin = 0x00030001,
  ScaleBar = 0x00030002,
  CreateBulletin = 0x00030003,
  WriteBulletin = 0x00030004,
  ReplaceBulletin = 0x00030005,
  SyncBulletin = 0x00030006,
  Unknown = 0x0000FFFF,
};

// Messages of the fatal report.
inline constexpr const char* BadFileName = "Bad file name";
inline constexpr const char* PathNotFound = "Path not found";
inline constexpr const char* PermissionDenied = "Permission denied";
inline constexpr const char* AccessError = "Path/File access error";
inline constexpr const char* TooManyFiles = "Too many files";
inline constexpr const char* DiskFull = "Disk full";
inline constexpr const char* DiskNotReady = "Disk not ready";
inline constexpr const char* MediaError = "Disk-media error";
inline constexpr const char* DeviceError = "Device I/O error";
inline constexpr const char* DivisionByZero = "Division by zero";
inline constexpr const char* Overflow = "Overflow";
inline constexpr const char* Unprintable = "Unprintable error";

// The reason standard error gives for EFBIG: the run meets it at its file-size limit (its files are
// far below any file system's largest), which the sysop raises with ulimit -f.
inline constexpr const char* FileSizeLimit = "file size limit exceeded (ulimit -f)";

// Thrown where a step fails; caught once, by the run's entry, and turned into the fatal report.
struct Failure {
  const char* message;  // the fatal report's message
  Step step;
  std::string path;    // the file or directory that failed, as the run knew it; "" for none
  std::string reason;  // why, in the system's words where the system refused
};

// Returns the fatal report's message for a system error number.
const char* errnoMessage(int err);

// Returns the reason standard error gives for the system error number `err`: the system's text for
// it, but FileSizeLimit for EFBIG.
const char* errnoReason(int err);

// Throws a Failure for the system error number `err` at `step` on `path`; the reason is
// errnoReason(err).
[[noreturn]] void failErrno(int err, Step step, const std::string& path);

// Throws a Failure with `message` at `step` on `path`, for `reason` (the message when null).
[[noreturn]] void fail(const char* message, Step step, const std::string& path = "",
                       const char* reason = nullptr);

// Returns `text` as printable text for one line: control bytes, DEL and bytes that are not valid
// UTF-8 as a backslash and three octal digits, a backslash doubled, the rest as it is.
std::string printable(const std::string& text);

// Returns the report line, e.g. "Disk full in module WKTALLY1 at address 0003:0004".
std::string reportLine(const Failure& failure);

// Returns the line for standard error, e.g. "wktally: text/WEEKLY.ANS: No space left on device
// (0003:0004)", or without the path when the failure has none. It is always one line of printable
// text, whatever the names hold: control bytes, DEL and bytes that are not valid UTF-8 are written
// as "\ooo" octal escapes and a backslash as "\\"; a path over 256 bytes is cut in the middle
// with "...".
std::string errorLine(const Failure& failure);

// Returns the line for standard error of a notice that does not end the run: "wktally: ", `text`
// as printable text as errorLine writes it, and a line end.
std::string noticeLine(const std::string& text);

}  // namespace wktally
