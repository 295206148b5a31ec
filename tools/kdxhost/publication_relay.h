// kdxhost serve --publication: a publication tree that kdxpack publish wrote (kdxpack/publish.h)
// served as nginx serves it with deploy/nginx.conf, its bytes unchanged, so that the clients of
// this relay check the publisher's signature as the clients of the publisher's own server do.
//
// The answer to each request comes from the publication OUT/current names, read again when
// that file changes: the list request through its routes.json (module, version zone and
// failed-build count class, decided by the same rules as the nginx maps) and lists/, the files
// under /files/ from its files/, and the signed index and its signature of any publication kept
// under /publications/NAME/index and /publications/NAME/index.sig.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kdxhost/served_file.h"

namespace kdx::tools {

// What a request is answered with: a text of the status, or a file of the tree.
struct RelayAnswer {
  unsigned status = 404;
  std::string text;         // the body of an answer that is no file
  std::string file;         // the file to send, when the status is 200
  std::string contentType;  // of the file
  std::string publication;  // for a list answer: the Kdx-Publication header
};

class PublicationRelay {
 public:
  // Throws UsageError when root is no publication root or its current publication cannot be read.
  explicit PublicationRelay(std::string root);
  ~PublicationRelay();

  const std::string& root() const { return root_; }
  // path without its query; query after the '?' (hasQuery: there was one).
  RelayAnswer Answer(const std::string& path, bool hasQuery, const std::string& query);

  struct Routes;

 private:
  std::shared_ptr<const Routes> Current(std::string* why);

  const std::string root_;
  std::mutex mutex_;
  EntryStamp stamp_;
  std::shared_ptr<const Routes> routes_;
};

// The failed-build count class deploy/nginx.conf gives a count text: 0 (below three), 1 (three
// or more) or -1 (refused). Exposed for its tests.
int CountClassOf(const std::string& text);

}  // namespace kdx::tools
