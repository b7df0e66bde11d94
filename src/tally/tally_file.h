// The tally file wktally.dat: opened for the run; the count's lock, under which its record is read
// and written, a call counted into it or a reset written; and the bulletins' lock, under which the
// record is read once more for the bulletins.
//
// Both locks are locks of the tally's open file description on two ranges of it: the count's on
// the record's 38 bytes, the bulletins' on the byte after them, which a count never takes, so that
// a bulletin write that stalls never holds up a count. Where the tally's file system does not
// carry locks between the machines that mount it (sharesLocks), each also takes a lock file beside
// the tally: its name as found with ".lock" for the count, ".bulletins.lock" for the bulletins.
#pragma once

#include <string>

#include "files/files.h"
#include "files/lock_file.h"
#include "tally/tally.h"

namespace wktally {

// The open tally file. Closing it (at the end of the run, on every path) also drops its locks;
// its lock files go with it (LockFile's holders let them go).
struct TallyFile {
  FileHandle file;       // the file as opened, which holds the locks
  std::string path;      // how failures name it: the working directory joined with the name found
  int writeRefusal = 0;  // why the file could not be opened for writing, when it could not
  FileId id;             // the file locked, to tell it from a file put in its place
  RecordBytes onDisk{};  // the record as last read, to undo a write the system cut short
  bool created = false;  // this run made the file: it was missing
  // Where locks are not carried between machines: the directory the tally is in and its name
  // there, for the lock files; the lock files; and the file opened once more under the lock, so
  // that its record is the file server's and not what this machine kept of it.
  bool lockFiles = false;
  FileHandle dir;
  struct stat dirStatus {};
  std::string name;
  LockFile countLock, bulletinsLock;
  FileHandle fresh;
};

// Opens (creating when missing) the tally file in the working directory, read-write when the system
// allows, else write-only or read-only, and waits up to 10 seconds for the count's lock on it; a
// lease another program holds on it (a file server's) is waited out within the same 10 seconds. The
// file is a regular file, and the one the name holds once the lock is had. Nothing but the count
// (readTally, writeTally) is to happen until unlockTally. Every failure names the tally by its
// whole path.
TallyFile openTally();

// Fills `record` from the file's first 38 bytes; bytes past the end of a short file read as zero.
// Throws at the step of reading the tally when it cannot be read, with its own reason when this
// user may write it but not read it.
void readTally(TallyFile& tally, TallyRecord& record);

// Writes `record` as the file's first 38 bytes, leaving any later bytes as they are. A write the
// system cuts short is undone, so the file never holds part of one record and part of another.
void writeTally(const TallyFile& tally, const TallyRecord& record);

// Lets go of the count's lock, so that other runs can count. Where lock files are used, what was
// written goes to the file server first (the next holder may be another machine), and a failure
// to do so is thrown at the step of syncing the tally once the lock is let go.
void unlockTally(TallyFile& tally);

// Takes the bulletins' lock, waiting up to 10 seconds for it, and reads the record once more into
// `record` under a shared hold of the count's lock, so that the bulletins chart every call counted
// so far. Throws at the step of checking the bulletins (the call counted all the same): when
// another run held the bulletins' lock for those 10 seconds, the bulletins are left to it.
void lockBulletins(TallyFile& tally, TallyRecord& record);

// Lets go of the bulletins' lock.
void unlockBulletins(TallyFile& tally);

// Waits until what was written to the tally file is on the disk.
void syncTally(const TallyFile& tally);

// Restarts the tally: start date `dateText`, every count 1. Opens, locks, reads (failing as a
// counting run does when it cannot), writes, unlocks, syncs and closes the file. A reset that
// fails once it holds the lock leaves the tally as it found it: one it created (and so could not
// fill) is removed again, one that was there keeps its bytes.
void resetTally(const std::string& dateText);

// Reads the record, adds one call on the weekday of `dateText`, and writes the record back; on
// return `record` holds the counts as written.
void countToday(TallyFile& tally, TallyRecord& record, const std::string& dateText);

}  // namespace wktally
