// The publisher's keys and signatures, the publication index and the client's tests of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kdxhost/file_list.h"
#include "signing/publication_index.h"
#include "signing/publisher_key.h"

namespace kdx::signing {
namespace {

// Tests the signing library from the bottom up: digests and keys, then key, signature and time
// texts, then the index and the verdict on a whole publication. The first fixture makes a new key
// pair for each test, so nothing depends on a stored key. The publication fixture builds on it
// with a sound index, a store one version behind, and a fixed time. Its tests copy that index or
// its text, change one thing, sign again where the signature should hold, and look at both the
// refusal and its reason.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(InitSigning());
    GenerateKeyPair(&publicKey_, &secretKey_);
  }
  PublicKey publicKey_{};
  SecretKey secretKey_{};
};

TEST_F(SigningTest, Sha256GivesThePublishedValues)
{
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Unequal pieces show that the digest depends on the bytes alone, not on how they were split
  // between calls.
  Sha256Stream pieces;
  pieces.Add("a", 1);
  pieces.Add("bc", 2);
  EXPECT_EQ(Hex(pieces.Finish()), Hex(Sha256("abc")));
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SigningTest, ASignatureHoldsOnlyForItsBytesAndItsKey)
{
  const std::string message = "kdx30952 publication 1\n";
  const Signature signature = Sign(message, secretKey_);
  EXPECT_TRUE(VerifySignature(message, signature, publicKey_));
  EXPECT_EQ(PublicKeyOf(secretKey_), publicKey_);

  std::string changed = message;
  // Flips the lowest bit of the fourth byte, turning the '3' of kdx30952 into '2'; one bit is
  // enough to void the signature.
  changed[3] ^= 1;
  EXPECT_FALSE(VerifySignature(changed, signature, publicKey_));
  EXPECT_FALSE(VerifySignature(message + "x", signature, publicKey_));
  Signature damaged = signature;
  damaged[10] ^= 0x40;
  EXPECT_FALSE(VerifySignature(message, damaged, publicKey_));
  PublicKey otherPublic{};
  SecretKey otherSecret{};
  GenerateKeyPair(&otherPublic, &otherSecret);
  EXPECT_FALSE(VerifySignature(message, signature, otherPublic));
}

TEST_F(SigningTest, KeyAndSignatureFilesReadBackAndRefuseDamage)
{
  PublicKey readPublic{};
  SecretKey readSecret{};
  Signature readSignature{};
  std::string error;
  ASSERT_TRUE(ParsePublicKeyFile(PublicKeyFileText(publicKey_), &readPublic, &error)) << error;
  ASSERT_TRUE(ParseSecretKeyFile(SecretKeyFileText(secretKey_), &readSecret, &error)) << error;
  EXPECT_EQ(readPublic, publicKey_);
  EXPECT_EQ(readSecret, secretKey_);
  const Signature signature = Sign("x", secretKey_);
  ASSERT_TRUE(ParseSignatureFile(SignatureFileText(signature), &readSignature, &error)) << error;
  EXPECT_EQ(readSignature, signature);

  std::string swappedHalf = SecretKeyFileText(secretKey_);
  // The character at size - 2 is the last one before the line end. It becomes another valid hex
  // digit, so the file still has the right form and the refusal must come from comparing the two
  // halves of the key, as the error is required to say.
  swappedHalf[swappedHalf.size() - 2] = swappedHalf[swappedHalf.size() - 2] == '0' ? '1' : '0';
  const std::string publicText = PublicKeyFileText(publicKey_);
  // Each text fails in one way. The second loses two digits and gets its line end back; the third
  // has a full-length key under the wrong heading; the last has the full 64 characters, but none
  // is a hex digit.
  const std::string cases[] = {
      "",
      publicText.substr(0, publicText.size() - 3) + "\n",          // digits short
      "kdx30952 publisher secret key\n" + Hex(publicKey_) + "\n",  // the other kind of file
      publicText + "extra\n",
      "kdx30952 publisher public key\n" + std::string(64, 'g') + "\n",
  };
  for (const std::string& text : cases) {
    // A refused parse must leave the caller's key as it was, so this one starts with a known
    // value.
    PublicKey untouched = publicKey_;
    EXPECT_FALSE(ParsePublicKeyFile(text, &untouched, &error)) << text;
    EXPECT_EQ(untouched, publicKey_);
  }
  EXPECT_FALSE(ParseSecretKeyFile(swappedHalf, &readSecret, &error));
  EXPECT_NE(error.find("halves"), std::string::npos) << error;
  EXPECT_FALSE(ParseSignatureFile("ed25519 00\n", &readSignature, &error));
  EXPECT_FALSE(ParseSignatureFile("", &readSignature, &error));
}

