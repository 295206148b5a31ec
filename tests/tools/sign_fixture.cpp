// Signs a publication by hand for the tests of the update client's checks: any publisher, target
// and times, any files, and the list of them as the test server answers it.
//   kdx_sign_fixture SECRET OUT ROOT TARGET PUBLISHED EXPIRES FILE...
//       writes OUT/index and OUT/index.sig: the index of FILE... (paths relative to ROOT, with
//       their true sizes and SHA-256s) and of the one list of them in that order (as
//       kdx_http_fixture serve answers it), for the store version TARGET, published and expiring
//       PUBLISHED and EXPIRES seconds from now (negative: in the past), signed with the secret
//       key file SECRET.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kdxhost/file_list.h"
#include "signing/publication_index.h"
#include "signing/publisher_key.h"

namespace {

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv)
{
  using namespace kdx;
  if (argc < 8) {
    std::cerr << "usage: kdx_sign_fixture SECRET OUT ROOT TARGET PUBLISHED EXPIRES FILE...\n";
    return 2;
  }
  try {
    if (!signing::InitSigning()) throw std::runtime_error("libsodium cannot be used");
    signing::SecretKey key{};
    std::string why;
    if (!signing::ParseSecretKeyFile(ReadFile(argv[1]), &key, &why)) throw std::runtime_error(why);
    const std::string out = argv[2], root = argv[3];
    signing::PublicationIndex index;
    index.publisher = "fixture";
    if (!signing::ParseVersionText(argv[4], &index.target))
      throw std::runtime_error("not a version: " + std::string(argv[4]));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    index.published = now + std::stoll(argv[5]);
    index.expires = now + std::stoll(argv[6]);
    std::string list;
    for (int i = 7; i < argc; ++i) {
      const std::string bytes = ReadFile(root + "/" + argv[i]);
      index.files[argv[i]] = {bytes.size(), signing::Sha256(bytes)};
      list += tools::FormatListLine({argv[i], bytes.size(), tools::FileCrc32(bytes.data(), bytes.size())});
    }
    index.lists.insert(signing::Hex(signing::Sha256(list)));
    const std::string text = signing::IndexText(index);
    WriteFile(out + "/index", text);
    WriteFile(out + "/index.sig", signing::SignatureFileText(signing::Sign(text, key)));
  } catch (const std::exception& e) {
    std::cerr << "kdx_sign_fixture: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
