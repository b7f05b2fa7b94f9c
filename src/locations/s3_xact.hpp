// Changes of object-store locations follow their transaction: each body is
// uploaded during its statement as a multipart upload that is not completed
// (invisible to listings and reads); before the commit record the changes
// are recorded durably in the cluster's data directory; after it the
// uploads are completed and the deletes sent (side by side: the record
// holds one change per key) and the record removed; the uploads of an
// aborted transaction or subtransaction are aborted. A commit that a crash interrupted is completed by the next
// backend that uses the bucket.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/s3/client.hpp"
#include "fdw_adapter/guard.hpp"

extern "C" {
#include "miscadmin.h"
}

namespace ostrel::s3 {

// Runs client requests; a request stopped for an interrupt lets the server
// handle the interrupt (its error comes back through the guard) and, when
// the interrupt raised nothing, is sent again.
template <typename Requests>
auto request(Requests&& send) -> decltype(send()) {
    for (;;) {
        try {
            return send();
        } catch (const Interrupted&) {
            pg::guarded(ProcessInterrupts);
        }
    }
}

// One change: a write (an upload and the ETag of its one part) or a removal.
struct Change {
    std::shared_ptr<Client> client;
    std::string store;  // the endpoint, as text
    std::string region;
    AddressingStyle style = AddressingStyle::kPath;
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

// Resolves the records of changes in `bucket` at `store` that backends
// which died left behind, with `client` (of that store and bucket): a
// committed transaction's changes are made, an aborted one's uploads
// aborted. What stays unresolved is a warning for a scan; a write is
// refused while a committed transaction's changes are not made (55000), so
// that no later change can be overtaken by an older one.
void resolve_leftovers(Client& client, const std::string& store, const std::string& bucket, bool writing);

}  // namespace ostrel::s3
