#include "tally/tally.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/failure.h"
#include "tally/files.h"

namespace wktally {

namespace {

constexpr std::size_t DateOffset = 0;
constexpr std::size_t CountOffset = 10;
constexpr unsigned LockWaitSeconds = 10;

volatile sig_atomic_t lockWaitExpired = 0;

void onLockAlarm(int) {
  lockWaitExpired = 1;
}

// Returns true for the errors that refuse an access mode, after which a narrower mode is tried.
bool refusesAccess(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
}

// Returns a lock request on the whole file of `type` (F_WRLCK, F_RDLCK or F_UNLCK).
struct flock wholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// Takes the run's lock: exclusive where the file is writable, shared where it could only be opened
// for reading (so the record read is never one half written). Waits at most LockWaitSeconds.
void lockTally(const TallyFile& tally, bool writable) {
  struct flock lock = wholeFile(writable ? F_WRLCK : F_RDLCK);
  if (fcntl(tally.fd, F_OFD_SETLK, &lock) == 0) return;
  // A file system that cannot lock at all says EINVAL or ENOLCK: the file cannot be had as wanted.
  if (errno == EINVAL) fail(PermissionDenied, Step::LockTally);
  if (errno != EAGAIN && errno != EACCES) failErrno(errno, Step::LockTally);

  // Another node holds it: wait, with an alarm to bound the wait.
  struct sigaction alarmAction, previous;
  std::memset(&alarmAction, 0, sizeof alarmAction);
  alarmAction.sa_handler = onLockAlarm;  // no SA_RESTART, so the alarm ends the wait
  sigaction(SIGALRM, &alarmAction, &previous);
  lockWaitExpired = 0;
  alarm(LockWaitSeconds);
  int result;
  do {
    result = fcntl(tally.fd, F_OFD_SETLKW, &lock);
  } while (result != 0 && errno == EINTR && !lockWaitExpired);
  const int err = errno;
  alarm(0);
  sigaction(SIGALRM, &previous, nullptr);
  if (result == 0) return;
  if (lockWaitExpired) fail(PermissionDenied, Step::LockTally);
  failErrno(err, Step::LockTally);
}

void putLittleEndian(unsigned char* out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::int32_t getLittleEndian(const unsigned char* in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t(in[i]) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

}  // namespace

RecordBytes encodeRecord(const TallyRecord& record) {
  RecordBytes bytes{};
  std::memcpy(bytes.data() + DateOffset, record.startDate.data(), record.startDate.size());
  for (Weekday day = Sunday; day <= Saturday; ++day) {
    putLittleEndian(bytes.data() + CountOffset + 4 * (day - 1), record.callCount[day]);
  }
  return bytes;
}

TallyRecord decodeRecord(const RecordBytes& bytes) {
  TallyRecord record;
  std::memcpy(record.startDate.data(), bytes.data() + DateOffset, record.startDate.size());
  for (Weekday day = Sunday; day <= Saturday; ++day) {
    record.callCount[day] = getLittleEndian(bytes.data() + CountOffset + 4 * (day - 1));
  }
  return record;
}

TallyFile::TallyFile(TallyFile&& other) noexcept : fd(other.fd), writeRefusal(other.writeRefusal) {
  other.fd = -1;
}

TallyFile::~TallyFile() {
  if (fd >= 0) close(fd);
}

TallyFile openTally() {
  const std::string path = matchPath(TallyFileName, Step::OpenTally);
  TallyFile tally;
  tally.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (tally.fd < 0) {
    const int refusal = errno;
    if (!refusesAccess(refusal)) failErrno(refusal, Step::OpenTally);
    tally.fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (tally.fd < 0) {
      tally.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (tally.fd < 0) failErrno(refusal, Step::OpenTally);
      tally.writeRefusal = refusal;
    }
  }
  lockTally(tally, tally.writeRefusal == 0);
  return tally;
}

void readTally(const TallyFile& tally, TallyRecord& record) {
  RecordBytes bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = pread(tally.fd, bytes.data() + have, bytes.size() - have, off_t(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failErrno(errno, Step::ReadTally);
    if (got == 0) break;  // a short file: the rest of the record stays zero
    have += std::size_t(got);
  }
  record = decodeRecord(bytes);
}

void writeTally(const TallyFile& tally, const TallyRecord& record) {
  if (tally.writeRefusal != 0) failErrno(tally.writeRefusal, Step::WriteTally);
  const RecordBytes bytes = encodeRecord(record);
  writeFully(tally.fd, bytes.data(), bytes.size(), 0, Step::WriteTally);
}

void unlockTally(const TallyFile& tally) {
  struct flock lock = wholeFile(F_UNLCK);
  fcntl(tally.fd, F_OFD_SETLK, &lock);
}

void resetTally(const std::string& dateText) {
  TallyRecord record;
  // The date field is fixed-width: cut to ten characters, or padded with blanks.
  record.startDate.fill(' ');
  dateText.copy(record.startDate.data(), record.startDate.size());
  for (Weekday day = Sunday; day <= Saturday; ++day) record.callCount[day] = 1;
  const TallyFile tally = openTally();
  writeTally(tally, record);
}

}  // namespace wktally
