// Benchmarks of the store verification against `cat` of the same thirty files, on the dense
// generated store and on two spread-key stores of the shape `kdxpack init` makes, and of the
// update build of 100 000 changes on the dense store.
//
//   kdx_bench_store generate --dir=D      writes the dense store into D/store/, the update into
//                                         D/update/ and the spread stores into
//                                         D/spread-256/zt822013/ and D/spread-1024/zt822013/
//                                         (skipped when already there)
//   kdx_bench_store peak-verify --dir=D [--store=N]
//                                         one VerifyStore of store N (0 dense, 1 and 2 the spread
//                                         ones) in a fresh process; prints its peak resident
//                                         size, the store's size and its records
//   kdx_bench_store --dir=D [benchmark flags]
//
// The benchmarks of the verification and of `cat` take the store's number as their argument.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/spread_store.h"
#include "bench/store_generator.h"
#include "common/memory.h"
#include "pipeline/backup.h"
#include "pipeline/update_build.h"
#include "common/paths.h"
#include "engine/slot_table.h"
#include "engine/state.h"
#include "engine/verify.h"
#include "format/file_headers.h"
#include "store/atomic_file.h"
#include "store/layout.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kdx::bench::FilesTheUpdateChanges;

std::string g_dir;

std::string StoreDir() { return g_dir + "/store/"; }
std::string UpdateDir() { return g_dir + "/update/"; }
std::string WorkDir() { return g_dir + "/work/"; }
// Written last by `generate`: a store without it is made again.
std::string DoneMark() { return g_dir + "/generated-v2"; }

// MiB of records of the spread stores 1 and 2.
constexpr uint64_t kSpreadStoreMiB[] = {256, 1024};
constexpr int kStoreCount = 3;

std::string SpreadFolder(int store) { return g_dir + "/spread-" + std::to_string(kSpreadStoreMiB[store - 1]) + "/"; }
// The live folder of store 0 (dense), 1 or 2 (spread).
std::string StoreDir(int store) { return store == 0 ? StoreDir() : SpreadFolder(store) + "zt822013/"; }

std::vector<std::string> ModuleFiles(const std::string& dir)
{
  kdx::ModuleSlot slots[kdx::kSlotCount];
  kdx::SetUpSlotTable(slots);
  std::vector<std::string> files;
  for (const auto& slot : slots) files.push_back(dir + slot.fileName);
  return files;
}

std::vector<std::string> UpdateInputs() { return {UpdateDir() + "update-180.img", UpdateDir() + "zt100170.dll"}; }

// Store roots of 15 000, 30 000 and 60 000 version-folder files, for the loading of the state.
constexpr size_t kStateFiles[] = {15000, 30000, 60000};
std::string StateRoot(size_t files) { return g_dir + "/state-" + std::to_string(files) + "/"; }

int Generate()
{
  for (const size_t files : kStateFiles) {
    const std::string mark = StateRoot(files) + "generated";
    if (fs::exists(mark)) continue;
    fs::remove_all(StateRoot(files));
    fs::create_directories(StateRoot(files));
    std::FILE* made = nullptr;
    if (!kdx::bench::GenerateVersionFolderStore(StateRoot(files), files) ||
        (made = std::fopen(mark.c_str(), "w")) == nullptr) {
      std::fprintf(stderr, "generating the store in %s failed\n", StateRoot(files).c_str());
      return 1;
    }
    std::fclose(made);
  }
  if (fs::exists(DoneMark())) return 0;
  fs::remove_all(StoreDir());
  fs::remove_all(UpdateDir());
  for (int store = 1; store < kStoreCount; ++store) fs::remove_all(SpreadFolder(store));
  fs::create_directories(StoreDir());
  fs::create_directories(UpdateDir());
  std::vector<std::string> inputs;
  if (!kdx::bench::GenerateStore(StoreDir()) || !kdx::bench::GenerateUpdate(UpdateDir(), &inputs)) {
    std::fprintf(stderr, "generating the store in %s failed\n", g_dir.c_str());
    return 1;
  }
  for (int store = 1; store < kStoreCount; ++store) {
    if (kdx::bench::GenerateSpreadStore(SpreadFolder(store), kSpreadStoreMiB[store - 1] << 20) != StoreDir(store)) {
      std::fprintf(stderr, "generating the store in %s failed\n", SpreadFolder(store).c_str());
      return 1;
    }
  }
  for (int store = 0; store < kStoreCount; ++store) {
    if (kdx::VerifyStore(StoreDir(store).c_str()) != 0) {
      std::fprintf(stderr, "the generated store %s does not verify\n", StoreDir(store).c_str());
      return 1;
    }
  }
  std::FILE* mark = std::fopen(DoneMark().c_str(), "w");
  if (mark == nullptr) return 1;
  std::fclose(mark);
  return 0;
}

