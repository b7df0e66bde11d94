// The tally file wktally.dat: opened and locked for the run, its record read and written, a call
// counted into it, a reset.
#pragma once

#include <string>

#include "files/files.h"
#include "tally/tally.h"

namespace wktally {

// The open tally file. Closing it (at the end of the run, on every path) also drops its lock.
struct TallyFile {
  FileHandle file;
  std::string path;      // how failures name it: the working directory joined with the name found
  int writeRefusal = 0;  // why the file could not be opened for writing, when it could not
  FileId id;             // the file locked, to tell it from a file put in its place
  RecordBytes onDisk{};  // the record as last read, to undo a write the system cut short
  bool created = false;  // this run made the file: it was missing
};

// Opens (creating when missing) the tally file in the working directory, read-write when the system
// allows, else write-only or read-only, and waits up to 10 seconds for the run's lock on it; a
// lease another program holds on it (a file server's) is waited out within the same 10 seconds. The
// file is a regular file, and the one the name holds once the lock is had. Every failure names the
// tally by its whole path.
TallyFile openTally();

// Fills `record` from the file's first 38 bytes; bytes past the end of a short file read as zero.
// Throws at the step of reading the tally when it cannot be read, with its own reason when this
// user may write it but not read it.
void readTally(TallyFile& tally, TallyRecord& record);

// Writes `record` as the file's first 38 bytes, leaving any later bytes as they are. A write the
// system cuts short is undone, so the file never holds part of one record and part of another.
void writeTally(const TallyFile& tally, const TallyRecord& record);

// Lets other runs at the tally file while this one goes on with what does not touch files.
void unlockTally(const TallyFile& tally);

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
