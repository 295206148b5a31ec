// The stretched reading of file spans: the spans' stretches as jobs of one crew, each read and
// checksummed by whichever thread takes it, and the redo on the calling thread after a fault on
// a worker.
#include "store/stretch_read.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/crc.h"
#include "common/crc_join.h"
#include "platform/guard.h"

namespace kdx {
namespace {

// Spans read as one batch of jobs; a longer list is read batch after batch.
constexpr size_t kSpansPerBatch = 32;
// A batch is shared out from this many stretches on.
constexpr size_t kShareFrom = 4;
// Reads per stretch of a span read for its CRC alone: stretches of 1 MiB. A span read into a
// block makes one read per stretch.
constexpr size_t kDigestReadsPerStretch = 16;
constexpr uint64_t kNoFailure = UINT64_MAX;

// What the threads share of one span while it is read.
struct SpanState {
  uint64_t firstJob = 0;  // the job of the span's first stretch
  uint64_t stretchBytes = 0;
  size_t readBytes = 0;
  Crc32Join crc;
  std::atomic<uint64_t> failedAt{kNoFailure};  // the lowest file offset of a short read
};

// One batch of spans and their jobs, a job a stretch, numbered through the spans in order.
struct Batch {
  StretchedSpan* spans = nullptr;
  size_t count = 0;
  SpanState state[kSpansPerBatch];
  uint64_t jobs = 0;
  WorkCrew* crew = nullptr;  // null: the calling thread reads alone
  bool workersSound = true;  // no fault ended a job on a worker
};

// Lowers value to v where v is lower.
void LowerTo(std::atomic<uint64_t>& value, uint64_t v)
{
  uint64_t seen = value.load(std::memory_order_relaxed);
  while (v < seen && !value.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

// Reads bytes [at, end) of the span read after read, into the span's block or else buffer, and
// answers their CRC from 0; false in *sound when a read up to the end failed, here or (as seen
// already) before.
uint32_t ReadRun(const StretchedSpan& span, SpanState& state, uint64_t at, uint64_t end, uint8_t* buffer, bool* sound)
{
  uint32_t crc = 0;
  for (uint64_t r = at; r < end; r += state.readBytes) {
    const uint64_t fileOffset = span.offset + r;
    // Nothing after a short read is read, as a reader from start to end stops there.
    if (state.failedAt.load(std::memory_order_relaxed) <= fileOffset) {
      *sound = false;
      return 0;
    }
    const auto n = static_cast<size_t>(std::min<uint64_t>(state.readBytes, end - r));
    uint8_t* bytes = span.into != nullptr ? span.into + static_cast<size_t>(r) : buffer;
    if (FileReadAt(span.file, fileOffset, bytes, n) != n) {
      LowerTo(state.failedAt, fileOffset);
      *sound = false;
      return 0;
    }
    crc = span.into != nullptr && span.keystream != nullptr ? Crc32ThenXor512(bytes, n, crc, span.keystream)
                                                            : Crc32(bytes, n, crc);
  }
  return crc;
}

// ReadRun of a span read for its CRC alone, through a buffer of this thread's.
uint32_t DigestRun(const StretchedSpan& span, SpanState& state, uint64_t at, uint64_t end, bool* sound)
{
  uint8_t buffer[StretchReader::kDigestReadBytes];
  return ReadRun(span, state, at, end, buffer, sound);
}

// The span that job belongs to: the last whose first job is not after it (spans of no bytes
// have no job of their own).
size_t SpanOfJob(const Batch& batch, uint64_t job)
{
  size_t low = 0;
  size_t high = batch.count;
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (batch.state[middle].firstJob <= job) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

// Reads one stretch and adds its CRC to its span's. Runs on any thread.
void ReadStretch(Batch& batch, uint64_t job)
{
  const size_t p = SpanOfJob(batch, job);
  const StretchedSpan& span = batch.spans[p];
  SpanState& state = batch.state[p];
  const uint64_t at = (job - state.firstJob) * state.stretchBytes;
  const uint64_t end = std::min(span.length, at + state.stretchBytes);
  bool sound = true;
  const uint32_t crc =
      span.into != nullptr ? ReadRun(span, state, at, end, nullptr, &sound) : DigestRun(span, state, at, end, &sound);
  if (sound) state.crc.Add(end, crc);
}

void ReadStretchJob(void* batch, size_t job) { ReadStretch(*static_cast<Batch*>(batch), job); }

// Every stretch of the batch, on the crew or on this thread alone.
void ReadAll(void* context)
{
  auto& batch = *static_cast<Batch*>(context);
  if (batch.crew != nullptr) {
    batch.workersSound = batch.crew->RunJobs(static_cast<size_t>(batch.jobs), ReadStretchJob, &batch);
    return;
  }
  for (uint64_t job = 0; job < batch.jobs; ++job) ReadStretch(batch, job);
}

}  // namespace

// The processor count is asked for only when a read is long enough to share.
StretchReader::StretchReader()
    : workers_(kWorkersFromProcessors), shareFrom_(kShareFrom), readsPerStretch_(0), crew_(1, RunGuarded)
{
}

StretchReader::StretchReader(size_t workers, size_t shareFrom, size_t readsPerStretch)
    : workers_(std::min(workers, kMostWorkers)),
      shareFrom_(std::max<size_t>(shareFrom, 1)),
      readsPerStretch_(readsPerStretch),
      crew_(1, RunGuarded)
{
}

void StretchReader::ReadBatch(StretchedSpan* spans, size_t count)
{
  Batch batch;
  batch.spans = spans;
  batch.count = count;
  const auto number = [&] {
    batch.jobs = 0;
    for (size_t p = 0; p < count; ++p) {
      const StretchedSpan& span = spans[p];
      SpanState& state = batch.state[p];
      state.readBytes = span.into != nullptr ? kIntoReadBytes : kDigestReadBytes;
      const size_t reads =
          readsPerStretch_ != 0 ? readsPerStretch_ : (span.into != nullptr ? 1 : kDigestReadsPerStretch);
      state.stretchBytes = uint64_t{state.readBytes} * reads;
      state.firstJob = batch.jobs;
      state.crc.Restart(span.length, span.startCrc);
      state.failedAt.store(kNoFailure, std::memory_order_relaxed);
      batch.jobs += span.length / state.stretchBytes + (span.length % state.stretchBytes != 0);
    }
  };
  number();
  if (batch.jobs >= shareFrom_ && workers_ == kWorkersFromProcessors) workers_ = BulkWorkers();
  const bool share = workers_ > 0 && batch.jobs >= shareFrom_ && batch.jobs <= SIZE_MAX &&
                     (crew_.Running() || crew_.Start(workers_) > 0);
  batch.crew = share ? &crew_ : nullptr;
  // The calling thread's share runs in a guard of the reader's own, so that the workers are
  // stopped before a fault there goes on to the caller's guard: none outlives the batch.
  if (!RunGuarded(ReadAll, &batch)) {
    crew_.Stop();
    PassFaultOn();
  }
  if (!batch.workersSound) {
    // A fault on a worker voids the batch: all of it again on this thread, as a plain read loop
    // reads it, and from now on without workers.
    crew_.Stop();
    workers_ = 0;
    number();
    batch.crew = nullptr;
    ReadAll(&batch);
  }
  for (size_t p = 0; p < count; ++p) {
    StretchedSpan& span = spans[p];
    const uint64_t failedAt = batch.state[p].failedAt.load(std::memory_order_relaxed);
    span.readFailed = failedAt != kNoFailure;
    span.failedAt = span.readFailed ? failedAt : 0;
    span.crc = batch.state[p].crc.Value();
  }
}

void StretchReader::Read(StretchedSpan* spans, size_t count)
{
  for (size_t done = 0; done < count; done += kSpansPerBatch) {
    ReadBatch(spans + done, std::min(count - done, kSpansPerBatch));
  }
}

}  // namespace kdx
