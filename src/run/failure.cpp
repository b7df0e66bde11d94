// The fatal report: a Failure's message and step turned into the report line on the console and
// standard error, in one place for every failure.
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

// Paths longer than this are shown cut in the middle: their first and last bytes around "...".
constexpr std::size_t LongestPath = 256;
constexpr const char* Cut = "...";

// Returns the length of the UTF-8 sequence at `text[at]` that stands for a printable character,
// or 0 when the byte there starts none: a control byte, DEL, a C1 control, or a byte that is not
// valid UTF-8 (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
std::size_t printableAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
  const std::size_t size = lead >= 0xC2 && lead <= 0xDF   ? 2
                           : lead >= 0xE0 && lead <= 0xEF ? 3
                           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                          : 0;
  if (size == 0 || at + size > text.size()) return 0;
  std::uint32_t code = lead & (0x7Fu >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3Fu);
  }
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code >= 0x80 && code <= 0x9F) return 0;
  return size;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t size = printableAt(text, at);
    if (size > 0) {
      if (text[at] == '\\') out += '\\';
      out.append(text, at, size);
      at += size;
      continue;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\%03o", unsigned(static_cast<unsigned char>(text[at])));
    out += escape;
    ++at;
  }
  return out;
}

namespace {

// Returns true when `text[at]` continues a UTF-8 sequence rather than starting a character.
bool continues(const std::string& text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Returns `path`, or when it is longer than LongestPath bytes its first and last bytes with Cut
// between, LongestPath bytes in all, cut where no UTF-8 character is split.
std::string shortened(const std::string& path) {
  if (path.size() <= LongestPath) return path;
  const std::size_t keep = LongestPath - std::strlen(Cut);
  std::size_t head = keep / 2;
  std::size_t tail = path.size() - (keep - head);
  for (int i = 0; i < 3 && continues(path, head); ++i) --head;
  for (int i = 0; i < 3 && continues(path, tail); ++i) ++tail;
  return path.substr(0, head) + Cut + path.substr(tail);
}

}  // namespace

const char* errnoMessage(int err) {
  for (const ErrnoMessage& entry : ErrnoMessages) {
    if (entry.err == err) return entry.message;
  }
  return Unprintable;
}

const char* errnoReason(int err) {
  return err == EFBIG ? FileSizeLimit : std::strerror(err);
}

void failErrno(int err, Step step, const std::string& path) {
  throw Failure{errnoMessage(err), step, path, errnoReason(err)};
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
  if (!failure.path.empty()) line += printable(shortened(failure.path)) + ": ";
  return line + printable(failure.reason) + " (" + addressOf(failure.step) + ")\n";
}

std::string noticeLine(const std::string& text) {
  return std::string(ProgramName) + ": " + printable(text) + "\n";
}

}  // namespace wktally
