// The publisher's Ed25519 key pair, its key files, signatures and SHA-256 digests: the one place
// the tools reach libsodium. Nothing here is the library's: the shipped library never signs or
// checks a signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kdx::signing {

using PublicKey = std::array<uint8_t, 32>;
using SecretKey = std::array<uint8_t, 64>;  // the seed, then the public key, as libsodium keeps it
using Signature = std::array<uint8_t, 64>;
using Digest = std::array<uint8_t, 32>;

// Readies libsodium; false when it cannot be used (then nothing below may be called).
[[nodiscard]] bool InitSigning();

// A fresh key pair from the system's random source.
void GenerateKeyPair(PublicKey* publicKey, SecretKey* secretKey);

// The key files: one line naming what the file holds, then the key in lower-case hexadecimal.
//   kdx30952 publisher public key
//   <64 hex digits>
// The secret key file has "secret" for "public" and 128 digits.
std::string PublicKeyFileText(const PublicKey& key);
std::string SecretKeyFileText(const SecretKey& key);
// Reads a key file's text; on a refusal *error says why and the key is unchanged.
[[nodiscard]] bool ParsePublicKeyFile(std::string_view text, PublicKey* key, std::string* error);
[[nodiscard]] bool ParseSecretKeyFile(std::string_view text, SecretKey* key, std::string* error);

// The public key that belongs to a secret key.
PublicKey PublicKeyOf(const SecretKey& key);

// A detached signature of message; true only when signature is the key's own over exactly
// these bytes.
Signature Sign(std::string_view message, const SecretKey& key);
[[nodiscard]] bool VerifySignature(std::string_view message, const Signature& signature, const PublicKey& key);

// The signature file: "ed25519 " and 128 hex digits, one line.
std::string SignatureFileText(const Signature& signature);
[[nodiscard]] bool ParseSignatureFile(std::string_view text, Signature* signature, std::string* error);

// SHA-256, at once or in pieces.
Digest Sha256(std::string_view bytes);
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Add(const void* bytes, size_t length);
  Digest Finish();

 private:
  alignas(64) unsigned char state_[256];
};

std::string Hex(const uint8_t* bytes, size_t length);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes)
{
  return Hex(bytes.data(), N);
}
// Exactly 2N lower- or upper-case hexadecimal digits into N bytes.
[[nodiscard]] bool FromHex(std::string_view text, uint8_t* bytes, size_t length);

}  // namespace kdx::signing
