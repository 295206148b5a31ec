// One file of the list: what was kept read again, the rest asked for, checked as it arrives.
#include "kdxhost/update_download.h"

#include <cstdio>
#include <memory>

#include "cli/tool_support.h"
#include "platform/file_calls.h"
#include "platform/tool_calls.h"

namespace kdx::tools {
namespace {

// The longest a received byte waits in the buffer before it goes to disk.
constexpr auto kLongestUnwritten = std::chrono::milliseconds(250);

bool ParseDecimal(const std::string& text, uint64_t* value)
{
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

FileFetch Failed(FileFetch fetch, std::string why)
{
  fetch.step = Step::Failed(std::move(why));
  return fetch;
}

// Reads back what an earlier run kept of a file: its length and CRC-32 in *have and *crc.
// False when it cannot be read or is longer than the file; interrupted when a signal came.
bool ReadKept(HttpClient& client, const std::string& local, uint64_t size, std::vector<char>& buffer, uint64_t* have,
              uint32_t* crc, signing::Sha256Stream* sha)
{
  *have = 0;
  *crc = 0;
  const FileHandle in = FileOpenRead(local.c_str());
  if (in == nullptr) return false;
  uint64_t length = 0;
  bool ok = FileSize(in, &length) && length <= size;
  while (ok && *have < length && !client.interrupted()) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - *have));
    const size_t got = FileRead(in, buffer.data(), want);
    ok = got == want;
    *crc = FileCrc32(buffer.data(), got, *crc);
    if (sha != nullptr) sha->Add(buffer.data(), got);
    *have += got;
    client.Poll();  // a signal is seen between the pieces of a long file
  }
  (void)FileClose(in);
  return ok && *have == length;
}

}  // namespace

bool IsStrongEtag(const std::string& etag)
{
  if (etag.size() < 2 || etag.size() > 256 || etag.front() != '"' || etag.back() != '"') return false;
  for (size_t i = 1; i + 1 < etag.size(); ++i) {
    const auto c = static_cast<unsigned char>(etag[i]);
    if (c < 0x21 || c > 0x7E || c == '"') return false;
  }
  return true;
}

bool ContentRangeAnswers(const std::string& value, uint64_t from, uint64_t size)
{
  const std::string unit = "bytes ";
  if (size == 0 || value.compare(0, unit.size(), unit) != 0) return false;
  const size_t dash = value.find('-', unit.size());
  const size_t slash = value.find('/', unit.size());
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  uint64_t first = 0, last = 0, total = 0;
  if (!ParseDecimal(value.substr(unit.size(), dash - unit.size()), &first) ||
      !ParseDecimal(value.substr(dash + 1, slash - dash - 1), &last))
    return false;
  const std::string whole = value.substr(slash + 1);
  if (whole != "*" && (!ParseDecimal(whole, &total) || total != size)) return false;
  return first == from && last == size - 1;
}

