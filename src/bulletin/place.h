// Putting a bulletin in place: the one type that carries a bulletin from the plan to the disk,
// and its transitions. Each transition checks the state it starts from (a wrong one is the
// program's own fault, reported as such); an undo is a step of its own, never a destructor's.
//
//   planned -writeText-> written --ready--> readied --place--> placed --settle--> settled
//      |                  |                  |                  |
//      +------------------+------- undo -----+------------------+------------> undone
//
// written, readied: by a new file beside the bulletin, made unnamed before the tally's lock
//   (new_file.h) and named by `ready`; or in place, the bulletin's own file, with room made for
//   the text.
// placed, how (`How`):
//   Linked     a missing bulletin: the unnamed new file linked under its name, never over anything.
//   Created    a missing bulletin: the named new file renamed onto its name, still free
//              (RENAME_NOREPLACE).
//   Exchanged  an existing bulletin: exchanged with what the name holds (RENAME_EXCHANGE), kept
//              only when that is what the plan found or may go, else exchanged back; nothing
//              another user put there is ever renamed over. The old bulletin is then under the new
//              file's name until settled, so that the exchange can be taken back. The exchange is
//              the one way for every directory: a plain rename cannot be taken back unless the
//              old file first gets a second name, and a second name makes concurrent runs of the
//              board, looking the bulletin up, take it for one to be rewritten in place.
//   Renamed    an existing bulletin on a file system without the exchange: a plain rename once
//              what the name holds is checked, which cannot be taken back.
//   Rewritten  in place: written and cut to its length under the boards' lock on the file
//              (rewrite.h), its old text read under the same lock first.
// settled: the old bulletin's name aside removed, tried twice, else reported with its name.
// undone: the new file removed, the old bulletin back under its name (Exchanged), the name free
//   again (Linked, Created), or the old text written back (Rewritten).
//
// Extra paths, each for a board's set-up, each with a test beside it (place_test.cpp):
// - Named new files, made under the lock: a file system without O_TMPFILE, or no /proc to name an
//   unnamed file through (a jail).
// - A plain rename after a check that the name is free, or holds what may go: a file system
//   without RENAME_NOREPLACE or RENAME_EXCHANGE (some FUSE and network ones).
// - Rewritten without the old text held, and so not undone: a bulletin this user may write but
//   not read.
#pragma once

#include <string>

#include "bulletin/new_file.h"
#include "bulletin/rewrite.h"
#include "bulletin/target.h"
#include "files/files.h"

namespace wktally {

struct Bulletin {
  enum class State { Planned, Written, Readied, Placed, Settled, Undone };
  enum class How { None, Linked, Created, Renamed, Exchanged, Rewritten };
  State state = State::Planned;
  How how = How::None;
  Target target;         // as the plan found it, looked at again where its name changed
  NewFile created;       // its new file, until that takes the bulletin's name
  bool inPlace = false;  // written and readied in place
  FileId board;          // the board whose names its new file takes
  std::string path;      // the bulletin, as failures name it
  // In place: whether the run made the file, and what it held before the rewrite, to be put back.
  bool madeInPlace = false;
  Before before;
  // Placed: the bulletin's file, kept for the sync; the old bulletin it replaced, held so that
  // its blocks are freed only once the lock is let go; and where that one is until settled.
  FileHandle file;
  FileHandle old;
  std::string aside;
};

// Called before the tally's lock, from planned: makes the bulletin's new file unnamed
// (makeUnnamed), or opens it to be rewritten in place where its owner cannot be handed on.
// Throws at 0003:0003.
void makeNewFile(Bulletin& bulletin);

// planned -> written: writes `text` whole into the new file (made now under a name of the board
// whose tally is `board`, where none was made before the lock or the one made no longer suits),
// or, rewriting in place, makes room for it and holds the old text. Touches nothing a caller may
// see. Throws at 0003:0003 or 0003:0004.
void writeText(Bulletin& bulletin, const FileId& board, const std::string& text);

// written -> readied: gives an unnamed new file of an existing bulletin a name of the board's
// beside it; where none is to be had, the bulletin is rewritten in place instead. Throws at
// 0003:0003 or 0003:0004.
void ready(Bulletin& bulletin, const std::string& text);

// readied -> placed: puts the bulletin in place, as `How` says, or writes `text` into it in place.
// Where its name changed since the plan was confirmed, it is looked up once more and put in place
// there when the rule allows it. Throws at 0003:0003, 0003:0004 or 0003:0005.
void place(Bulletin& bulletin, const std::string& text);

// placed -> settled: the old bulletin loses its name aside. Called with the lock held, once every
// bulletin of the run is placed. Throws at 0003:0005, naming the file left, when it cannot be
// removed.
void settle(Bulletin& bulletin);

// written, readied or placed (or planned) -> undone: takes back whatever the bulletin's steps did
// (see the diagram), so that it is as the run found it. What is not the run's own is never
// removed. Never throws: the failure that called for it is the one reported.
void undo(Bulletin& bulletin);

// Waits until the bulletin, if placed, is on the disk; and, when its name changed (all but
// Rewritten), its directory. Throws at 0003:0006.
void syncBulletin(const Bulletin& bulletin);
void syncDirectory(const Bulletin& bulletin);

// Returns true when placing `bulletin` changed its directory.
bool changedDirectory(const Bulletin& bulletin);

}  // namespace wktally
