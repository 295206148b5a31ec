// CrcInStretches: the list of stretches, the jobs of the crew and the join in block order.
#include "common/stretch_crc.h"

#include "common/crc.h"

namespace kdx {
namespace {

struct Shared {
  const CrcBlock* blocks;
  StretchCrcFunction function;
  CrcStretch* list;
};

void RunStretch(const Shared& shared, CrcStretch& s)
{
  const CrcBlock& block = shared.blocks[s.block];
  s.state = 1;
  s.crc = shared.function(block.context, block.bytes + s.offset, s.offset, s.length, 0);
  s.state = 2;
}

void StretchJob(void* context, size_t index)
{
  const auto& shared = *static_cast<const Shared*>(context);
  RunStretch(shared, shared.list[index]);
}

}  // namespace

size_t CrcStretchCount(const CrcBlock* blocks, size_t count, size_t stretchBytes)
{
  if (stretchBytes == 0) stretchBytes = 1;
  size_t total = 0;
  for (size_t b = 0; b < count; ++b) {
    const size_t length = blocks[b].length;
    const size_t n = length / stretchBytes + (length % stretchBytes != 0);
    if (__builtin_add_overflow(total, n, &total)) return SIZE_MAX;
  }
  return total;
}

bool CrcInStretches(CrcBlock* blocks, size_t count, size_t stretchBytes, StretchCrcFunction function, WorkCrew* crew,
                    CrcStretch* list, size_t listSize)
{
  if (stretchBytes == 0) stretchBytes = 1;
  const size_t stretches = CrcStretchCount(blocks, count, stretchBytes);
  if (crew == nullptr || !crew->Running() || list == nullptr || listSize < stretches) {
    for (size_t b = 0; b < count; ++b) {
      CrcBlock& block = blocks[b];
      if (block.length != 0) block.crc = function(block.context, block.bytes, 0, block.length, block.crc);
    }
    return true;
  }
  size_t n = 0;
  for (size_t b = 0; b < count; ++b) {
    for (size_t offset = 0; offset < blocks[b].length; offset += stretchBytes) {
      const size_t rest = blocks[b].length - offset;
      list[n++] = CrcStretch{b, offset, rest < stretchBytes ? rest : stretchBytes, 0, 0};
    }
  }
  Shared shared{blocks, function, list};
  if (!crew->RunJobs(n, StretchJob, &shared)) {
    // A fault on a worker: what it ended before the function touched a byte is done here.
    for (size_t i = 0; i < n; ++i) {
      if (list[i].state == 1) return false;
      if (list[i].state == 0) RunStretch(shared, list[i]);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    CrcBlock& block = blocks[list[i].block];
    block.crc = Crc32Shift(block.crc, list[i].length) ^ list[i].crc;
  }
  return true;
}

}  // namespace kdx
