// The store state the mirror serves: one generation at a time, each a snapshot that later
// builds cannot change.
//
// A generation is taken under the store's own lock (the lock file every build holds), so never
// in the middle of a build, and only from a store without a build marker: a marker that stays
// when the lock is free is a build that ended unfinished, and until a build or a restart of the
// mirror recovers it the mirror serves nothing of the store (its answers are 503). The snapshot
// gives every file of the live store, the packages and the version folders a second name in a
// folder of the mirror's own beside the store root (a copy where the file system has no second
// names), so a build that replaces a file leaves the snapshot's one as it was. The library's
// state is then reloaded, and the generation is kept only when the record under the lock after
// the reload is the one snapshotted before it: the lists the library answers from that state
// name exactly the snapshot's files.
//
// Lists are answered once per generation and query and kept; files are served only from the
// snapshot and only once a list of that generation named them. A refresher thread of its own
// watches the record and the marker and takes each new generation; nothing a request needs is
// held while it waits on the store, and a request that finds the library reloading for a list
// it has not kept yet is told to come back (503 with Retry-After).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "kdxhost/host_library.h"
#include "kdxhost/served_file.h"

namespace kdx::tools {

struct SnapshotFile {
  std::string native;  // its path in the snapshot
  uint64_t size = 0;
  uint32_t crc32 = 0;
  std::string etag;          // "CRC32-SIZE", quoted
  std::string lastModified;  // an HTTP date
  bool versioned = false;    // a package or version-folder file: its name carries its version
};

// The answer to one list query: its status and body.
struct ListAnswer {
  int status = 200;
  std::string body;
  std::string etag;  // for a 200
};

class Generation {
 public:
  Generation(uint64_t number, std::string folder) : number_(number), folder_(std::move(folder)) {}
  ~Generation();  // removes the snapshot folder
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  uint64_t number() const { return number_; }
  // The snapshot's file for a path relative to the store root ('/' between its parts), once a
  // list of this generation named it; null otherwise.
  const SnapshotFile* Servable(const std::string& relative) const;

 private:
  friend class MirrorStore;
  const uint64_t number_;
  const std::string folder_;
  EntryStamp recordStamp_;
  std::map<std::string, SnapshotFile> files_;  // filled before the generation is published
  mutable std::mutex mutex_;                   // guards the two below
  std::map<std::string, std::shared_ptr<const ListAnswer>> lists_;
  std::set<std::string> listed_;
};

class MirrorStore {
 public:
  explicit MirrorStore(HostLibrary& library);
  ~MirrorStore();  // stops the refresher
  MirrorStore(const MirrorStore&) = delete;
  MirrorStore& operator=(const MirrorStore&) = delete;

  const std::string& storeRoot() const { return storeRoot_; }
  // Takes the first generation and starts the refresher.
  void Start();

  // The generation served now; null with the reason in *why when there is none.
  std::shared_ptr<Generation> Current(std::string* why) const;
  // True when the record on disk has changed since the refresher last looked (the refresher is
  // woken): a request that can wait a little for the new generation should.
  bool NewerStoreOnDisk();
  // The answer for a list query of that generation; null when the library is being reloaded
  // and the answer was not kept (the client should come back).
  std::shared_ptr<const ListAnswer> List(Generation& generation, const std::string& version, const std::string& count);

 private:
  bool TakeGeneration();
  bool TryGenerations(EntryStamp* seen);
  std::shared_ptr<Generation> Snapshot(const EntryStamp& recordStamp, std::string* why);
  void Publish(std::shared_ptr<Generation> generation, const std::string& why);
  void RefreshLoop();
  void RemoveLeftovers();

  HostLibrary& library_;
  decltype(&kdx30952_0008) reload_;
  const std::string storeRoot_;
  const std::string recordPath_;
  const std::string markerPath_;
  const std::string lockPath_;
  const std::string mirrorFolder_;  // the snapshots of this process
  uint64_t nextNumber_ = 1;

  // Held shared by a list query's call of the library, tried and never waited for; held whole
  // by the refresher across a reload, so that no answer of the old state is taken for the new.
  std::shared_mutex libraryUse_;
  // Whether the library's state is the current generation's: false from a reload until the
  // generation it loaded is published. Written with libraryUse_ held whole.
  std::atomic<bool> libraryMatches_{false};

  mutable std::mutex currentMutex_;  // guards the two below; held for nothing but a copy
  std::shared_ptr<Generation> current_;
  std::string whyNone_ = "the mirror is starting";

  std::mutex refreshMutex_;  // guards the two below with refreshWake_
  std::condition_variable refreshWake_;
  bool stopping_ = false;
  std::atomic<bool> looked_{false};
  EntryStamp lookedAt_;  // the record the refresher last looked at, under refreshMutex_
  std::thread refresher_;
};

}  // namespace kdx::tools