// Bytes of the thirty module files of a store and the records they hold.
uintmax_t StoreBytes(const std::string& dir, uintmax_t* records)
{
  kdx::ModuleSlot slots[kdx::kSlotCount];
  kdx::SetUpSlotTable(slots);
  uintmax_t bytes = 0;
  *records = 0;
  for (const auto& slot : slots) {
    const uintmax_t size = fs::file_size(dir + slot.fileName);
    bytes += size;
    *records += (size - kdx::kWrapHeaderSize) / slot.recordWidth;
  }
  return bytes;
}

int PeakVerify(int store)
{
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const kdx::Result result = kdx::VerifyStore(StoreDir(store).c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  uintmax_t records = 0;
  const uintmax_t storeBytes = StoreBytes(StoreDir(store), &records);
  std::printf("result=%u peak_rss_kib=%ld start_rss_kib=%ld store_bytes=%ju records=%ju\n", result, usage.ru_maxrss,
              before.ru_maxrss, storeBytes, records);
  return result == 0 ? 0 : 1;
}

void BM_VerifyStore(benchmark::State& state)
{
  const std::string dir = StoreDir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (kdx::VerifyStore(dir.c_str()) != 0) {
      state.SkipWithError("the store does not verify");
      return;
    }
  }
  uintmax_t records = 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * StoreBytes(dir, &records)));
}

// The same on the calling thread alone, the yardstick of the update build (which runs on one
// thread): the work of reading and testing the store once.
void BM_VerifyStoreAlone(benchmark::State& state)
{
  kdx::SetVerificationSharingForTest(0, 32, 4);
  BM_VerifyStore(state);
  kdx::ResetVerificationSharing();
}

// `cat` of the thirty module files to /dev/null, started and waited for as a child process.
void BM_CatStoreFiles(benchmark::State& state)
{
  const std::string dir = StoreDir(static_cast<int>(state.range(0)));
  std::vector<std::string> args = ModuleFiles(dir);
  args.insert(args.begin(), "cat");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cat failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  uintmax_t records = 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * StoreBytes(dir, &records)));
}

