// Changes of object-store locations follow their transaction: each body is
// uploaded during its statement as a multipart upload that is not completed
// (invisible to listings and reads), the uploads are completed and the
// deletes sent once the transaction has committed, in statement order, and
// the uploads of an aborted transaction or subtransaction are aborted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/s3/client.hpp"

namespace ostrel::s3 {

// One change: a write (an upload and the ETag of its one part) or a removal.
struct Change {
    std::shared_ptr<Client> client;
    std::string store;  // the endpoint, as text
    std::string bucket;
    std::string key;                       // the whole key
    std::optional<std::string> upload_id;  // none for a removal
    std::string part_etag;                 // empty until the part is uploaded
};

// Hands a change to the current (sub)transaction and returns it (valid
// until the next change is added), so that a write can record its part's
// ETag once uploaded. An upload is handed over
// as soon as it exists, so that it is aborted whatever fails next.
Change& add_change(Change change);

// This transaction's pending changes under `prefix` of the bucket at the
// endpoint `store`, by key relative to the prefix: true when the key's last
// change writes it, false when it removes it.
std::map<std::string, bool> pending_under(const std::string& store, const std::string& bucket,
                                          const std::string& prefix);

}  // namespace ostrel::s3
