// The signed index of a publication: what a publisher released, bound to one store state, and
// the tests a client makes of it before it downloads or builds anything.
//
// The index is plain text, signed as a whole by the publisher's key (the signature is detached,
// in a file beside it). Its lines, in this order:
//
//   kdx30952 publication 1
//   publisher NAME                   the publisher's name for the store (letters, digits, . _ -)
//   target VERSION                   the store's version the publication brings a client to
//   published YYYY-MM-DDTHH:MM:SSZ   when it was signed (UTC)
//   expires YYYY-MM-DDTHH:MM:SSZ     after this a client refuses it (a frozen server)
//   file PATH SIZE SHA256            every file a list may name, by path, ascending, once each
//   list SHA256                      the digest of every file-list answer, ascending, once each
//
// A client holds the index to the list it was answered: the list's bytes must be one of the
// listed digests, and every file the list names must be one of the index's files with its size;
// each download is cut off at the signed size and its SHA-256 compared before anything is built.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "signing/publisher_key.h"

namespace kdx::signing {

// The largest index a client reads (and a publisher writes).
constexpr size_t kLargestIndex = 16u << 20;
// How far a client's clock may be off the publisher's before a time in the index is held
// against it.
constexpr int64_t kClockToleranceSeconds = 600;

struct FileVersion {
  uint32_t fields[4] = {};  // major, minor, build, serial
};
// "M.m.b" or "M.m.b.s", decimal, each at most 2^32 - 1.
[[nodiscard]] bool ParseVersionText(std::string_view text, FileVersion* version);
int CompareVersions(const FileVersion& a, const FileVersion& b);  // <0, 0, >0
// "M.m.b.ssssss", the form the library writes.
std::string VersionText(const FileVersion& version);

struct SignedFile {
  uint64_t size = 0;
  Digest sha256{};
};

struct PublicationIndex {
  std::string publisher;
  FileVersion target;
  int64_t published = 0;  // seconds since 1970-01-01 UTC
  int64_t expires = 0;
  std::map<std::string, SignedFile> files;
  std::set<std::string> lists;  // hexadecimal SHA-256 of each list answer
};

// "YYYY-MM-DDTHH:MM:SSZ" and back.
std::string TimeText(int64_t seconds);
[[nodiscard]] bool ParseTimeText(std::string_view text, int64_t* seconds);

// The index's text (the bytes that are signed).
std::string IndexText(const PublicationIndex& index);
// Reads an index; on a refusal *error names the line and what is wrong.
[[nodiscard]] bool ParseIndex(std::string_view text, PublicationIndex* index, std::string* error);

// One line of a list answer as the client read it.
struct ListedFile {
  std::string path;
  uint64_t size = 0;
};

// What a client holds against a publication before it downloads anything: the signature over
// the index bytes by the expected key, the index's form, its times against now (with the
// clock tolerance), its target against the store's version (a publication not newer than the
// store would roll it back), and the list: its bytes one of the index's lists, each of its files
// one of the index's with the same size. On a refusal *error says which of these failed; on
// success *index holds the index, for the downloads' digests.
[[nodiscard]] bool CheckPublication(std::string_view indexText, std::string_view signatureText, const PublicKey& key,
                                    int64_t now, const FileVersion& storeVersion, std::string_view listBytes,
                                    const std::vector<ListedFile>& listed, PublicationIndex* index, std::string* error);

}  // namespace kdx::signing
