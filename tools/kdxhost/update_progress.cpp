// The download's progress: the live line on a terminal, the lines elsewhere.
#include "kdxhost/update_progress.h"

#include <cstdio>

namespace kdx::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPaintInterval = std::chrono::milliseconds(100);
// The live line stays inside 80 columns, so no terminal wraps it and '\r' reaches its start.
constexpr size_t kShownPathLength = 30;

std::string Scaled(double value, const char* unit)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return text;
}

// "12.3/64.0 MB": both in the unit of the second.
std::string PairText(uint64_t part, uint64_t whole)
{
  const double units[] = {1e9, 1e6, 1e3};
  const char* names[] = {"GB", "MB", "kB"};
  for (size_t i = 0; i < 3; ++i) {
    if (static_cast<double>(whole) >= units[i]) {
      char text[48];
      std::snprintf(text, sizeof text, "%.1f/%.1f %s", static_cast<double>(part) / units[i],
                    static_cast<double>(whole) / units[i], names[i]);
      return text;
    }
  }
  return std::to_string(part) + "/" + std::to_string(whole) + " bytes";
}

std::string TimeLeftText(double seconds)
{
  if (seconds < 0 || seconds > 360000) return "--:--";
  const auto whole = static_cast<unsigned long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
  return text;
}

std::string ShownPath(const std::string& path)
{
  if (path.size() <= kShownPathLength) return path;
  return "..." + path.substr(path.size() - (kShownPathLength - 3));
}

}  // namespace

std::string SizeText(uint64_t bytes)
{
  const auto value = static_cast<double>(bytes);
  if (value >= 1e9) return Scaled(value / 1e9, "GB");
  if (value >= 1e6) return Scaled(value / 1e6, "MB");
  if (value >= 1e4) return Scaled(value / 1e3, "kB");
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string RateText(uint64_t bytes, double seconds)
{
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  return rate >= 1e6 ? Scaled(rate / 1e6, "MB/s") : Scaled(rate / 1e3, "kB/s");
}

DownloadProgress::DownloadProgress(std::ostream& out, Mode mode, size_t fileCount, uint64_t totalBytes)
    : out_(out),
      mode_(mode),
      fileCount_(fileCount),
      totalBytes_(totalBytes),
      start_(Clock::now()),
      lastPaint_(start_ - kPaintInterval)
{
}

double DownloadProgress::seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

void DownloadProgress::BeginFile(size_t index, const ListedFile& file, uint64_t kept)
{
  index_ = index;
  file_ = file;
  fileKept_ = kept;
  fileBytes_ = kept;
  Paint(true);
}

void DownloadProgress::Advance(uint64_t bytes)
{
  fileBytes_ = bytes;
  Paint(false);
}

void DownloadProgress::DropKept()
{
  fileKept_ = 0;
  fileBytes_ = 0;
  Paint(true);
}

void DownloadProgress::EndFile(uint64_t received, double seconds, bool restarted)
{
  const uint64_t kept = restarted ? 0 : file_.size - received;
  received_ += received;
  kept_ += kept;
  doneBefore_ += file_.size;
  fileBytes_ = 0;
  if (mode_ != Mode::kLines) return;
  std::string line = "  " + file_.path + ": " + std::to_string(file_.size) + " bytes";
  if (received == 0 && !restarted) {
    line += ", kept whole from an earlier run";
  } else {
    char time[32];
    std::snprintf(time, sizeof time, " in %.3f s, ", seconds);
    line += time + RateText(received, seconds);
    if (restarted) line += "; started over, the server sent the whole file";
    if (kept > 0) line += "; " + std::to_string(kept) + " bytes of it kept from an earlier run";
  }
  out_ << line << '\n' << std::flush;
}

void DownloadProgress::Finish()
{
  if (mode_ == Mode::kSilent) return;
  const double taken = seconds();
  char time[32];
  std::snprintf(time, sizeof time, " in %.2f s (", taken);
  std::string line = "downloaded " + std::to_string(fileCount_) + (fileCount_ == 1 ? " file: " : " files: ") +
                     SizeText(received_) + time + RateText(received_, taken) + ")";
  if (kept_ > 0) line += ", " + SizeText(kept_) + " kept from an earlier run";
  if (mode_ == Mode::kLiveLine) {
    const size_t length = line.size();
    if (length < shownLength_) line.append(shownLength_ - length, ' ');
    out_ << '\r' << line << '\n' << std::flush;
    lineShown_ = false;
    shownLength_ = 0;
    return;
  }
  out_ << line << '\n' << std::flush;
}

void DownloadProgress::Break()
{
  if (mode_ != Mode::kLiveLine || !lineShown_) return;
  out_ << '\n' << std::flush;
  lineShown_ = false;
  shownLength_ = 0;
}

void DownloadProgress::Paint(bool force)
{
  if (mode_ != Mode::kLiveLine) return;
  const auto now = Clock::now();
  if (!force && now - lastPaint_ < kPaintInterval) return;
  lastPaint_ = now;
  // The rate of what came over the network in this run; what was kept is no part of it.
  const uint64_t receivedNow = received_ + (fileBytes_ - fileKept_);
  const double taken = std::chrono::duration<double>(now - start_).count();
  const uint64_t done = doneBefore_ + fileBytes_;
  const double rate = taken > 0 ? static_cast<double>(receivedNow) / taken : 0;
  const double left = rate > 0 && taken >= 0.2 ? static_cast<double>(totalBytes_ - done) / rate : -1;
  std::string line = "[" + std::to_string(index_ + 1) + "/" + std::to_string(fileCount_) + "] " +
                     ShownPath(file_.path) + " " + PairText(fileBytes_, file_.size) + ", " +
                     RateText(receivedNow, taken) + ", " + TimeLeftText(left) + " left";
  const size_t length = line.size();
  if (length < shownLength_) line.append(shownLength_ - length, ' ');
  out_ << '\r' << line << std::flush;
  shownLength_ = length;
  lineShown_ = true;
}

}  // namespace kdx::tools