TEST(PublicationTimeTest, TimesReadAsUtcAndRefuseOtherForms)
{
  int64_t seconds = 0;
  ASSERT_TRUE(ParseTimeText("2027-01-04T15:55:00Z", &seconds));
  // 2027-01-04 is day 20822 after 1970-01-01: 20822 * 86400 + 57300 (15:55:00) = 1799078100.
  EXPECT_EQ(seconds, 1799078100);
  EXPECT_EQ(TimeText(seconds), "2027-01-04T15:55:00Z");
  ASSERT_TRUE(ParseTimeText("1970-01-01T00:00:00Z", &seconds));
  EXPECT_EQ(seconds, 0);
  // In turn: a day February lacks, hour 24, a space for the T, no Z, fields without leading zeros,
  // and a sign in place of a digit.
  for (const char* bad : {"2027-02-30T00:00:00Z", "2027-01-04T24:00:00Z", "2027-01-04 15:55:00Z", "2027-01-04T15:55:00",
                          "2027-1-4T15:55:00Z", "+027-01-04T15:55:00Z"})
    EXPECT_FALSE(ParseTimeText(bad, &seconds)) << bad;
}

// A publication of two files and two lists, signed by the fixture's key.
class PublicationTest : public SigningTest {
 protected:
  void SetUp() override
  {
    // The key pair must exist first, because SignatureOf signs with it and Check verifies against
    // its public half.
    SigningTest::SetUp();
    ASSERT_TRUE(ParseVersionText("2.6.1206", &index_.target));
    index_.publisher = "example-data";
    // Published an hour ago and expiring in seven days, so the unchanged index is well inside its
    // times.
    index_.published = kNow - 3600;
    index_.expires = kNow + 7 * 86400;
    index_.files["zt822013/zt100170.dll"] = {56, Sha256("record")};
    index_.files["zt822015/zt100pkg-2.6.1206"] = {64, Sha256("package")};
    // The index holds digests of whole lists, so any change to the bytes of kList, even its line
    // order, makes it a different list.
    index_.lists.insert(Hex(Sha256(kList)));
    index_.lists.insert(Hex(Sha256("another list\n")));
    // One step below the target 2.6.1206, so the publication moves the store forward.
    ASSERT_TRUE(ParseVersionText("2.6.1205", &store_));
  }

  std::string IndexTextOf(const PublicationIndex& index) { return IndexText(index); }
  std::string SignatureOf(const std::string& text) { return SignatureFileText(Sign(text, secretKey_)); }

  // The verdict on the publication as given, the fixture's list and files.
  bool Check(const std::string& text, const std::string& signature, std::string* error, std::string_view list = kList,
             std::vector<ListedFile> listed = kListed)
  {
    // The index that CheckPublication hands back is dropped; these tests use only the verdict and
    // the error.
    PublicationIndex out;
    return CheckPublication(text, signature, publicKey_, kNow, store_, list, listed, &out, error);
  }

  // A fixed time, the same second as 2027-01-04T15:55:00Z, keeps the verdicts independent of the
  // machine's clock.
  static constexpr int64_t kNow = 1799078100;
  static constexpr std::string_view kList = "zt822015/zt100pkg-2.6.1206 64 0\nzt822013/zt100170.dll 56 0\n";
  // Names and sizes must agree with index_.files, or the sound publication would itself be
  // refused.
  inline static const std::vector<ListedFile> kListed = {{"zt822015/zt100pkg-2.6.1206", 64},
                                                         {"zt822013/zt100170.dll", 56}};
  PublicationIndex index_;
  FileVersion store_;
};

