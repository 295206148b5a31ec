// Fixture writers for the store's record, module files, update images, bundles and records.
#include "support/writers.h"

#include <random>
#include <stdexcept>

#include "common/crc.h"
#include "format/rolling_xor.h"
#include "modules/container.h"
#include "support/scratch.h"

namespace kdx::test {

// Assembles each binary fixture by appending fields to a fresh byte vector, so the order of the
// calls is the order of the fields on disk. Module files and update records are scrambled first
// and their CRC is taken over the scrambled bytes. Bundles and stream images fill an ImageSpec and
// go through ImageBytes, which takes its CRC over the payload as given. The functions share no
// state, and the fixed-size layouts throw a logic_error if an edit changes their length.
DataVersion Version(uint32_t major, uint32_t minor, uint32_t build, uint32_t serial)
{
  DataVersion v;
  v.major = major;
  v.minor = minor;
  v.build = build;
  v.serial = serial;
  return v;
}

bool SameVersion(const DataVersion& a, const DataVersion& b)
{
  return a.major == b.major && a.minor == b.minor && a.build == b.build && a.serial == b.serial;
}

Bytes RandomBytes(size_t n, uint32_t seed)
{
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

void PutU16(Bytes& out, uint16_t v)
{
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Lowest byte first: 0x440 becomes 40 04 00 00.
void PutU32(Bytes& out, uint32_t v)
{
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}

// Adds 16 bytes. The 28-byte module header and bundle entry and the 48-byte image header all count
// on that size.
void PutVersion(Bytes& out, const DataVersion& v)
{
  PutU32(out, v.major);
  PutU32(out, v.minor);
  PutU32(out, v.build);
  PutU32(out, v.serial);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes InfoRecordBytes(const DataVersion& current, const DataVersion& base, uint32_t failed, uint32_t stamp)
{
  const uint32_t words[14] = {
      56,         0,          0,          0,           current.major, current.minor, current.build, current.serial,
      base.major, base.minor, base.build, base.serial, failed,        stamp};
  uint32_t sum = 0;
  for (uint32_t w : words) sum += w;  // the checksum word is still 0 here
  Bytes out;
  for (int i = 0; i < 14; ++i) PutU32(out, i == 2 ? sum : words[i]);
  if (out.size() != 56) throw std::logic_error("info record is not 56 bytes");
  return out;
}

Bytes LegacyInfoRecordBytes(const DataVersion& current, const DataVersion& base, uint32_t failed)
{
  const uint32_t words[9] = {current.major, current.minor, current.build, current.serial, base.major,
                             base.minor,    base.build,    base.serial,   failed};
  uint32_t sum = 0;
  for (uint32_t w : words) sum += w;
  Bytes out;
  PutU32(out, sum);
  for (uint32_t w : words) PutU32(out, w);
  if (out.size() != 40) throw std::logic_error("legacy info record is not 40 bytes");
  return out;
}

// XOR undoes itself, so a second call with the same start byte gives the plain bytes back.
Bytes ScrambleForTest(const Bytes& plain, uint8_t start)
{
  Bytes out(plain.size());
  for (size_t j = 0; j < plain.size(); ++j) {
    // j(j-1)/2 modulo 256 depends only on j modulo 512.
    const uint64_t jj = j % 512;
    // From start 0x10 the key bytes run 0x10, 0x10, 0x11, 0x13, 0x16. The test for 0 avoids an
    // unsigned wrap in jj - 1; the product is 0 there either way.
    const auto k = static_cast<uint8_t>((start + (jj * (jj == 0 ? 0 : jj - 1)) / 2) & 0xFF);
    out[j] = static_cast<uint8_t>(plain[j] ^ k);
  }
  return out;
}

uint8_t StartByteForTest(uint32_t key)
{
  const unsigned b0 = key & 0xFF;
  const unsigned b1 = (key >> 8) & 0xFF;
  const unsigned b2 = (key >> 16) & 0xFF;
  const unsigned b3 = (key >> 24) & 0xFF;
  // Adding 256 first keeps the difference from dropping below zero for an addend up to 256.
  const unsigned left = (b1 + 256 - kStartByteAddendA) % 256;
  const unsigned right = (b0 + kStartByteAddendB) % 256;
  // The mask limits only the part built from the lower three bytes; the top byte of the key is
  // XORed in whole afterwards.
  return static_cast<uint8_t>((((left | right) & b2 & kStartByteMask) ^ b3) & 0xFF);
}

Bytes ModuleFileBytes(const Bytes& records, const DataVersion& version, uint32_t key)
{
  // Scrambling has to come before the header, whose CRC covers the scrambled bytes. The key itself
  // is stored unscrambled, and the start byte follows from it. Empty records leave just the
  // 28-byte header with length 0.
  const Bytes scrambled = ScrambleForTest(records, StartByteForTest(key));
  Bytes out;
  PutVersion(out, version);
  PutU32(out, static_cast<uint32_t>(records.size()));
  PutU32(out, Crc32(scrambled.data(), scrambled.size()));
  PutU32(out, key);
  out.insert(out.end(), scrambled.begin(), scrambled.end());
  return out;
}

void WriteModuleFileForTest(const std::string& path, const Bytes& records, const DataVersion& version, uint32_t key)
{
  WriteFileBytes(path, ModuleFileBytes(records, version, key));
}

Bytes ImageBytes(const ImageSpec& desc)
{
  uint32_t crc = Crc32(desc.payload.data(), desc.payload.size());
  // Flipping one bit guarantees a wrong value whatever the payload.
  if (desc.badCrc) crc ^= 1u;
  Bytes out;
  out.push_back(static_cast<uint8_t>(desc.magic[0]));
  out.push_back(static_cast<uint8_t>(desc.magic[1]));
  out.push_back(0);
  out.push_back(0);
  PutVersion(out, desc.first);
  PutVersion(out, desc.second);
  PutU16(out, desc.kind);
  out.push_back(0);  // flags
  out.push_back(0);  // reserved
  // An overridden length changes this field alone: the CRC and the bytes written still follow the
  // real payload.
  PutU32(out, desc.overrideLength ? desc.lengthField : static_cast<uint32_t>(desc.payload.size()));
  PutU32(out, crc);
  // Checked before the payload is appended, while the vector holds the header alone.
  if (out.size() != 48) throw std::logic_error("image header is not 48 bytes");
  out.insert(out.end(), desc.payload.begin(), desc.payload.end());
  out.insert(out.end(), desc.trailing.begin(), desc.trailing.end());
  return out;
}

Bytes UpdateRecordBytes(uint8_t moduleNumber, uint16_t op, uint32_t index, const Bytes& plainPayload, uint8_t keyByte,
                        bool badCrc)
{
  const Bytes scrambled = ScrambleForTest(plainPayload, keyByte);
  uint16_t crc = Crc16(scrambled.data(), scrambled.size());
  if (badCrc) crc = static_cast<uint16_t>(crc ^ 1u);
  Bytes out;
  PutU16(out, static_cast<uint16_t>(plainPayload.size()));
  PutU16(out, crc);
  out.push_back(keyByte);
  out.push_back(moduleNumber);
  PutU16(out, op);
  PutU32(out, index);
  out.insert(out.end(), scrambled.begin(), scrambled.end());
  return out;
}

Bytes BundlePayload(const std::vector<std::pair<DataVersion, Bytes>>& nestedImages)
{
  Bytes out;
  // The first image starts right after the entry table. Two images of 100 and 60 bytes get offsets
  // 56 and 156, in a payload of 216 bytes.
  uint32_t offset = static_cast<uint32_t>(nestedImages.size() * 28);
  for (const auto& [version, image] : nestedImages) {
    PutU32(out, 0);
    PutVersion(out, version);
    PutU32(out, offset);
    PutU32(out, static_cast<uint32_t>(image.size()));
    offset += static_cast<uint32_t>(image.size());
  }
  for (const auto& nested : nestedImages) out.insert(out.end(), nested.second.begin(), nested.second.end());
  return out;
}

Bytes BundleBytes(const DataVersion& first, const DataVersion& second,
                  const std::vector<std::pair<DataVersion, Bytes>>& nestedImages)
{
  ImageSpec desc;
  desc.first = first;
  desc.second = second;
  // Two images give 0x8002. The count has 15 bits, so at most 32767 images can be stated.
  desc.kind = static_cast<uint16_t>(0x8000u | (nestedImages.size() & 0x7FFFu));
  desc.payload = BundlePayload(nestedImages);
  return ImageBytes(desc);
}

Bytes Rec4(uint32_t key)
{
  Bytes out;
  PutU32(out, key);
  return out;
}

Bytes Rec8(uint32_t key, uint32_t x)
{
  Bytes out;
  PutU32(out, key);
  PutU32(out, x);
  return out;
}

Bytes Rec12(uint32_t key, uint32_t a, uint32_t b)
{
  Bytes out;
  PutU32(out, key);
  PutU32(out, a);
  PutU32(out, b);
  return out;
}

Bytes Rec64(uint32_t key, uint8_t fill)
{
  Bytes out(64, fill);
  // The key overwrites the first four fill bytes, lowest byte first, so the record stays 64 bytes
  // long.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(key >> (8 * i));
  return out;
}

Bytes StreamImage(uint16_t kind, const Bytes& payload, const DataVersion& first, const DataVersion& second)
{
  ImageSpec desc;
  desc.first = first;
  desc.second = second;
  desc.kind = kind;
  desc.payload = payload;
  return ImageBytes(desc);
}

std::vector<char> InputSlots(const std::vector<std::string>& paths)
{
  constexpr size_t kSlot = 520;
  // Slot i starts at i * 520, and the zero fill supplies the terminator that copy does not write.
  std::vector<char> slots((paths.empty() ? 1 : paths.size()) * kSlot, '\0');
  for (size_t i = 0; i < paths.size(); ++i) {
    // The longest path that fits is 519 bytes, which leaves one zero at the end of its slot.
    if (paths[i].size() >= kSlot) throw std::logic_error("path does not fit a slot");
    paths[i].copy(slots.data() + i * kSlot, paths[i].size());
  }
  return slots;
}

}  // namespace kdx::test
