// The driver of fuzz targets built without libFuzzer: feeds every file of the folders (or the
// files) named on the command line to LLVMFuzzerTestOneInput, so that the seed corpus and every
// saved finding run as a plain regression test. A folder given with --required must hold at
// least one file; a missing optional folder is passed over.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

bool ReadInput(const fs::path& path, std::vector<uint8_t>* bytes)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The regular files of a folder in name order, or the path itself when it is a file.
std::vector<fs::path> InputsOf(const fs::path& path)
{
  std::vector<fs::path> inputs;
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    inputs.push_back(path);
    return inputs;
  }
  if (!fs::is_directory(path, error)) return inputs;
  for (const auto& entry : fs::recursive_directory_iterator(path, error)) {
    if (entry.is_regular_file(error) && entry.path().filename().string()[0] != '.') inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv)
{
  size_t replayed = 0;
  bool required = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--required") {
      required = true;
      continue;
    }
    const std::vector<fs::path> inputs = InputsOf(arg);
    if (inputs.empty() && required) {
      std::fprintf(stderr, "no inputs in %s\n", arg.c_str());
      return 2;
    }
    required = false;
    for (const auto& input : inputs) {
      std::vector<uint8_t> bytes;
      if (!ReadInput(input, &bytes)) {
        std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
        return 2;
      }
      std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.string().c_str(), bytes.size());
      // Like libFuzzer, an empty input still comes with a valid pointer.
      static const uint8_t kNoBytes[1] = {0};
      (void)LLVMFuzzerTestOneInput(bytes.empty() ? kNoBytes : bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", replayed);
  return 0;
}