TEST_F(PublicationTest, TheIndexReadsBackAsWritten)
{
  const std::string text = IndexTextOf(index_);
  PublicationIndex read;
  std::string error;
  ASSERT_TRUE(ParseIndex(text, &read, &error)) << error;
  // The signature covers the text, so reading and writing again must give the same bytes.
  EXPECT_EQ(IndexText(read), text);
  EXPECT_EQ(read.files.size(), 2u);
  EXPECT_EQ(read.lists.size(), 2u);
  EXPECT_TRUE(Check(text, SignatureOf(text), &error)) << error;
}

TEST_F(PublicationTest, AMalformedIndexIsRefusedWithItsLine)
{
  const std::string text = IndexTextOf(index_);
  const std::string digest = Hex(Sha256("x"));
  struct Case {
    std::string from, to, line;
  };
  const Case cases[] = {
      {"kdx30952 publication 1", "kdx30952 publication 2", "line 1"},
      {"publisher example-data", "publisher two words", "line 2"},
      {"target 2.6.1206.000000", "target 2.6", "line 3"},
      {"expires ", "expires 1", "line 5"},
      {"file zt822013/zt100170.dll", "file zt822013/../zt100170.dll", "line 6"},
      {"file zt822013/zt100170.dll 56", "file zt822013/zt100170.dll -56", "line 6"},
      {"file zt822015/", "file zt822012/", "line 7"},  // the files no longer ascend
      {"\nlist ", "\nfile a 1 " + digest + "\nlist ", "line 8"},
  };
  for (const Case& c : cases) {
    std::string changed = text;
    const size_t at = changed.find(c.from);
    // Without this, a change in the written form could leave a case replacing nothing.
    ASSERT_NE(at, std::string::npos) << c.from;
    changed.replace(at, c.from.size(), c.to);
    PublicationIndex read;
    std::string error;
    EXPECT_FALSE(ParseIndex(changed, &read, &error)) << c.to;
    EXPECT_EQ(error.substr(0, c.line.size()), c.line) << c.to << ": " << error;
  }
  PublicationIndex read;
  std::string error;
  EXPECT_FALSE(ParseIndex(text.substr(0, text.size() - 1), &read, &error));  // no last line end
  // Cut before the first list: an index that names no list is refused.
  EXPECT_FALSE(ParseIndex(text.substr(0, text.find("list ")), &read, &error));
}

