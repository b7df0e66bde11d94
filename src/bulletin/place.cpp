// Putting a bulletin in place: the transitions of place.h, whose diagram they follow.
#include "bulletin/place.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bulletin/rewrite.h"
#include "files/system.h"
#include "run/failure.h"

namespace wktally {

namespace {

using State = Bulletin::State;
using How = Bulletin::How;

// Throws unless `bulletin` is in the state `from`: a transition called out of turn is the
// program's own fault.
void require(const Bulletin& bulletin, State from) {
  if (bulletin.state != from) {
    fail(Unprintable, Step::Unknown, bulletin.path, "bulletin step out of turn");
  }
}

// Returns true when the file whose status is `st`, found under a bulletin's name in place of the
// one the plan found, may go as that one would: the rule allows it in the directory whose status
// is `dir`, and it is a regular file with no other name (another board's bulletin, say, which
// that board renamed into place under a lock of its own).
bool mayGo(const struct stat& st, const struct stat& dir) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && trustedEntry(dir, st.st_uid);
}

// Returns true when the file whose status is `st`, found under `target`'s name, may be renamed
// over: it is the file examined (a regular file: a link made there may have the inode of the file
// removed), or one that may go in its place (mayGo).
bool mayReplace(const struct stat& st, const Target& target) {
  return (target.exists && S_ISREG(st.st_mode) && sameFile({st.st_dev, st.st_ino}, target.id)) ||
         mayGo(st, target.dirStatus);
}

// Opens the bulletin `target` for rewriting in place and makes room for `text`.
void readyInPlace(Bulletin& bulletin, const std::string& text) {
  Target& target = bulletin.target;
  if (target.inPlace.fd < 0) target.inPlace = openInPlace(target, Step::CreateBulletin);
  bulletin.path = target.dir + target.name;
  bulletin.inPlace = true;
  bulletin.madeInPlace = !target.exists;
  makeRoom(target.inPlace.fd, text.size(), bulletin.path);
}

// A missing bulletin: links its unnamed new file under the name, or renames its named one onto it
// while it is free (where the file system cannot, a plain rename once the name is seen free).
// Returns false, with nothing changed, when the name is taken. Throws at 0003:0003 or 0003:0005.
bool createName(Bulletin& bulletin) {
  const Target& target = bulletin.target;
  const int dir = target.directory.fd;
  const char* name = target.name.c_str();
  if (bulletin.created.unnamed) {
    const int err = linkUnder(bulletin.created, dir, target.name);
    if (err == EEXIST) return false;
    if (err != 0) failCreate(err, target);
    bulletin.how = How::Linked;
    return true;
  }
  const char* from = bulletin.created.name.c_str();
  if (sys::renameat2(dir, from, dir, name, RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    struct stat st;
    if (errno != EINVAL) failErrno(errno, Step::ReplaceBulletin, bulletin.path);
    if (sys::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (sys::renameat2(dir, from, dir, name, 0) != 0) {
      failErrno(errno, Step::ReplaceBulletin, bulletin.path);
    }
  }
  bulletin.how = How::Created;
  return true;
}

// An existing bulletin on a file system without the exchange: the new file renamed over what
// the name holds with a plain rename, once that is checked to be what may be replaced
// (mayReplace), which is then held until its blocks may be freed. Returns false, with nothing
// changed, when it may not. Throws at 0003:0005. The rename cannot be taken back: the old file
// has no name left (one linked aside would make it look, to the look-ups of concurrent runs, like
// a bulletin with another name, which is rewritten in place).
bool renameOver(Bulletin& bulletin) {
  const Target& target = bulletin.target;
  const int dir = target.directory.fd;
  const char* name = target.name.c_str();
  FileHandle old(sys::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (old.fd < 0 || sys::fstat(old.fd, &st) != 0 || !mayReplace(st, target)) return false;
  if (sys::renameat2(dir, bulletin.created.name.c_str(), dir, name, 0) != 0) {
    failErrno(errno, Step::ReplaceBulletin, bulletin.path);
  }
  bulletin.old = std::move(old);
  bulletin.how = How::Renamed;
  return true;
}

// What an exchange of the new file with what a bulletin's name holds came to.
enum class Exchange { Done, Refused, Unsupported };

// Exchanges the new file with what the bulletin's name holds, which is let go of only when it may
// be replaced (mayReplace), and is then held until its blocks may be freed; else it is put back.
// Throws at 0003:0005.
Exchange exchange(Bulletin& bulletin) {
  const Target& target = bulletin.target;
  const int dir = target.directory.fd;
  const char* from = bulletin.created.name.c_str();
  const char* to = target.name.c_str();
  if (sys::renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) return Exchange::Refused;  // the name went meanwhile
    if (errno == EINVAL) return Exchange::Unsupported;
    failErrno(errno, Step::ReplaceBulletin, bulletin.path);
  }
  FileHandle old(sys::openat(dir, from, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (old.fd >= 0 && sys::fstat(old.fd, &st) == 0 && mayReplace(st, target)) {
    bulletin.old = std::move(old);
    bulletin.aside = bulletin.created.name;
    bulletin.how = How::Exchanged;
    return Exchange::Done;
  }
  if (sys::renameat2(dir, from, dir, to, RENAME_EXCHANGE) != 0) {
    failErrno(errno, Step::ReplaceBulletin, bulletin.path);
  }
  return Exchange::Refused;
}

// Puts the new file in place under the bulletin's name as the diagram says, never over what the
// plan did not see. Returns false, with nothing
// removed and the name as it was, when the name holds something else, or nothing any more where
// it held something.
bool movePlaced(Bulletin& bulletin) {
  if (!bulletin.target.exists) return createName(bulletin);
  const Exchange exchanged = exchange(bulletin);
  if (exchanged == Exchange::Unsupported) return renameOver(bulletin);
  return exchanged == Exchange::Done;
}

// Called when the bulletin's name changed since the plan was confirmed: it is looked at once more
// (unless it already was, the try then not made again), and the new file put in place over what is
// there now where the rule allows and nothing is lost. Throws at 0003:0005 when it is not.
void placeAfterRelook(Bulletin& bulletin) {
  Target& target = bulletin.target;
  const FileId dir = {target.dirStatus.st_dev, target.dirStatus.st_ino};
  const bool lookAgain = !target.relooked;
  // The directory the new file has its name in, should the second look lead elsewhere.
  const FileHandle madeIn(lookAgain ? sys::dupCloexec(target.directory.fd) : -1);
  if (lookAgain) relook(target);
  bulletin.path = target.dir + target.name;
  bool done = lookAgain && target.inPlace.fd < 0 &&
              sameFile(dir, {target.dirStatus.st_dev, target.dirStatus.st_ino});
  if (lookAgain && !done) discard(bulletin.created, madeIn.fd);
  if (done && bulletin.created.unnamed && target.exists) {
    // An unnamed file takes a name beside what is there now.
    const Claim claim = nameUnnamed(bulletin.created, target, bulletin.board);
    if (claim != Claim::Made) requireNewName(claim, target);
    done = claim == Claim::Made;
  }
  if (!done || !movePlaced(bulletin)) {
    fail(AccessError, Step::ReplaceBulletin, bulletin.path, "replaced by another file meanwhile");
  }
}

// Writes the old text back into the bulletin rewritten in place (or being rewritten), or removes
// the file where the run made it; nothing when the old text could not be read.
void putBackInPlace(Bulletin& bulletin) {
  const int fd = bulletin.file.fd >= 0 ? bulletin.file.fd : bulletin.target.inPlace.fd;
  if (fd < 0 || !bulletin.before.started) return;
  const Target& target = bulletin.target;
  if (bulletin.madeInPlace) {
    if (holds(target.directory.fd, target.name, fd)) removeEntry(target.directory.fd, target.name);
    return;
  }
  if (bulletin.before.read) rewrite(fd, bulletin.before.text, bulletin.path);
}

// Takes an exchange back: the old bulletin back under its name, and the new file, which comes out,
// removed; were anything else found, it is left where it was.
void exchangeBack(const Bulletin& bulletin) {
  const int dir = bulletin.target.directory.fd;
  const char* name = bulletin.target.name.c_str();
  const char* aside = bulletin.aside.c_str();
  if (sys::renameat2(dir, aside, dir, name, RENAME_EXCHANGE) != 0) return;
  if (holds(dir, bulletin.aside, bulletin.file.fd)) {
    removeEntry(dir, bulletin.aside);
  } else {
    sys::renameat2(dir, aside, dir, name, RENAME_EXCHANGE);  // something else was there
  }
}

}  // namespace

void makeNewFile(Bulletin& bulletin) {
  require(bulletin, State::Planned);
  Target& target = bulletin.target;
  bulletin.path = target.dir + target.name;
  if (target.inPlace.fd >= 0) return;
  if (!makeUnnamed(bulletin.created, target)) {
    target.inPlace = openInPlace(target, Step::CreateBulletin);
  }
}

void writeText(Bulletin& bulletin, const FileId& board, const std::string& text) {
  require(bulletin, State::Planned);
  Target& target = bulletin.target;
  bulletin.board = board;
  bulletin.path = target.dir + target.name;
  NewFile& created = bulletin.created;
  if (created.unnamed && !suits(created, target)) discard(created, target.directory.fd);
  Claim claim = created.unnamed ? Claim::Made : Claim::Taken;
  if (!created.unnamed && target.inPlace.fd < 0) {
    claim = makeNamed(created, target, board);
    if (claim != Claim::Made) requireNewName(claim, target);
  }
  if (created.file.fd >= 0) {
    writeFully(created.file.fd, text.data(), text.size(), 0, Step::WriteBulletin, bulletin.path);
  } else {
    // No new file can carry what the old one has, or no name of the board's is free.
    readyInPlace(bulletin, text);
  }
  bulletin.state = State::Written;
}

void ready(Bulletin& bulletin, const std::string& text) {
  require(bulletin, State::Written);
  NewFile& created = bulletin.created;
  if (created.unnamed && bulletin.target.exists) {
    const Claim claim = nameUnnamed(created, bulletin.target, bulletin.board);
    if (claim != Claim::Made) {
      requireNewName(claim, bulletin.target);
      discard(created, bulletin.target.directory.fd);
      readyInPlace(bulletin, text);
    }
  }
  bulletin.state = State::Readied;
}

void place(Bulletin& bulletin, const std::string& text) {
  require(bulletin, State::Readied);
  Target& target = bulletin.target;
  if (bulletin.inPlace) {
    const int fd = target.inPlace.fd;
    rewrite(fd, text, bulletin.path, &bulletin.before);
    // A write by anyone but root clears the set-ID bits itself; root's keeps them unless told.
    if (target.dropBits && sys::fchmod(fd, target.mode) != 0 && errno != EPERM) {
      failErrno(errno, Step::WriteBulletin, bulletin.path);
    }
    bulletin.file = std::move(target.inPlace);
    bulletin.how = How::Rewritten;
  } else {
    // Something took the name, or replaced the file, since the plan was confirmed.
    if (!movePlaced(bulletin)) placeAfterRelook(bulletin);
    // A named new file linked under the bulletin's name keeps no name of its own.
    bulletin.file = std::move(bulletin.created.file);
    bulletin.created = NewFile();
  }
  bulletin.state = State::Placed;
}

void settle(Bulletin& bulletin) {
  require(bulletin, State::Placed);
  bulletin.state = State::Settled;
  const int dir = bulletin.target.directory.fd;
  if (bulletin.aside.empty() || !holds(dir, bulletin.aside, bulletin.old.fd)) return;
  const int err = removeEntry(dir, bulletin.aside);
  if (err != 0) {
    const std::string left = bulletin.target.dir + bulletin.aside;
    fail(errnoMessage(err), Step::ReplaceBulletin, left, "the old bulletin, left behind");
  }
}

void undo(Bulletin& bulletin) {
  if (bulletin.state == State::Settled || bulletin.state == State::Undone) return;
  const State from = bulletin.state;
  bulletin.state = State::Undone;
  const Target& target = bulletin.target;
  const int dir = target.directory.fd;
  try {
    if (bulletin.inPlace) {
      putBackInPlace(bulletin);
    } else if (from != State::Placed) {
      discard(bulletin.created, dir);
    } else if (bulletin.how == How::Exchanged) {
      exchangeBack(bulletin);
    } else if (bulletin.how != How::Renamed && holds(dir, target.name, bulletin.file.fd)) {
      // Only the run's own file is taken out of the name, which is free again (Linked, Created).
      removeEntry(dir, target.name);
    }
  } catch (const Failure&) {
    // The failure that called for the undo is the one reported.
  }
}

void syncBulletin(const Bulletin& bulletin) {
  const int fd = bulletin.file.fd;
  // A file system that cannot sync says EINVAL.
  if (fd >= 0 && sys::fsync(fd) != 0 && errno != EINVAL) {
    failErrno(errno, Step::SyncBulletin, bulletin.path);
  }
}

void syncDirectory(const Bulletin& bulletin) {
  const Target& target = bulletin.target;
  // A directory opened only for creating and renaming in it (see target.cpp) cannot be synced
  // and says EBADF.
  if (sys::fsync(target.directory.fd) != 0 && errno != EINVAL && errno != EBADF) {
    failErrno(errno, Step::SyncBulletin, target.dir.empty() ? "." : target.dir);
  }
}

bool changedDirectory(const Bulletin& bulletin) {
  return bulletin.state == State::Settled && bulletin.how != How::Rewritten &&
         bulletin.how != How::None;
}

}  // namespace wktally