FileFetch FetchFile(HttpClient& client, const PartialDownload& partial, size_t index, const ListedFile& file,
                    std::vector<char>& buffer, DownloadProgress& progress, const signing::Digest* signedDigest)
{
  FileFetch fetch;
  const std::string local = partial.DataPath(file);
  uint64_t have = 0;
  uint32_t crc = 0;
  // The SHA-256 of the bytes from the file's start, when there is a signed one to meet.
  std::unique_ptr<signing::Sha256Stream> sha;
  auto startOver = [&] {
    have = 0;
    crc = 0;
    if (signedDigest != nullptr) sha = std::make_unique<signing::Sha256Stream>();
  };
  startOver();
  const bool present = KindOfPath(local.c_str()) == PathKind::kFile &&
                       ReadKept(client, local, file.size, buffer, &have, &crc, sha.get());
  if (!present) startOver();
  if (client.interrupted()) {
    fetch.step = {Step::kInterrupted, "interrupted"};
    fetch.onDisk = have;
    return fetch;
  }
  const bool keptWhole = present && have == file.size && crc == file.crc32;
  if (keptWhole && (sha == nullptr || sha->Finish() == *signedDigest)) {
    fetch.kept = have;
    fetch.onDisk = have;
    progress.BeginFile(index, file, have);
    return fetch;
  }
  // Kept bytes with no tag to tie a range to, a whole file gone wrong: nothing to go on from.
  const std::string tag = partial.KeptTag(file);
  if (have == file.size || !IsStrongEtag(tag)) have = 0;
  if (have == 0 && !partial.Forget(file)) return Failed(fetch, "cannot remove " + local);
  if (have == 0) startOver();
  fetch.kept = have;
  progress.BeginFile(index, file, have);

  bool retried = false;
  for (;;) {
    std::vector<std::pair<http::field, std::string>> fields;
    if (have > 0) {
      fields.emplace_back(http::field::range, "bytes=" + std::to_string(have) + "-");
      fields.emplace_back(http::field::if_range, tag);
    }
    fetch.onDisk = have;
    Step step = client.Get(kFilesPrefix + file.path, fields, file.size);
    if (!step.done()) {
      fetch.step = step;
      return fetch;
    }
    const unsigned status = client.status();
    FileHandle out = nullptr;
    if (status == 206 && have > 0) {
      const std::string range(client.head()[http::field::content_range]);
      if (!ContentRangeAnswers(range, have, file.size)) {
        client.Close();
        (void)partial.Forget(file);
        fetch.onDisk = 0;
        return Failed(fetch, "the server sent the range '" + range.substr(0, 80) + "' for bytes " +
                                 std::to_string(have) + "- of " + std::to_string(file.size));
      }
      out = FileOpenAppend(local.c_str());
    } else if (status == 200) {
      // The whole file, whether or not a range was asked for: what was kept goes.
      if (have > 0) {
        fetch.restarted = true;
        fetch.kept = 0;
        progress.DropKept();
      }
      startOver();
      fetch.onDisk = 0;
      const std::string etag(client.head()[http::field::etag]);
      if (!partial.Forget(file) || (IsStrongEtag(etag) && !partial.KeepTag(file, etag))) {
        client.Close();
        return Failed(fetch, CannotWrite(local));
      }
      out = FileOpenWrite(local.c_str());
    } else if (status == 416 && have > 0 && !retried) {
      // The server's file is shorter than what was kept: once more from its start.
      client.Close();
      retried = true;
      fetch.restarted = true;
      fetch.kept = 0;
      startOver();
      progress.DropKept();
      if (!partial.Forget(file)) return Failed(fetch, "cannot remove " + local);
      continue;
    } else {
      client.Close();
      return Failed(fetch, "the server answered " + std::to_string(status));
    }
    if (out == nullptr) {
      client.Close();
      return Failed(fetch, CannotWrite(local));
    }
    step = client.LimitBody(file.size - have);
    if (!step.done()) {
      (void)FileClose(out);
      fetch.step = step;
      return fetch;
    }

    // The body, through the buffer: each piece checked and written once the buffer is full, the
    // answer has ended or the step failed (bytes that came before a failure are sound), and on
    // a slow link at least every quarter second, so that a run killed keeps nearly all that came.
    size_t used = 0;
    bool finished = false;
    bool writeFailed = false;
    auto written = Clock::now();
    while (!finished && step.done()) {
      size_t got = 0;
      step = client.ReadBody(buffer.data() + used, buffer.size() - used, &got, &finished);
      used += got;
      progress.Advance(have + used);
      const auto now = Clock::now();
      if (used == buffer.size() || finished || !step.done() || now - written >= kLongestUnwritten) {
        written = now;
        crc = FileCrc32(buffer.data(), used, crc);
        if (sha != nullptr) sha->Add(buffer.data(), used);
        writeFailed = FileWrite(out, buffer.data(), used) != used;
        have += used;
        fetch.received += used;
        used = 0;
        if (writeFailed) break;
      }
    }
    const bool closed = FileClose(out);
    fetch.onDisk = have;
    if (writeFailed || !closed) {
      client.Close();
      return Failed(fetch, CannotWrite(local));
    }
    if (!step.done()) {
      fetch.step = step;
      return fetch;
    }
    if (have != file.size) {
      (void)partial.Forget(file);
      fetch.onDisk = 0;
      return Failed(fetch, std::to_string(have) + " bytes where the list says " + std::to_string(file.size));
    }
    const bool crcWrong = crc != file.crc32;
    const bool shaWrong = !crcWrong && sha != nullptr && sha->Finish() != *signedDigest;
    if (crcWrong || shaWrong) {
      (void)partial.Forget(file);
      fetch.onDisk = 0;
      // What an earlier run kept may have been damaged on its disk: once more from the start.
      if (fetch.kept > 0 && !retried) {
        retried = true;
        fetch.restarted = true;
        fetch.kept = 0;
        startOver();
        progress.DropKept();
        continue;
      }
      if (shaWrong) return Failed(fetch, "its SHA-256 is not the one the publisher signed");
      char why[80];
      std::snprintf(why, sizeof why, "CRC-32 %08x where the list says %08x", static_cast<unsigned>(crc),
                    static_cast<unsigned>(file.crc32));
      return Failed(fetch, why);
    }
    return fetch;
  }
}

}  // namespace kdx::tools
