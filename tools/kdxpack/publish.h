// kdxpack publish: a store's answers to its clients written out as a static tree that an
// ordinary web server serves with no program of ours at the edge.
//
// The tree under OUT:
//   kdx-publication          marks OUT as a publication root (publish refuses any other
//                            non-empty folder)
//   current                  the name of the publication served now, one line
//   current.conf             nginx maps of the publication served now (deploy/nginx.conf
//                            includes it); replaced by a rename, read at nginx's (re)load
//   publication-N/           one store state, never changed once written:
//     files/PATH             every file some answer lists, at the path the list names
//     lists/K.txt            each distinct list answer ("PATH SIZE CRC32" lines)
//     routes.json            which versions, failed-build counts and module codes get which
//                            answer, for other servers and for tools
//     nginx.conf             the same maps as current.conf was made from
//     index, index.sig       with --key: the signed index (signing/publication_index.h) naming
//                            every file under files/ by size and SHA-256 and every list answer
//                            by SHA-256, and its detached Ed25519 signature
// Each publication is written as publication-N.partial and renamed when whole; current and
// current.conf are then replaced by renames, and publications older than the one before are
// removed. Every map value names its publication, so a server still on the maps it loaded
// before goes on serving the previous publication whole until it reloads.
#pragma once

#include <string>

namespace kdx::tools {

struct PublishArgs {
  std::string install;  // the folder of the library, with its store ZT11/ beside it
  std::string out;
  std::string keyFile;          // the publisher's secret key file; empty: the publication is not signed
  std::string publisher;        // the publisher's name in the index; empty: the install folder's name
  std::string validDays = "7";  // how long a client takes the signed publication
};

// Loads the library from args.install, holds the store's lock while it asks the library for
// every answer and copies the listed files, and writes a new publication under args.out.
// Returns kExitOk, or kExitFailed (with a line on stderr) when the store cannot be published:
// it is unusable, its lock cannot be had, or a listed file cannot be read; nothing of the new
// publication is left then and what OUT served stays. Throws UsageError for a wrong argument
// (no library, OUT not a publication root, a key file that cannot be read or holds no secret
// key, a publisher name or a number of days that is not one); nothing is written then.
int RunPublish(const PublishArgs& args);

}  // namespace kdx::tools
