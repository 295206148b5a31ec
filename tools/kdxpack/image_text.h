// The text description of an update image that `kdxpack image` reads: one image for a table or
// the linked group, or a bundle of nested images, with their update records.
//
//   # a comment runs to the end of its line; blank lines are ignored
//   bundle FIRST SECOND            a bundle; its nested images follow, up to its "end"
//   image TARGET FIRST SECOND      TARGET: a module number (107) or "group" (the linked group, 180)
//   OPERATION TABLE INDEX [WORD ...] [key=BYTE]
//   end                            closes the innermost image or bundle
//
// FIRST and SECOND are versions "major.minor.build[.serial]". OPERATION is append, insert,
// delete or replace, optionally followed by +enclosed and/or +join (the range follow-up flags),
// or a raw operation word as a number. TABLE is the record's module number, INDEX the record
// index. The WORDs are the record's little-endian u32 values from its start; words left out are
// 0. key=BYTE sets the record's scrambling key byte (by default one is chosen per record).
// Numbers are decimal or 0x hexadecimal. The description holds exactly one image or bundle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/version.h"

namespace kdx::tools {

struct DescribedRecord {
  int line = 0;
  uint16_t operation = 0;
  uint8_t table = 0;
  uint32_t index = 0;
  std::vector<uint32_t> words;  // at most recordWidth / 4
  bool hasKey = false;
  uint8_t key = 0;
};

struct DescribedImage {
  int line = 0;
  bool bundle = false;
  uint16_t kind = 0;  // module number or 180; for a bundle set when it is written
  DataVersion first;
  DataVersion second;
  std::vector<DescribedRecord> records;  // an image's
  std::vector<DescribedImage> nested;    // a bundle's
};

// Parses a description. Throws UsageError("SOURCE:LINE: what is wrong") on any fault, and
// UsageError("SOURCE is not a text description ...") for a text with control bytes in it.
DescribedImage ParseImageDescription(const std::string& text, const std::string& sourceName);

// What the build refuses in an image's or a bundle's two versions: minor fields that differ or
// lie above 6, a first version newer than the second; empty when there is nothing.
std::string VersionPairProblem(const DataVersion& first, const DataVersion& second);
// Throws UsageError("SOURCE:LINE: ...") for the first image or bundle of a parsed description
// that the build would refuse for its versions or for a record of a table the image is not for.
void CheckDescribedImage(const DescribedImage& described, const std::string& sourceName);

// A version text of three or four dot-separated decimal fields; false for anything else.
bool ParseVersionText(const std::string& text, DataVersion* version);

}  // namespace kdx::tools