// Puts back the files a build changes, from the generated store, and flushes them, as the
// files of a live store would be: clean in the page cache, with no write-back under way that
// the timed build would have to wait for when it truncates them.
bool RestoreWorkStore()
{
  std::error_code error;
  for (const auto& name : FilesTheUpdateChanges()) {
    const std::string target = WorkDir() + name;
    fs::copy_file(StoreDir() + name, target, fs::copy_options::overwrite_existing, error);
    if (error) return false;
    const int fd = open(target.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const bool flushed = fsync(fd) == 0;
    close(fd);
    if (!flushed) return false;
  }
  return true;
}

// Runs step(folder, input slots) once per iteration on a copy of the store, with the files a
// build changes put back from the generated store before each (not timed). step answers an
// error text, or null.
template <typename Step>
void RunOnWorkStore(benchmark::State& state, Step&& step)
{
  std::error_code error;
  fs::remove_all(WorkDir(), error);
  fs::copy(StoreDir(), WorkDir(), error);
  if (error) {
    state.SkipWithError("cannot copy the store");
    return;
  }
  std::vector<char> inputs(2 * kdx::kPathSlotSize, 0);
  const std::vector<std::string> paths = UpdateInputs();
  for (size_t i = 0; i < paths.size(); ++i)
    std::snprintf(&inputs[i * kdx::kPathSlotSize], kdx::kPathSlotSize, "%s", paths[i].c_str());
  const std::string dir = WorkDir();
  for (auto _ : state) {
    state.PauseTiming();
    if (!RestoreWorkStore()) {
      state.SkipWithError("cannot restore the work store");
      break;
    }
    state.ResumeTiming();
    if (const char* failed = step(dir.c_str(), inputs.data())) {
      state.SkipWithError(failed);
      break;
    }
  }
}

void BM_BuildStoreUpdate(benchmark::State& state)
{
  bool checked = false;
  RunOnWorkStore(state, [&](const char* dir, const char* inputs) -> const char* {
    if (kdx::BuildStoreUpdate(dir, inputs, 2) != 0) return "the build failed";
    if (!checked) {
      // The update keeps the store sound: its result must verify.
      state.PauseTiming();
      checked = true;
      if (kdx::VerifyStore(dir) != 0) return "the built store does not verify";
      state.ResumeTiming();
    }
    return nullptr;
  });
}

// What a build does between its backup and its commit: the update build, the verification of
// the whole store and the flush of the files the build wrote, which the disk works off meanwhile.
void BM_BuildVerifyAndFlush(benchmark::State& state)
{
  RunOnWorkStore(state, [](const char* dir, const char* inputs) -> const char* {
    kdx::UnflushedFiles unflushed;
    kdx::WritebackAhead ahead;
    if (kdx::BuildStoreUpdate(dir, inputs, 2, &unflushed, &ahead) != 0 || kdx::VerifyStore(dir) != 0 ||
        !kdx::FlushFiles(dir, unflushed.list, unflushed.count)) {
      return "the build, its verification or the flush failed";
    }
    return nullptr;
  });
}

// Loading the store state (what process attach and a reload do) from a store whose version
// folders hold the given number of files.
void BM_LoadStoreState(benchmark::State& state)
{
  const auto files = static_cast<size_t>(state.range(0));
  const std::string root = StateRoot(files);
  kdx::StoreState loaded{};
  for (auto _ : state) {
    if (kdx::LoadStoreState(root.c_str(), &loaded) != 0 || loaded.packages.count != files) {
      state.SkipWithError("the state did not load every file");
      break;
    }
  }
  (void)kdx::ClearStoreState(&loaded);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

// What the system calls alone cost that loading the state makes for each update image of the
// version folders of BM_LoadStoreState's stores: each folder listed, and each file in it opened
// by name, sized and typed by one fstat, read whole and closed. The floor of that load.
void BM_ReadVersionFolderFiles(benchmark::State& state)
{
  const auto files = static_cast<size_t>(state.range(0));
  const std::string folders = StateRoot(files) + kdx::kVersionFolders;
  std::vector<uint8_t> buffer(1 << 16);
  for (auto _ : state) {
    size_t read = 0;
    DIR* top = ::opendir(folders.c_str());
    for (const dirent* d = top != nullptr ? ::readdir(top) : nullptr; d != nullptr; d = ::readdir(top)) {
      if (d->d_name[0] == '.') continue;
      DIR* folder = ::opendir((folders + d->d_name).c_str());
      if (folder == nullptr) continue;
      for (const dirent* e = ::readdir(folder); e != nullptr; e = ::readdir(folder)) {
        if (e->d_name[0] == '.') continue;
        const int fd = ::openat(::dirfd(folder), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= buffer.size() &&
            ::read(fd, buffer.data(), static_cast<size_t>(st.st_size)) == st.st_size)
          ++read;
        if (fd >= 0) ::close(fd);
      }
      ::closedir(folder);
    }
    if (top != nullptr) ::closedir(top);
    if (read != files) {
      state.SkipWithError("not every file was read");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}

// The backup step of a build on the spread store of 256 MiB: every live file given a second
// name in "backup/" (or copied where the file system has no such names), read for its digest
// and flushed. Argument 0: the backup folder holds what the last backup left, as before every
// build but the first (a build changes few tables); 1: it holds files of its own, copied
// outside the timing, as after a build that replaced every table.
void BM_BackupLiveStore(benchmark::State& state)
{
  const std::string root = SpreadFolder(1);
  const bool overCopies = state.range(0) == 1;
  // What the last backup left, whatever ran on the store before.
  char* first = nullptr;
  size_t firstUsed = 0;
  if (!overCopies) (void)kdx::BackupLiveStore(root.c_str(), &first, &firstUsed);
  kdx::Release(first);
  for (auto _ : state) {
    if (overCopies) {
      state.PauseTiming();
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root + "zt822013/", ec)) {
        const fs::path backedUp = fs::path(root) / "backup" / entry.path().filename();
        const fs::path copy = backedUp.string() + ".copy";
        if (!fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing, ec)) continue;
        // Flushed, as a build leaves every file it wrote: the timed backup pays for no write-back
        // of the set-up's own.
        const int fd = ::open(copy.c_str(), O_RDONLY);
        if (fd >= 0) {
          (void)::fsync(fd);
          ::close(fd);
        }
        fs::rename(copy, backedUp, ec);
      }
      state.ResumeTiming();
    }
    char* names = nullptr;
    size_t used = 0;
    (void)kdx::BackupLiveStore(root.c_str(), &names, &used);
    const bool all = names != nullptr && used >= 31 * 13;
    kdx::Release(names);
    if (!all) {
      state.SkipWithError("the backup did not list every file");
      break;
    }
  }
}

// The rows' arguments: the backup without and with an earlier run's copies in place, the
// version folder at three file counts, and each generated store.
void OverCopies(benchmark::internal::Benchmark* b) { b->ArgName("over_copies")->Arg(0)->Arg(1); }
void OverFileCounts(benchmark::internal::Benchmark* b) { b->ArgName("files")->Arg(15000)->Arg(30000)->Arg(60000); }
void OverStores(benchmark::internal::Benchmark* b) { b->ArgName("store")->DenseRange(0, kStoreCount - 1); }
void FirstStore(benchmark::internal::Benchmark* b) { b->ArgName("store")->Arg(0); }
void NoArguments(benchmark::internal::Benchmark*) {}

// Every row, in the order they run, timed in milliseconds of wall-clock time.
void RegisterRows()
{
  struct Row {
    const char* name;
    void (*run)(benchmark::State&);
    void (*arguments)(benchmark::internal::Benchmark*);
  };
  const Row rows[] = {
      {"BM_BackupLiveStore", BM_BackupLiveStore, OverCopies},
      {"BM_LoadStoreState", BM_LoadStoreState, OverFileCounts},
      {"BM_ReadVersionFolderFiles", BM_ReadVersionFolderFiles, OverFileCounts},
      {"BM_VerifyStore", BM_VerifyStore, OverStores},
      {"BM_VerifyStoreAlone", BM_VerifyStoreAlone, FirstStore},
      {"BM_BuildVerifyAndFlush", BM_BuildVerifyAndFlush, NoArguments},
      {"BM_CatStoreFiles", BM_CatStoreFiles, OverStores},
      {"BM_BuildStoreUpdate", BM_BuildStoreUpdate, NoArguments},
  };
  for (const Row& row : rows)
    benchmark::RegisterBenchmark(row.name, row.run)->Apply(row.arguments)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
  std::vector<char*> rest;
  std::string command;
  int store = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      g_dir = argv[i] + 6;
    } else if (std::strncmp(argv[i], "--store=", 8) == 0) {
      store = std::atoi(argv[i] + 8);
    } else if (i > 0 && argv[i][0] != '-' && command.empty()) {
      command = argv[i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_dir.empty()) {
    std::fprintf(stderr, "usage: %s [generate|peak-verify [--store=N]] --dir=DIR [benchmark flags]\n", argv[0]);
    return 2;
  }
  if (store < 0 || store >= kStoreCount) {
    std::fprintf(stderr, "--store is 0 to %d\n", kStoreCount - 1);
    return 2;
  }
  if (command == "generate") return Generate();
  if (command == "peak-verify") return PeakVerify(store);
  if (!command.empty()) {
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
  }
  if (!fs::exists(DoneMark())) {
    std::fprintf(stderr, "no generated store in %s: run generate first\n", g_dir.c_str());
    return 1;
  }
  RegisterRows();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
