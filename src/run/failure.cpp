#include "run/failure.h"

#include <cerrno>
#include <cstdio>

namespace wktally {

namespace {

// The module name the fatal report gives.
constexpr const char* ModuleName = "WKTALLY1";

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

}  // namespace

const char* errnoMessage(int err) {
  for (const ErrnoMessage& entry : ErrnoMessages) {
    if (entry.err == err) return entry.message;
  }
  return Unprintable;
}

void failErrno(int err, Step step) {
  throw Failure{errnoMessage(err), step};
}

void fail(const char* message, Step step) {
  throw Failure{message, step};
}

std::string reportLine(const Failure& failure) {
  const auto code = static_cast<std::uint32_t>(failure.step);
  char address[16];
  std::snprintf(address, sizeof address, "%04X:%04X", unsigned(code >> 16),
                unsigned(code & 0xFFFF));
  return std::string(failure.message) + " in " + "module " + ModuleName + " at address " + address;
}

}  // namespace wktally
