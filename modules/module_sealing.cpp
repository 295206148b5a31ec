// SealModulePayloads: the keys on the calling thread, the scrambling and the CRC in stretches on
// a crew of workers (CrcInStretches), in a fault guard of its own.
#include "modules/module_sealing.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/bulk_sharing.h"
#include "common/crc.h"
#include "common/owned_array.h"
#include "common/stretch_crc.h"
#include "common/work_crew.h"
#include "format/rolling_xor.h"
#include "modules/container.h"
#include "platform/guard.h"

namespace kdx {
namespace {

// A stretch is this many bytes (the last of a payload shorter): whole periods of the scrambler's
// keystream, so that every stretch starts at the keystream's first byte.
constexpr size_t kStretchBytes = 2048 * kRollingXorPeriod;
static_assert(kStretchBytes % kRollingXorPeriod == 0, "stretches start where the keystream does");
// Work of fewer stretches in all is done on the calling thread alone: starting threads would cost
// more than they save.
constexpr size_t kShareFrom = 4;
// Payloads are sealed this many at a time (a store has thirty tables).
constexpr size_t kBatch = 32;

constinit BulkSharingSetting g_sharing(kStretchBytes, kShareFrom, kRollingXorPeriod);
std::atomic<bool> g_workerFault{false};
std::atomic<bool> g_midwayFault{false};

void FaultBody(void*) { RaiseAccessViolationForTest(); }

// The guard of the workers' stretches.
bool GuardOnWorker(void (*body)(void*), void* context)
{
  if (g_workerFault.exchange(false)) body = FaultBody;
  return RunGuarded(body, context);
}

// Scrambles a stretch with its payload's keystream and continues the CRC over it: the stretch
// starts a whole number of periods into the payload, so at the keystream's first byte.
uint32_t ScrambleStretch(const void* context, uint8_t* bytes, size_t offset, size_t length, uint32_t crc)
{
  (void)offset;
  uint8_t keystream[kRollingXorPeriod];
  RollingXorKeystream(StartByteOfKey(static_cast<const WrapHeader*>(context)->key), keystream);
  crc = XorThenCrc32512(bytes, length, crc, keystream);
  if (g_midwayFault.exchange(false)) RaiseAccessViolationForTest();
  return crc;
}

struct Scrambling {
  CrcBlock* blocks;
  size_t count;
  size_t stretchBytes;
  WorkCrew* crew;
  CrcStretch* list;
  size_t listSize;
  bool whole = false;  // every stretch was scrambled, none left in an unknown state
};

void ScrambleBody(void* context)
{
  auto& s = *static_cast<Scrambling*>(context);
  s.whole = CrcInStretches(s.blocks, s.count, s.stretchBytes, ScrambleStretch, s.crew, s.list, s.listSize);
}

// Scrambles the blocks, the crew and the list of stretches outside the guard. False when a fault
// ended the work, with the workers stopped and the list given back.
bool ScrambleBlocks(CrcBlock* blocks, size_t count, const BulkSharing& sharing)
{
  const size_t stretches = CrcStretchCount(blocks, count, sharing.stretchBytes);
  OwnedArray<CrcStretch> list;
  WorkCrew crew(1, GuardOnWorker);
  // Without memory for the list or a thread, the calling thread scrambles alone.
  if (sharing.workers > 0 && stretches >= sharing.shareFrom && list.Reset(stretches)) (void)crew.Start(sharing.workers);
  Scrambling work{blocks, count, sharing.stretchBytes, &crew, list.Data(), list.Capacity()};
  const bool returned = RunGuarded(ScrambleBody, &work);
  crew.Stop();
  return returned && work.whole;
}

}  // namespace

size_t SealModulePayloads(PayloadSeal* payloads, size_t count)
{
  if (payloads == nullptr) return 0;
  size_t keyed = 0;
  for (; keyed < count; ++keyed) {
    PayloadSeal& p = payloads[keyed];
    p.header.payloadLength = static_cast<uint32_t>(p.length);
    p.header.payloadCrc = 0;
    p.header.key = 0;
    if (p.length != 0 && !NewModuleKey(&p.header.key)) break;
  }
  const BulkSharing sharing = g_sharing.Current();
  for (size_t first = 0; first < keyed; first += kBatch) {
    CrcBlock blocks[kBatch];
    const size_t n = std::min(kBatch, keyed - first);
    for (size_t i = 0; i < n; ++i) {
      PayloadSeal& p = payloads[first + i];
      blocks[i] = CrcBlock{p.records, p.length, &p.header, 0xFFFFFFFFu};
    }
    // Everything of the work is given back by now: the fault goes where it would have gone.
    if (!ScrambleBlocks(blocks, n, sharing)) PassFaultOn();
    for (size_t i = 0; i < n; ++i) {
      if (payloads[first + i].length != 0) payloads[first + i].header.payloadCrc = blocks[i].crc;
    }
  }
  return keyed;
}

void SetSealingSharingForTest(size_t workers, size_t stretchPeriods, size_t shareFrom)
{
  g_sharing.SetForTest(workers, stretchPeriods, shareFrom);
}

void SetSealingWorkerFaultForTest() { g_workerFault.store(true); }

void SetSealingMidwayFaultForTest() { g_midwayFault.store(true); }

void ResetSealingSharing()
{
  g_sharing.Reset();
  g_workerFault.store(false);
  g_midwayFault.store(false);
}

}  // namespace kdx
