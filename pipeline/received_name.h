// What the name of a received file makes of it: whether the build takes it, and where filing
// puts it once the build has committed. The one rule for received names, read by the build's
// classification, by filing and by the publisher's tool, so that none of them can tell a file
// apart differently from the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/version.h"

namespace kdx {

// Where filing puts a received file, by its name.
enum class ReceivedKind : uint8_t {
  // Begins or ends with "zt100170.dll", letter case aside: the information file (the build takes
  // the first input whose path ends so for its record); never filed.
  kRecord,
  // 12 characters, numbered 101 to 199 in its low 8 bits: a whole module file, installed as the
  // module file of its name when every received name has 12 characters; never filed.
  kWholeModule,
  // Numbered 0 (all 32 bits): a package, filed under its own name in "zt822015/".
  kPackage,
  // Any other number, with a version after its first 13 characters: a module update, filed as
  // those 13 characters and the version in the version's folder of "zt822012/".
  kModuleUpdate,
  // Not filed; leftOut says why.
  kLeftOut,
};

// Why a name is not filed.
enum class LeftOut : uint8_t {
  kNone,
  // Numbered other than 0, and no version (three fields) follows its first 13 characters.
  kNoVersion,
  // The name filing would give it could name something outside its folder (empty, ".", "..",
  // a separator of either kind), or the file system would not keep it as written (on Windows a
  // trailing dot or space, <>:"|?*, a control character, a device name).
  kUnfitName,
};

// The stem of a module update's name that its filed name keeps: its first 13 characters.
constexpr size_t kUpdateStemLength = 13;
// Room for a filed module update's name: the stem, "%u.%u.%u" and the terminator.
constexpr size_t kFiledNameSize = kUpdateStemLength + kVersionTextSize;

struct ReceivedName {
  ReceivedKind kind = ReceivedKind::kLeftOut;
  LeftOut leftOut = LeftOut::kNone;
  // The decimal number after the name's first five characters (sign allowed, 32-bit wrap, 0
  // without a digit); filing reads all of it, the build its low 8 bits (table).
  int32_t number = 0;
  uint8_t table = 0;
  // table is 0 or 101 to 199: the build is handed the file (a whole file or an update image);
  // otherwise it takes no part in the build, though it may still be filed.
  bool taken = false;
  // Exactly 12 characters: when every received name is plain, the build installs the files
  // whole under their names instead of applying them.
  bool plain = false;
  // kModuleUpdate: the version after the stem, and the name filing gives the file (the stem
  // followed by "%u.%u.%u" of that version; the version folder is the same text). A package
  // keeps its own name; filedName is then empty.
  DataVersion version{};
  char filedName[kFiledNameSize] = {};
};

// The answer for the length characters at name (a file name, without its folder; a terminator
// after them is not needed). A name longer than a path slot is left out as unfit.
ReceivedName ClassifyReceivedName(const char* name, size_t length);

}  // namespace kdx
