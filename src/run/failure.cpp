#include "run/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wktally {

namespace {

// The module name the fatal report gives.
constexpr const char* ModuleName = "WKTALLY1";

// The program's name at the head of the line for standard error.
constexpr const char* ProgramName = "wktally";

// System errors and the message the sysop reads for each; anything else is "Unprintable error".
struct ErrnoMessage {
  int err;
  const char* message;
};
constexpr ErrnoMessage ErrnoMessages[] = {
    {ENOENT, PathNotFound},     {ENOTDIR, PathNotFound},    {ELOOP, PathNotFound},
    {EACCES, AccessError},      {EPERM, AccessError},       {EISDIR, AccessError},
    {EBADF, AccessError},       {EROFS, PermissionDenied},  {ETXTBSY, PermissionDenied},
    {EAGAIN, PermissionDenied}, {ENOLCK, PermissionDenied}, {ENAMETOOLONG, BadFileName},
    {EINVAL, BadFileName},      {EILSEQ, BadFileName},      {EMFILE, TooManyFiles},
    {ENFILE, TooManyFiles},     {ENOSPC, DiskFull},         {EFBIG, DiskFull},
    {EDQUOT, DiskFull},         {ENOMEDIUM, DiskNotReady},  {ENXIO, DiskNotReady},
    {ENODEV, DiskNotReady},     {EMEDIUMTYPE, MediaError},  {EIO, DeviceError},
};

// Returns the step as the report prints it: "SSSS:OOOO".
std::string addressOf(Step step) {
  const auto code = static_cast<std::uint32_t>(step);
  char address[16];
  std::snprintf(address, sizeof address, "%04X:%04X", unsigned(code >> 16),
                unsigned(code & 0xFFFF));
  return address;
}

}  // namespace

const char* errnoMessage(int err) {
  for (const ErrnoMessage& entry : ErrnoMessages) {
    if (entry.err == err) return entry.message;
  }
  return Unprintable;
}

void failErrno(int err, Step step, const std::string& path) {
  throw Failure{errnoMessage(err), step, path, std::strerror(err)};
}

void fail(const char* message, Step step, const std::string& path, const char* reason) {
  throw Failure{message, step, path, reason != nullptr ? reason : message};
}

std::string reportLine(const Failure& failure) {
  return std::string(failure.message) + " in " + "module " + ModuleName + " at address " +
         addressOf(failure.step);
}

std::string errorLine(const Failure& failure) {
  std::string line = ProgramName;
  line += ": ";
  if (!failure.path.empty()) line += failure.path + ": ";
  return line + failure.reason + " (" + addressOf(failure.step) + ")\n";
}

}  // namespace wktally
