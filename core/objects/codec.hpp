// The byte form of the durable records of object changes: fixed-size
// values in the machine's own byte order (records never leave the machine
// that wrote them), texts with their length, and a checksum that tells a
// torn or foreign file from a record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::objects {

// FNV-1a, 64 bits.
inline std::uint64_t checksum(std::string_view bytes) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

inline void put_text(std::string& out, std::string_view text) {
    put(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads from the front of `in`; false when too little is left.
template <typename T>
bool take(std::string_view& in, T& value) {
    if (in.size() < sizeof(T)) return false;
    std::memcpy(&value, in.data(), sizeof(T));
    in.remove_prefix(sizeof(T));
    return true;
}

inline bool take_text(std::string_view& in, std::string& text) {
    std::uint32_t size = 0;
    if (!take(in, size) || in.size() < size) return false;
    text.assign(in.data(), size);
    in.remove_prefix(size);
    return true;
}

// The head of a record of a transaction's changes: its kind (`magic`),
// the cluster, the transaction, the database and the number of changes.
struct RecordHead {
    std::uint64_t system_id = 0;
    std::uint64_t transaction = 0;
    std::uint32_t database = 0;
    std::uint64_t count = 0;
};

inline std::string record_with_head(std::string_view magic, const RecordHead& head) {
    std::string out(magic);
    put(out, head.system_id);
    put(out, head.transaction);
    put(out, head.database);
    put(out, head.count);
    return out;
}

// Reads the head from the front of `in` when it begins with `magic`.
inline bool take_head(std::string_view& in, std::string_view magic, RecordHead& head) {
    if (in.substr(0, magic.size()) != magic) return false;
    in.remove_prefix(magic.size());
    return take(in, head.system_id) && take(in, head.transaction) && take(in, head.database) && take(in, head.count);
}

// The record `body` with its checksum appended, and the body of such a
// record (none when the checksum does not match).
inline std::string sealed(std::string body) {
    put(body, checksum(body));
    return body;
}

inline bool unseal(std::string_view& bytes) {
    std::uint64_t sum = 0;
    if (bytes.size() < sizeof sum) return false;
    std::memcpy(&sum, bytes.data() + bytes.size() - sizeof sum, sizeof sum);
    bytes.remove_suffix(sizeof sum);
    return checksum(bytes) == sum;
}

}  // namespace ostrel::objects
