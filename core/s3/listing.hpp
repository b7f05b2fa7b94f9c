// The objects a scan of an object-store table lists: the listing requests
// that the scan plan's key range and keys allow, and the objects they
// return, keys made relative to the table's prefix. A key lookup
// ('=' or IN) is one request per key (its own prefix, one key); a range
// starts after its lower bound, lists under the longest prefix its bounds
// share, and stops at its upper bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/objects/scan_plan.hpp"
#include "core/s3/client.hpp"

namespace ostrel::s3 {

class ObjectListing {
public:
    using FetchPage = std::function<ListPage(const ListRequest&)>;

    // `prefix` is the table's ("" or ending with '/'). `page_size`: keys per
    // request (at most 1000), fewer when a scan knows it stops early.
    ObjectListing(FetchPage fetch, std::string prefix, const objects::ScanPlan& plan, std::uint32_t page_size = 1000);

    // The next object within the plan's bounds (its key relative to the
    // prefix); false when there is none. A store that lists keys out of
    // order, or outside the prefix asked for, fails (58030): the bounds and
    // an early stop would otherwise skip objects.
    bool next(ListedObject& object);

    // The object `key` (relative) as the store lists it now; nothing when
    // it is gone.
    std::optional<ListedObject> look_up(const std::string& key);

    // The objects the store has listed so far, before any condition.
    std::uint64_t listed() const noexcept { return listed_; }

private:
    bool next_in_range(ListedObject& object);
    bool next_of_keys(ListedObject& object);
    bool fetch_next_page();

    FetchPage fetch_;
    std::string prefix_;
    objects::KeyBounds bounds_;
    std::optional<std::vector<std::string>> keys_;
    std::size_t next_key_ = 0;
    std::uint32_t page_size_;
    ListRequest request_;
    ListPage page_;
    std::size_t in_page_ = 0;
    bool started_ = false;
    bool done_ = false;
    std::optional<std::string> last_key_;
    std::uint64_t listed_ = 0;
};

}  // namespace ostrel::s3
