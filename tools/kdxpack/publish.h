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
};

// Loads the library from args.install, holds the store's lock while it asks the library for
// every answer and copies the listed files, and writes a new publication under args.out.
// Returns kExitOk, or kExitFailed (with a line on stderr) when the store cannot be published:
// it is unusable, its lock cannot be had, or a listed file cannot be read; nothing of the new
// publication is left then and what OUT served stays. Throws UsageError for a wrong argument
// (no library, OUT not a publication root).
int RunPublish(const PublishArgs& args);

}  // namespace kdx::tools
