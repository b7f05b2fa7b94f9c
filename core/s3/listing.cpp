#include "core/s3/listing.hpp"

#include <algorithm>
#include <utility>

namespace ostrel::s3 {

namespace {

using objects::prefix_successor;

std::string common_prefix(const std::string& a, const std::string& b) {
    const auto [end, unused] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return std::string(a.begin(), end);
}

[[noreturn]] void malformed(const std::string& what) {
    throw S3Error(state::kIoError, "malformed response from the object store: " + what);
}

}  // namespace

ObjectListing::ObjectListing(FetchPage fetch, std::string prefix, const objects::ScanPlan& plan,
                             std::uint32_t page_size)
    : fetch_(std::move(fetch)),
      prefix_(std::move(prefix)),
      bounds_(plan.bounds),
      keys_(plan.keys),
      page_size_(std::clamp<std::uint32_t>(page_size, 1, 1000)) {
    if (keys_) {
        std::sort(keys_->begin(), keys_->end());
        keys_->erase(std::unique(keys_->begin(), keys_->end()), keys_->end());
        return;
    }
    request_.max_keys = page_size_;
    request_.prefix = prefix_;
    if (bounds_.lower && bounds_.upper) {
        const std::string& lower = *bounds_.lower;
        const std::string& upper = *bounds_.upper;
        if (lower > upper || (lower == upper && !(bounds_.lower_inclusive && bounds_.upper_inclusive))) {
            bounds_.empty = true;
            return;
        }
        // Every key from `lower` up to its successor begins with `lower`
        // (a LIKE 'p%' range); otherwise with what both bounds begin with.
        if (bounds_.lower_inclusive && !bounds_.upper_inclusive && prefix_successor(lower) == upper)
            request_.prefix += lower;
        else
            request_.prefix += common_prefix(lower, upper);
    }
    if (bounds_.lower && !bounds_.lower->empty()) {
        // start-after excludes the key it names: an inclusive bound starts
        // after the key one byte shorter, which precedes it.
        std::string after = prefix_ + *bounds_.lower;
        if (bounds_.lower_inclusive) after.pop_back();
        if (after > request_.prefix) request_.start_after = std::move(after);
    }
}

bool ObjectListing::next(ListedObject& object) {
    if (bounds_.empty) return false;
    return keys_ ? next_of_keys(object) : next_in_range(object);
}

std::optional<ListedObject> ObjectListing::look_up(const std::string& key) {
    ListRequest request;
    request.prefix = prefix_ + key;
    request.max_keys = 1;
    ListPage page = fetch_(request);
    listed_ += page.objects.size();
    if (page.objects.empty() || page.objects.front().key != request.prefix) return std::nullopt;
    ListedObject found = std::move(page.objects.front());
    found.key = key;
    return found;
}

bool ObjectListing::next_of_keys(ListedObject& object) {
    // The position moves only past a key looked up: a look-up that throws
    // is made again by the next call.
    while (next_key_ < keys_->size()) {
        const std::string& key = (*keys_)[next_key_];
        std::optional<ListedObject> found;
        if (bounds_.admits(key)) found = look_up(key);
        ++next_key_;
        if (found) {
            object = std::move(*found);
            return true;
        }
    }
    return false;
}

bool ObjectListing::fetch_next_page() {
    if (started_ && !page_.is_truncated) return false;
    if (started_) {
        // The token when the store gave one, or else after the page's last key.
        request_.continuation_token = page_.next_continuation_token;
        if (!request_.continuation_token) {
            if (page_.objects.empty()) malformed("a truncated listing page with neither keys nor a continuation");
            request_.start_after = page_.objects.back().key;
        }
    }
    // Nothing changes until the page has come: a fetch that throws is sent
    // again, the same, by the next call.
    page_ = fetch_(request_);
    started_ = true;
    listed_ += page_.objects.size();
    in_page_ = 0;
    return true;
}

bool ObjectListing::next_in_range(ListedObject& object) {
    while (!done_) {
        if (in_page_ == page_.objects.size()) {
            if (!fetch_next_page()) break;
            continue;
        }
        ListedObject& listed = page_.objects[in_page_++];
        if (last_key_ && listed.key <= *last_key_) malformed("keys listed out of order");
        last_key_ = listed.key;
        if (listed.key.compare(0, request_.prefix.size(), request_.prefix) != 0)
            malformed("a key outside the prefix asked for");
        std::string key = listed.key.substr(prefix_.size());
        if (bounds_.beyond(key)) break;
        if (!bounds_.admits(key)) continue;
        object = std::move(listed);
        object.key = std::move(key);
        return true;
    }
    done_ = true;
    return false;
}

}  // namespace ostrel::s3
