// StretchReader: spans of open files read in stretches that worker threads share with the
// calling thread, each stretch checksummed (and, for a module file's payload, descrambled) on
// its own while it is in the processor's cache, the stretches' CRCs joined (Crc32Join).
//
// The outcome of each span is that of one pass reading it from its first byte to its last: the
// same CRC-32, the same bytes where it is read into, and for a span that cannot be read whole
// the offset of the first read that came back short. Only reads (FileReadAt) are made on the
// workers; opening, sizing and closing the files stay with the caller, in its own order. The
// reads of a span are of a fixed size from its start (kIntoReadBytes or kDigestReadBytes), so a
// span makes the same reads however it is shared out.
//
// A span of a few stretches, a reader without workers or a processor alone reads on the calling
// thread only. A fault (an access violation) on a worker is not lost: the work is done again on
// the calling thread alone, where a fault goes on to the caller's guard, as it would from a
// plain read loop. The workers are stopped before that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/work_crew.h"
#include "platform/file_calls.h"

namespace kdx {

// One span of one open file. The handle must allow positioned reads from several threads at
// once (FileReadAt), as every handle of FileOpenRead does.
struct StretchedSpan {
  FileHandle file = nullptr;
  uint64_t offset = 0;  // of the span's first byte in the file
  uint64_t length = 0;
  // Where the span's bytes go (length bytes), read kIntoReadBytes at a time; null: they are
  // read kDigestReadBytes at a time through a buffer on the reading thread's stack, for their
  // CRC alone.
  uint8_t* into = nullptr;
  // With into: the 512-byte pattern that each read is XORed with once it is checksummed, byte j
  // of the span with keystream[j % 512] (Crc32ThenXor512); null: the bytes stay as read.
  const uint8_t* keystream = nullptr;
  uint32_t startCrc = 0xFFFFFFFFu;  // the register before the span's first byte

  // What the reading found.
  bool readFailed = false;  // some read came back short (the CRC below is then void)
  uint64_t failedAt = 0;    // the file offset of the first such read
  uint32_t crc = 0;         // the register after the span's last byte
};

class StretchReader {
 public:
  // The read sizes of the two kinds of spans: a multiple of the 512-byte pattern for the
  // spans read into a block, the stack buffer's size for the others.
  static constexpr size_t kIntoReadBytes = 768 * 512;
  static constexpr size_t kDigestReadBytes = 64 * 1024;
  static constexpr size_t kMostWorkers = kMostBulkWorkers;

  // Workers from the processor count (one fewer than the processors, at most kMostWorkers),
  // started when a read first has enough stretches to share.
  StretchReader();
  // For tests: exactly `workers` workers (0: the calling thread alone), reads of at least
  // shareFrom stretches shared, a span's stretches readsPerStretch reads long (0: the usual).
  StretchReader(size_t workers, size_t shareFrom, size_t readsPerStretch = 0);
  StretchReader(const StretchReader&) = delete;
  StretchReader& operator=(const StretchReader&) = delete;
  ~StretchReader() = default;

  // Reads every one of the count spans and sets what each found; each span stands alone, so a
  // caller that takes the spans in order finds the first that failed.
  void Read(StretchedSpan* spans, size_t count);

  // Ends the workers; a later read that shares starts them again. A caller whose own work
  // around the reads runs in a fault guard stops them before it passes a fault on, as the
  // workers must not outlive the reader.
  void Stop() { crew_.Stop(); }
  // How many workers run now (none until a read was shared).
  size_t Workers() const { return crew_.Threads(); }

 private:
  void ReadBatch(StretchedSpan* spans, size_t count);

  static constexpr size_t kWorkersFromProcessors = SIZE_MAX;
  size_t workers_;  // kWorkersFromProcessors until first needed
  size_t shareFrom_;
  size_t readsPerStretch_;
  WorkCrew crew_;
};

}  // namespace kdx
