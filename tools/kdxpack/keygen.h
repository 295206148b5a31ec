// kdxpack keygen: a publisher's signing key pair.
#pragma once

#include <string>

namespace kdx::tools {

struct KeygenArgs {
  std::string secretFile, publicFile;
  bool force = false;
};

// Writes a fresh Ed25519 key pair: the secret key to a new file only its owner may open, the
// public key (for the updaters) beside it. An existing file of either name is refused unless
// force, and then replaced by a rename, never written through. Answers the exit code.
int RunKeygen(const KeygenArgs& args);

}  // namespace kdx::tools
