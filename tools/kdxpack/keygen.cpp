// The publisher's key pair, written so that the secret half is never open to other users.
#include "kdxpack/keygen.h"

#include <iostream>

#include "cli/tool_support.h"
#include "platform/private_file.h"
#include "signing/publisher_key.h"

namespace kdx::tools {
namespace {

using signing::PublicKey;
using signing::SecretKey;

// Writes text to a new file made by create beside path, then renames it over path (which must
// not exist unless force). The temporary goes if anything fails.
void WriteByRename(const std::string& path, const std::string& text, bool force, FileHandle (*create)(const char*))
{
  if (!force && KindOfPath(path.c_str()) != PathKind::kMissing)
    throw UsageError(path + " exists (--force replaces it)");
  const std::string temporary = path + ".~new";
  (void)DeleteOneFile(temporary.c_str());  // one left by an earlier run, or planted: the name, not its target
  const FileHandle file = create(temporary.c_str());
  if (file == nullptr) throw UsageError(CannotWrite(path));
  const bool written = FileWrite(file, text.data(), text.size()) == text.size() && FileFlush(file);
  const bool closed = FileClose(file);
  if (!written || !closed || !RenameReplacing(temporary.c_str(), path.c_str())) {
    (void)DeleteOneFile(temporary.c_str());
    throw UsageError(CannotWrite(path));
  }
}

FileHandle CreateShared(const char* path) { return FileOpenWrite(path); }

}  // namespace

int RunKeygen(const KeygenArgs& args)
{
  if (!signing::InitSigning()) throw UsageError("the signing library cannot be used on this machine");
  if (args.secretFile == args.publicFile) throw UsageError("the secret and the public key need two files");
  PublicKey publicKey{};
  SecretKey secretKey{};
  signing::GenerateKeyPair(&publicKey, &secretKey);
  std::string secretText = signing::SecretKeyFileText(secretKey);
  secretKey.fill(0);
  WriteByRename(args.secretFile, secretText, args.force, CreatePrivateFile);
  secretText.assign(secretText.size(), '\0');
  WriteByRename(args.publicFile, signing::PublicKeyFileText(publicKey), args.force, CreateShared);
  std::cout << "wrote the secret key " << args.secretFile << " (its owner alone may read it; keep it off the servers)"
            << " and the public key " << args.publicFile << " (for the updaters: kdxhost update --publisher-key)\n";
  return kExitOk;
}

}  // namespace kdx::tools
