// The update client's pieces that decide what a run goes on from: the answer's Content-Range and
// ETag as a hostile server may write them, the CRC-32 taken piece by piece, and the kept
// download swept of what no listed file owns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kdxhost/file_list.h"
#include "kdxhost/partial_download.h"
#include "kdxhost/update_download.h"

namespace kdx::tools {
namespace {

namespace fs = std::filesystem;

TEST(UpdateClientTest, ContentRangeMustAnswerTheRangeAskedFor)
{
  struct Case {
    const char* value;
    uint64_t from;
    uint64_t size;
    bool answers;
  };
  const Case cases[] = {
      {"bytes 100-199/200", 100, 200, true},
      {"bytes 100-199/*", 100, 200, true},
      {"bytes 0-0/1", 0, 1, true},
      {"bytes 99-199/200", 100, 200, false},   // starts before the kept bytes end
      {"bytes 101-199/200", 100, 200, false},  // leaves a gap
      {"bytes 100-198/200", 100, 200, false},  // stops short of the end
      {"bytes 100-200/201", 100, 200, false},  // another file's size
      {"bytes 100-199/201", 100, 200, false},
      {"bytes 100-199", 100, 200, false},
      {"bytes=100-199/200", 100, 200, false},
      {"items 100-199/200", 100, 200, false},
      {"bytes -199/200", 100, 200, false},
      {"bytes +100-199/200", 100, 200, false},
      {"bytes 100-199/200 ", 100, 200, false},
      {"bytes 100-199/200/200", 100, 200, false},
      {"bytes 100-1-99/200", 100, 200, false},
      {"bytes 18446744073709551716-199/200", 100, 200, false},  // would wrap to 100
      {"", 100, 200, false},
      {"bytes 0--1/0", 0, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ContentRangeAnswers(c.value, c.from, c.size), c.answers) << "'" << c.value << "'";
}

TEST(UpdateClientTest, OnlyAStrongPrintableEtagCanTieARange)
{
  EXPECT_TRUE(IsStrongEtag("\"5f3c-1a2b\""));
  EXPECT_TRUE(IsStrongEtag("\"\""));
  EXPECT_FALSE(IsStrongEtag("W/\"5f3c-1a2b\""));  // weak: equal meaning, not equal bytes
  EXPECT_FALSE(IsStrongEtag("5f3c-1a2b"));
  EXPECT_FALSE(IsStrongEtag("\"5f3c"));
  EXPECT_FALSE(IsStrongEtag("\"a\"b\""));
  EXPECT_FALSE(IsStrongEtag("\"a b\""));
  EXPECT_FALSE(IsStrongEtag("\"a\r\nRange: bytes=0-\""));
  EXPECT_FALSE(IsStrongEtag("\"" + std::string(255, 'a') + "\""));
  EXPECT_TRUE(IsStrongEtag("\"" + std::string(254, 'a') + "\""));
}

TEST(UpdateClientTest, FileCrc32GoesOnPieceByPiece)
{
  const std::string check = "123456789";
  EXPECT_EQ(FileCrc32(check.data(), check.size()), 0xCBF43926u);
  for (size_t cut = 0; cut <= check.size(); ++cut) {
    const uint32_t head = FileCrc32(check.data(), cut);
    EXPECT_EQ(FileCrc32(check.data() + cut, check.size() - cut, head), 0xCBF43926u) << "cut at " << cut;
  }
}

class KeptDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    install_ =
        fs::temp_directory_path() / ("kdx-kept-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(install_);
    fs::create_directories(install_);
  }
  void TearDown() override { fs::remove_all(install_); }

  std::string InstallFolder() const { return install_.string() + static_cast<char>(fs::path::preferred_separator); }
  fs::path Kept(const std::string& rel) const { return install_ / kPartialFolderName / fs::path(rel); }
  static void Write(const fs::path& path, const std::string& bytes)
  {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path install_;
  const std::vector<ListedFile> files_ = {{"zt822015/zt100pkg-2.6.1208", 10, 1}, {"zt822013/zt100170.dll", 56, 2}};
  const std::string list_ = "zt822015/zt100pkg-2.6.1208 10 00000001\nzt822013/zt100170.dll 56 00000002\n";
};

TEST_F(KeptDownloadTest, TheSameListKeepsItsFilesAndSweepsOutTheRest)
{
  PartialDownload partial(InstallFolder());
  bool reused = true;
  std::string error;
  ASSERT_TRUE(partial.Prepare(list_, files_, &reused, &error)) << error;
  EXPECT_FALSE(reused);
  EXPECT_TRUE(fs::is_directory(Kept("files/zt822015")));
  EXPECT_TRUE(fs::is_directory(Kept("tags/zt822013")));
  Write(partial.DataPath(files_[0]), "01234");
  ASSERT_TRUE(partial.KeepTag(files_[0], "\"v1\""));
  // What a run that was ended, or anyone else, may have left.
  Write(Kept("files/zt822015/zt100pkg-2.6.1207"), "old");
  Write(Kept("tags/zt822015/zt100pkg-2.6.1208.new"), "\"v0\"");
  Write(Kept("list.new"), "another");
  Write(Kept("files/zt822099/zt100101.dll"), "stray");
  fs::create_directories(Kept("files/zt822013/zt100170.dll"));  // a folder where a file goes

  PartialDownload again(InstallFolder());
  ASSERT_TRUE(again.Prepare(list_, files_, &reused, &error)) << error;
  EXPECT_TRUE(reused);
  EXPECT_EQ(fs::file_size(again.DataPath(files_[0])), 5u);
  EXPECT_EQ(again.KeptTag(files_[0]), "\"v1\"");
  EXPECT_EQ(again.KeptTag(files_[1]), "");
  for (const char* stray : {"files/zt822015/zt100pkg-2.6.1207", "tags/zt822015/zt100pkg-2.6.1208.new", "list.new",
                            "files/zt822099", "files/zt822013/zt100170.dll"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(Kept(stray)))) << stray;
  EXPECT_TRUE(fs::is_directory(Kept("files/zt822013")));
}

TEST_F(KeptDownloadTest, AnotherListOrAPlantedNameStartsAfresh)
{
  PartialDownload partial(InstallFolder());
  bool reused = false;
  std::string error;
  ASSERT_TRUE(partial.Prepare(list_, files_, &reused, &error)) << error;
  Write(partial.DataPath(files_[0]), "01234");
  const std::vector<ListedFile> other = {files_[1]};
  ASSERT_TRUE(partial.Prepare("zt822013/zt100170.dll 56 00000002\n", other, &reused, &error)) << error;
  EXPECT_FALSE(reused);
  EXPECT_FALSE(fs::exists(partial.DataPath(files_[0])));
  EXPECT_FALSE(fs::exists(Kept("files/zt822015")));

  // A file where the folder goes is taken away, not written through.
  ASSERT_TRUE(partial.Remove());
  Write(install_ / kPartialFolderName, "planted");
  ASSERT_TRUE(partial.Prepare(list_, files_, &reused, &error)) << error;
  EXPECT_FALSE(reused);
  EXPECT_TRUE(fs::is_directory(install_ / kPartialFolderName));
#if !defined(_WIN32)
  // A link in the kept download is removed as the link; what it points to stays.
  const fs::path outside = install_ / "outside";
  fs::create_directories(outside);
  Write(outside / "zt100170.dll", "mine");
  fs::remove_all(Kept("files/zt822013"));
  fs::create_directory_symlink(outside, Kept("files/zt822013"));
  ASSERT_TRUE(partial.Prepare(list_, files_, &reused, &error)) << error;
  EXPECT_TRUE(reused);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(Kept("files/zt822013"))));
  EXPECT_TRUE(fs::exists(outside / "zt100170.dll"));
#endif
}

TEST_F(KeptDownloadTest, StaleDownloadFoldersOfEarlierClientsGo)
{
  for (const char* name : {"kdx-download-0badf00d", "kdx-download-12345678"})
    Write(install_ / name / "zt100101.dll", "x");
  for (const char* name : {"kdx-download-keep", "kdx-download-0badf00g", "kdx-download-0badf00", "ZT11"})
    fs::create_directories(install_ / name);
  EXPECT_EQ(RemoveStaleDownloadFolders(InstallFolder()), 2u);
  EXPECT_FALSE(fs::exists(install_ / "kdx-download-0badf00d"));
  EXPECT_FALSE(fs::exists(install_ / "kdx-download-12345678"));
  for (const char* name : {"kdx-download-keep", "kdx-download-0badf00g", "kdx-download-0badf00", "ZT11"})
    EXPECT_TRUE(fs::exists(install_ / name)) << name;
}

}  // namespace
}  // namespace kdx::tools
