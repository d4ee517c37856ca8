// The scan of one directory, inside the analyzer: its listing, the file
// entries it creates, the subdirectory tasks it hands to the pool, and the
// bookkeeping that attaches or folds a finished subtree into its parent.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "analyze/analysis_state.h"
#include "analyze/descriptors.h"
#include "analyze/item.h"
#include "analyze/stall_watchdog.h"

namespace spacetally::analyze {

fs::Time MtimeOf(const struct stat& st);

// One name of a directory's listing, in the scanning thread's scratch.
struct Entry {
  uint32_t name_off;
  uint16_t name_len;
  uint8_t type;
};

// A directory's name as a C string for the *at calls: names in the tree are
// not terminated. A name too long for a directory entry (a top named after a
// path) is never opened by name.
struct CName {
  explicit CName(std::string_view name) : fits(name.size() <= NAME_MAX) {
    if (fits) {
      std::memcpy(str, name.data(), name.size());
      str[name.size()] = '\0';
    }
  }
  bool fits;
  char str[NAME_MAX + 2];
};

class Scanner final {
 public:
  // Builds `d`: lists it, creates its file entries, starts its subdirectory
  // tasks and reports progress. `d` is opened from `anchor` (nullptr for the
  // top), which is released once `d`'s own subdirectories no longer need it.
  // Its filesystem calls run under `watch`. False when the watchdog gave the
  // thread up during one of them: `d` has been handed on (GiveUp), and the
  // caller owns only `anchor` and its own scratch.
  [[nodiscard]] static bool ScanDir(ParallelAnalyzer::State& st, Dir* d, size_t arena,
                                    DirFd* anchor, bool top, StallWatch& watch);
  // Ends `d` as unreadable for lack of an answer, with no subdirectories
  // started: in place of its scan (its filesystem is known to be stalled) or
  // of the rest of it (the thread scanning it was given up). Finish follows.
  static void GiveUp(ParallelAnalyzer::State& st, Dir* d);
  // After a subdirectory's scan: attaches it to its parent, then (when the
  // analysis folds at its depth) folds it in once its subtree is complete.
  static void Finish(ParallelAnalyzer::State& st, Dir* d);
  // The same for a directory that needs no attaching (the top).
  static void Scanned(ParallelAnalyzer::State& st, Dir* d);

 private:
  // The steps of ScanDir, in their order; see each definition.
  struct Scan;
  static void Open(Scan& sc, DirFd* anchor);
  static int OpenDir(Scan& sc, int parent_fd, const CName& name, int walk_errno);
  static void ReadStatus(Scan& sc, int parent_fd, const CName& name);
  static void List(Scan& sc);
  static void Prepare(Scan& sc, uint32_t count);
  static void AddEntry(Scan& sc, const Entry& e);
  static bool StatEntry(Scan& sc, const char* ename, std::string_view eview, struct stat& est);
  static bool Follow(Scan& sc, std::string_view eview, struct stat& est);
  static void AddDirEntry(Scan& sc, std::string_view eview);
  static void AddFileEntry(Scan& sc, std::string_view eview, const struct stat& est);
  static void HandOff(Scan& sc, DirFd* anchor);
  static DirFd* AnchorFor(Scan& sc, DirFd* anchor, uint32_t n);

  static void Attach(ParallelAnalyzer::State& st, Dir* d);
  static void Complete(ParallelAnalyzer::State& st, Dir* d);
  // What a directory takes from its own status.
  static void SetOwnStatus(const ParallelAnalyzer::State& st, Dir* d, const struct stat& dst) {
    d->mtime_ = MtimeOf(dst);
    d->own_size_ = dst.st_size;
    if (st.record_owners) d->uid_ = dst.st_uid;
  }
};

// Releases the calling thread's scratch (see Scratch in scanner.cpp).
void TrimScratch();
// The full path of `d` as a scan composes it, from the analysis alone.
std::string PathOf(const ParallelAnalyzer::State& st, const Dir* d);

}  // namespace spacetally::analyze
