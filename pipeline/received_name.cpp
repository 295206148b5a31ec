// The one rule for received names: the build's part in a file and its place once filed.
#include "pipeline/received_name.h"

#include <cstring>

#include "common/paths.h"
#include "format/catalogue.h"
#include "format/version.h"
#include "pipeline/input_names.h"

namespace kdx {
namespace {

constexpr size_t kPlainNameLength = 12;

bool TakenByTheBuild(uint8_t table) { return table == 0 || (table >= 101 && table <= 199); }

ReceivedName LeftOutAs(ReceivedName answer, LeftOut why)
{
  answer.kind = ReceivedKind::kLeftOut;
  answer.leftOut = why;
  return answer;
}

}  // namespace

ReceivedName ClassifyReceivedName(const char* name, size_t length)
{
  ReceivedName answer;
  if (name == nullptr || length >= kPathSlotSize) return LeftOutAs(answer, LeftOut::kUnfitName);
  // A terminated copy, so that the number is read within the name and nothing after it.
  char text[kPathSlotSize];
  std::memcpy(text, name, length);
  text[length] = '\0';

  answer.number = ModuleNumberOfPath(text);
  answer.table = static_cast<uint8_t>(answer.number);
  answer.taken = TakenByTheBuild(answer.table);
  answer.plain = length == kPlainNameLength;
  if (StartsWithRecordName(text, length) || EndsWithRecordName(text, length)) {
    answer.kind = ReceivedKind::kRecord;
    return answer;
  }
  if (answer.number == 0) {
    if (NameUnfitToFile(text, length)) return LeftOutAs(answer, LeftOut::kUnfitName);
    answer.kind = ReceivedKind::kPackage;
    return answer;
  }
  if (answer.plain && answer.taken) {
    answer.kind = ReceivedKind::kWholeModule;
    return answer;
  }
  if (length <= kUpdateStemLength || !ParseVersion(text + kUpdateStemLength, &answer.version)) {
    answer.version = DataVersion{};
    return LeftOutAs(answer, LeftOut::kNoVersion);
  }
  char versionText[kVersionTextSize];
  FormatVersionFolder(answer.version, versionText, sizeof versionText);
  std::memcpy(answer.filedName, text, kUpdateStemLength);
  std::memcpy(answer.filedName + kUpdateStemLength, versionText, std::strlen(versionText) + 1);
  if (NameUnfitToFile(answer.filedName, std::strlen(answer.filedName))) {
    answer.filedName[0] = '\0';
    return LeftOutAs(answer, LeftOut::kUnfitName);
  }
  answer.kind = ReceivedKind::kModuleUpdate;
  return answer;
}

}  // namespace kdx
