// The failure reason: replacing, handing on with context, the text, and one record per thread.
#include "common/failure_reason.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace kdx {
namespace {

std::string Text(const FailureReason& reason, size_t size = 400)
{
  std::string out(size, '\x7F');
  DescribeFailureReason(reason, out.data(), out.size());
  return out.c_str();
}

TEST(FailureReason, TheFirstSiteNamesTheCheckAndHandingOnAddsContext)
{
  ClearFailureReason();
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kNone);
  EXPECT_EQ(Text(LastFailureReason()), "");

  // The reader records the check; the stream adds the record, the bundle its entry, and
  // neither replaces what the reader found.
  EXPECT_EQ(Refuse(DFE_BAD_DATA, FailureCheck::kRecordCrc,
                   {.table = 104, .hasValues = true, .value = 0x1234, .other = 0xBEEF}),
            DFE_BAD_DATA);
  EXPECT_EQ(RefuseAfter(DFE_BAD_DATA, FailureCheck::kRecordOperation, {.index = 3, .offset = 36}), DFE_BAD_DATA);
  EXPECT_EQ(RefuseAfter(DFE_BAD_DATA, FailureCheck::kNone, {.table = 101, .entry = 1, .index = 9}), DFE_BAD_DATA);
  const FailureReason r = LastFailureReason();
  EXPECT_EQ(r.check, FailureCheck::kRecordCrc);
  EXPECT_EQ(r.table, 104u);
  EXPECT_EQ(r.entry, 1);
  EXPECT_EQ(r.index, 3);
  EXPECT_EQ(r.offset, 36);
  EXPECT_EQ(Text(r),
            "the CRC-16 of an update record's payload does not match (bundle entry 1, table 104, "
            "record 3, offset 36, 0x00001234 where 0x0000BEEF was expected)");

  // A later refusal replaces the reason whole; handing on with nothing recorded records its own.
  EXPECT_FALSE(RefuseFalse(FailureCheck::kFileUnreadable));
  EXPECT_EQ(Text(LastFailureReason()), "a file cannot be opened or read");
  ClearFailureReason();
  (void)RefuseAfter(DFE_READ_FAILED, FailureCheck::kFileUnreadable, {.table = 139});
  EXPECT_EQ(Text(LastFailureReason()), "a file cannot be opened or read (table 139)");

  // Put back as it was read.
  RestoreFailureReason(r);
  EXPECT_EQ(Text(LastFailureReason()), Text(r));
}

TEST(FailureReason, TheTextIsCutToItsBufferAndTerminated)
{
  ClearFailureReason();
  (void)Refuse(DFE_BAD_DATA, FailureCheck::kTableOutOfOrder,
               {.table = 120, .index = 5, .hasValues = true, .value = 1, .other = 2});
  const std::string whole = Text(LastFailureReason());
  EXPECT_EQ(whole,
            "a record's key is not above the key of the record before it (table 120, record 5, "
            "0x00000001 after 0x00000002)");
  for (size_t size : {size_t{1}, size_t{10}, whole.size() - 1, whole.size(), whole.size() + 1}) {
    EXPECT_EQ(Text(LastFailureReason(), size), whole.substr(0, size - 1)) << size;
  }
}

TEST(FailureReason, EachThreadHasItsOwn)
{
  ClearFailureReason();
  (void)Refuse(DFE_BAD_DATA, FailureCheck::kBundleTooDeep);
  FailureCheck seen = FailureCheck::kBundleTooDeep;
  std::thread other([&] {
    seen = LastFailureReason().check;
    (void)Refuse(DFE_READ_FAILED, FailureCheck::kFileEmpty);
  });
  other.join();
  EXPECT_EQ(seen, FailureCheck::kNone);
  EXPECT_EQ(LastFailureReason().check, FailureCheck::kBundleTooDeep);
}

}  // namespace
}  // namespace kdx
