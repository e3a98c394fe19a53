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
//
// Which file is the journal's archive: its inode, or else its content. The device number is not
// stable: btrfs, ZFS, LVM, a USB disk plugged in again or several NVMe disks number the same file
// system anew at a reboot, so it is not recorded. The inode stays across a reboot, but a copy of the
// install folder (a move to another disk, a restore from a backup) gives the archive another one;
// so the journal also keeps CRC-32s of a few blocks sampled evenly across the data (which the write
// only partly rewrites), read once at its first write. A file at the archive's name is the
// journal's when its inode is the journal's, or when at least half the samples still match. A
// different file renamed over the name fails the samples, or (one with the same data) opens with a
// tail of its own, which tells it apart as well: its journal is stale.
//
// A journal is dropped only when it is known to be stale. One that cannot be judged for an I/O
// error (the journal or the archive cannot be read, the archive cannot be opened though it is
// there) stays for a later start. A journal is written beside its name and renamed over it once it
// is synced, so a kill while a redo writes it again leaves the earlier one whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PakJournal {
  uint64_t inode = 0;             // the archive file's inode when the journal was written
  int64_t length = 0;             // the archive's length then
  int64_t sampleBytes = 0;        // the size of each sampled block of the data
  std::vector<uint32_t> samples;  // CRC-32s of blocks at evenly spaced offsets in [0, data end);
                                  // none in a journal of the earlier format or of an archive without data
  std::string tail;               // its last bytes then: the record table and the header block
  std::string note;               // the writer's own text

  // Where the data ends: the tail follows it.
  int64_t DataEnd() const { return length - static_cast<int64_t>(tail.size()); }
};

// "<pakPath>.journal".
std::string PakJournalPath(const char* pakPath);
// "<pakPath>.journal.tmp": where a journal is written before it takes its name. A leftover from a
// kill is never read; the next write or recovery removes it.
std::string PakJournalTempPath(const char* pakPath);
// The size of the journal of an archive whose table and header block take tailBytes, with a note
// of noteBytes: the room a write needs beside its archive until its write-back.
int64_t PakJournalSize(int64_t tailBytes, int64_t noteBytes);
// Notes the identity of the archive open at fd, whose data ends at dataEnd, in *journal: its inode
// and the samples of its data. False when they cannot be read.
bool NotePakIdentity(int fd, int64_t dataEnd, PakJournal* journal);
// Writes the journal of pakPath: beside its name, synced, renamed over it, its folder synced. False
// when it is not on disc whole; an earlier journal is then still whole (or already replaced).
bool WritePakJournal(const char* pakPath, const PakJournal& journal);
// 1: a whole journal was read; 0: there is none; -1: one is there but cut short or not a journal
// (a short file, another magic or version, a CRC that does not match: a write of it was cut short,
// so the archive was never touched); -2: one may be there but it cannot be read (an I/O error, no
// permission, no file): nothing is known of it.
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
// a write began and did not end. A journal that was cut short, whose archive is gone, that belongs
// to another file (one renamed over the name), or whose archive was cut below its data end since,
// is stale and removed; an archive that opens with another tail than the journal's was written
// back (the kill came before the journal's removal): its journal is removed. A journal or archive
// that cannot be read or opened (other than for being gone) leaves everything as it is: kKept.
// *note receives the journal's note for kRolledBack, kFailed and kKept (when the journal was read).
// The journal stays after kRolledBack: the archive is only trustworthy once the write is redone,
// whose own write-back removes it. Needs the archive key.
PakRecovery RecoverPakFromJournal(const char* pakPath, std::string* note);
