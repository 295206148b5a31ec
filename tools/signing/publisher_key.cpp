// libsodium behind the publisher's keys, signatures and digests.
#include "signing/publisher_key.h"

#include <sodium.h>

#include <cstring>
#include <new>

namespace kdx::signing {
namespace {

static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);
static_assert(crypto_hash_sha256_BYTES == 32);

constexpr std::string_view kPublicKeyLine = "kdx30952 publisher public key";
constexpr std::string_view kSecretKeyLine = "kdx30952 publisher secret key";
constexpr std::string_view kSignaturePrefix = "ed25519 ";

// The text without one trailing line end ("\n" or "\r\n").
std::string_view WithoutLineEnd(std::string_view text)
{
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// A key file: the naming line, then the key's digits, then nothing but one line end.
bool ParseKeyFile(std::string_view text, std::string_view nameLine, uint8_t* key, size_t length, std::string* error)
{
  const size_t lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos || WithoutLineEnd(text.substr(0, lineEnd + 1)) != nameLine) {
    *error = "the file does not begin with the line \"" + std::string(nameLine) + "\"";
    return false;
  }
  if (!FromHex(WithoutLineEnd(text.substr(lineEnd + 1)), key, length)) {
    *error = "the key is not " + std::to_string(2 * length) + " hexadecimal digits on the second line";
    return false;
  }
  return true;
}

}  // namespace

bool InitSigning() { return sodium_init() >= 0; }

void GenerateKeyPair(PublicKey* publicKey, SecretKey* secretKey)
{
  crypto_sign_keypair(publicKey->data(), secretKey->data());
}

std::string PublicKeyFileText(const PublicKey& key) { return std::string(kPublicKeyLine) + "\n" + Hex(key) + "\n"; }
std::string SecretKeyFileText(const SecretKey& key) { return std::string(kSecretKeyLine) + "\n" + Hex(key) + "\n"; }

bool ParsePublicKeyFile(std::string_view text, PublicKey* key, std::string* error)
{
  PublicKey read{};
  if (!ParseKeyFile(text, kPublicKeyLine, read.data(), read.size(), error)) return false;
  *key = read;
  return true;
}

bool ParseSecretKeyFile(std::string_view text, SecretKey* key, std::string* error)
{
  SecretKey read{};
  if (!ParseKeyFile(text, kSecretKeyLine, read.data(), read.size(), error)) return false;
  // The second half is the public key of the first: a file damaged in either half is refused.
  PublicKey derived{};
  SecretKey rebuilt{};
  crypto_sign_seed_keypair(derived.data(), rebuilt.data(), read.data());
  const bool whole = sodium_memcmp(rebuilt.data(), read.data(), read.size()) == 0;
  sodium_memzero(rebuilt.data(), rebuilt.size());
  if (!whole) {
    sodium_memzero(read.data(), read.size());
    *error = "the key's two halves do not belong together";
    return false;
  }
  *key = read;
  sodium_memzero(read.data(), read.size());
  return true;
}

PublicKey PublicKeyOf(const SecretKey& key)
{
  PublicKey out{};
  crypto_sign_ed25519_sk_to_pk(out.data(), key.data());
  return out;
}

Signature Sign(std::string_view message, const SecretKey& key)
{
  Signature out{};
  crypto_sign_detached(out.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.data());
  return out;
}

bool VerifySignature(std::string_view message, const Signature& signature, const PublicKey& key)
{
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

std::string SignatureFileText(const Signature& signature)
{
  return std::string(kSignaturePrefix) + Hex(signature) + "\n";
}

bool ParseSignatureFile(std::string_view text, Signature* signature, std::string* error)
{
  text = WithoutLineEnd(text);
  Signature read{};
  if (text.substr(0, kSignaturePrefix.size()) != kSignaturePrefix ||
      !FromHex(text.substr(kSignaturePrefix.size()), read.data(), read.size())) {
    *error = "the signature file is not one line \"ed25519 \" and 128 hexadecimal digits";
    return false;
  }
  *signature = read;
  return true;
}

Digest Sha256(std::string_view bytes)
{
  Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

static_assert(sizeof(crypto_hash_sha256_state) <= 256 && alignof(crypto_hash_sha256_state) <= 64);

Sha256Stream::Sha256Stream() { crypto_hash_sha256_init(new (state_) crypto_hash_sha256_state); }
Sha256Stream::~Sha256Stream() { sodium_memzero(state_, sizeof state_); }

void Sha256Stream::Add(const void* bytes, size_t length)
{
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            static_cast<const unsigned char*>(bytes), length);
}

Digest Sha256Stream::Finish()
{
  Digest out{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
  return out;
}

std::string Hex(const uint8_t* bytes, size_t length)
{
  std::string out(2 * length + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, length);
  out.pop_back();
  return out;
}

bool FromHex(std::string_view text, uint8_t* bytes, size_t length)
{
  if (text.size() != 2 * length) return false;
  size_t written = 0;
  const char* end = nullptr;
  return sodium_hex2bin(bytes, length, text.data(), text.size(), nullptr, &written, &end) == 0 && written == length &&
         end == text.data() + text.size();
}

}  // namespace kdx::signing
