// The write journal of a pak archive: "<archive>.journal" beside it.
//
// A writable pak mount rewrites records in place, places new ones over free regions and the old
// record table, and clears its header before the first byte lands, so a kill from then on until
// the write-back leaves a file that refuses to open. Before that first byte (the growth of the file
// included) the pak file system writes this journal and syncs it: the archive's tail as it stood
// (its record table and header block, which end the file), the file's length and identity, and a
// note of the writer's own (the patch engine names the patch it applies). Once the write-back has
// put the new header in place the journal is removed. So a journal on disc means: a write began and
// may not have ended.
//
// With the journal the archive can be put back to the record table it had (RecoverPakFromJournal).
// Records outside the write are whole again then; records the write touched (rewritten in place,
// or in regions it reused) may hold other bytes than their digests say, so whoever recovers must
// write the same changes again, which the note is for. The patch engine's start-up does that.
#pragma once

#include <cstdint>
#include <string>

struct PakJournal {
  uint64_t device = 0;  // identity of the archive file the journal belongs to
  uint64_t inode = 0;
  int64_t length = 0;   // the archive's length when the journal was written
  std::string tail;     // its last bytes then: the record table and the header block
  std::string note;     // the writer's own text
};

// "<pakPath>.journal".
std::string PakJournalPath(const char* pakPath);
// The size of the journal of an archive whose table and header block take tailBytes, with a note
// of noteBytes: the room a write needs beside its archive until its write-back.
int64_t PakJournalSize(int64_t tailBytes, int64_t noteBytes);
// Writes the journal of pakPath and syncs it with its folder; false when it is not on disc whole.
bool WritePakJournal(const char* pakPath, const PakJournal& journal);
// 1: a whole journal was read; 0: there is none; -1: one is there but unreadable or not whole
// (a write of it was cut short, so the archive was never touched).
int ReadPakJournal(const char* pakPath, PakJournal* journal);
// Removes the journal; true when none is left.
bool RemovePakJournal(const char* pakPath);

enum class PakRecovery {
  kNone,        // no journal, or one the archive no longer needs (removed): nothing to do
  kRolledBack,  // the archive has the record table of the journal again; the write must be redone
  kFailed,      // a journal is there but the archive could not be put back (logged)
  kKept,        // a journal is there but could not be judged (an I/O error): kept, logged; nothing was changed
};
// After a kill or crash: puts the archive at pakPath back to the record table of its journal when
// a write began and did not end. A journal that was cut short, that belongs to another file (one
// renamed over the name), or whose archive was cut below its data end since, is stale and removed;
// an archive that opens with another tail than the journal's was written back (the kill came
// before the journal's removal): its journal is removed. *note receives the journal's note for
// kRolledBack and kFailed. The journal stays after kRolledBack: the archive is only trustworthy
// once the write is redone, whose own write-back removes it. Needs the archive key.
PakRecovery RecoverPakFromJournal(const char* pakPath, std::string* note);