// Each way a server can lie about a publication, refused with its reason.
TEST_F(PublicationTest, EveryAttackIsRefusedWithItsReason)
{
  const std::string text = IndexTextOf(index_);
  const std::string signature = SignatureOf(text);
  PublicKey otherPublic{};
  SecretKey otherSecret{};
  GenerateKeyPair(&otherPublic, &otherSecret);

  PublicationIndex expired = index_;
  // One second beyond the tolerance; the end of this test shows that exactly the tolerance is
  // still accepted.
  expired.expires = kNow - kClockToleranceSeconds - 1;
  PublicationIndex future = index_;
  future.published = kNow + kClockToleranceSeconds + 1;
  // Keeps the expiry after the publishing time, so the future date is the only thing wrong.
  future.expires = future.published + 1;
  PublicationIndex same = index_;
  same.target = store_;
  PublicationIndex older = index_;
  // The third field decides: 1204 is below the store's 1205, however large the fourth is.
  ASSERT_TRUE(ParseVersionText("2.6.1204.999999", &older.target));

  struct Case {
    const char* what;
    std::string index, signature;
    std::string_view list;
    std::vector<ListedFile> listed;
    const char* reason;
  };
  // Replaces the last character before the line end with 0, or with 1 if it was 0, so the text
  // differs whatever the digest was.
  const std::string tampered = text.substr(0, text.size() - 2) + (text[text.size() - 2] == '0' ? "1\n" : "0\n");
  // The rows with a changed index are signed again with the right key, so they pass the signature
  // check and reach the rule they are meant for.
  const Case cases[] = {
      {"a changed index", tampered, signature, kList, kListed, "not signed by the publisher's key"},
      {"another key", text, SignatureFileText(Sign(text, otherSecret)), kList, kListed, "not signed"},
      {"no signature", text, "", kList, kListed, "signature cannot be read"},
      {"a truncated signature", text, signature.substr(0, 70), kList, kListed, "signature cannot be read"},
      {"expired", IndexTextOf(expired), SignatureOf(IndexTextOf(expired)), kList, kListed, "expired"},
      {"from the future", IndexTextOf(future), SignatureOf(IndexTextOf(future)), kList, kListed, "after this machine"},
      {"the store's own version", IndexTextOf(same), SignatureOf(IndexTextOf(same)), kList, kListed,
       "roll the store back"},
      {"an older version", IndexTextOf(older), SignatureOf(IndexTextOf(older)), kList, kListed, "roll the store back"},
      {"a list of another publication", text, signature, "zt822013/zt100170.dll 56 0\n", kListed,
       "not one of the publication's lists"},
      {"a file not signed", text, signature, kList, {{"zt822013/zt100101.dll", 56}}, "is not in the publication"},
      {"a file larger than signed",
       text,
       signature,
       kList,
       {{"zt822015/zt100pkg-2.6.1206", 65}},
       "publication signed 64"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Check(c.index, c.signature, &error, c.list, c.listed)) << c.what;
    // The reason is compared too, since a refusal by some other rule would hide that the intended
    // one no longer works.
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  // Within the clock tolerance either way, the publication holds.
  PublicationIndex justExpired = index_;
  justExpired.expires = kNow - kClockToleranceSeconds;
  std::string error;
  EXPECT_TRUE(Check(IndexTextOf(justExpired), SignatureOf(IndexTextOf(justExpired)), &error)) << error;
}

// One rule for a listed path: the index holds its files to the form, which is the same on every
// platform; a client holds a list's names to the form and to this platform's file names.
TEST_F(PublicationTest, PathsAreHeldToTheListedFormAndTheIndexToTheFormAlone)
{
#if defined(_WIN32)
  constexpr bool kKeptHere = false;  // names Windows changes or opens as a device
#else
  constexpr bool kKeptHere = true;
#endif
  struct Case {
    std::string path;
    bool form, safe;
  };
  // The 240 and 241 character rows mark the length limit from both sides. The last four rows have
  // the right form everywhere but are safe only where the platform keeps such names.
  const Case cases[] = {
      {"zt822013/zt100101.dll", true, true},
      {"a", true, true},
      {"a-b_c.d/e", true, true},
      {std::string(240, 'a'), true, true},
      {std::string(241, 'a'), false, false},
      {"", false, false},
      {"/a", false, false},
      {"a/", false, false},
      {"a//b", false, false},
      {"./a", false, false},
      {"a/../b", false, false},
      {"..", false, false},
      {"a b", false, false},
      {"a\\b", false, false},
      {"C:/a", false, false},
      {"a\tb", false, false},
      {"a\xC3\xA4", false, false},
      {"zt822013/CON", true, kKeptHere},
      {"aux.dll", true, kKeptHere},
      {"lpt1/a", true, kKeptHere},
      {"a./b", true, kKeptHere},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kdx::tools::HasListedPathForm(c.path), c.form) << c.path;
    EXPECT_EQ(kdx::tools::IsSafeListedPath(c.path), c.safe) << c.path;
    PublicationIndex changed = index_;
    changed.files[c.path] = {1, Sha256("x")};
    PublicationIndex read;
    std::string error;
    // Compared with form, not safe: an index naming zt822013/CON must read on Windows too, though
    // a client there refuses the name in a list.
    EXPECT_EQ(ParseIndex(IndexTextOf(changed), &read, &error), c.form) << c.path << ": " << error;
  }
}

TEST(PublicationVersionTest, VersionsReadAndCompareFieldByField)
{
  FileVersion a, b;
  ASSERT_TRUE(ParseVersionText("2.6.1206", &a));
  // A missing fourth field reads as 0 and is written out as six digits.
  EXPECT_EQ(VersionText(a), "2.6.1206.000000");
  ASSERT_TRUE(ParseVersionText("2.6.1205.999999", &b));
  // 1206 against 1205 settles it before the fourth fields, 0 and 999999, are compared.
  EXPECT_GT(CompareVersions(a, b), 0);
  EXPECT_EQ(CompareVersions(a, a), 0);
  // Covers too few and too many fields, an empty field in the middle or at the end, a letter, and
  // 4294967296, which is one more than 32 bits can hold.
  for (const char* bad : {"", "2.6", "2.6.1206.1.2", "2..6.1", "2.6.x", "2.6.4294967296", "2.6.1206."})
    EXPECT_FALSE(ParseVersionText(bad, &a)) << bad;
}

}  // namespace
}  // namespace kdx::signing
