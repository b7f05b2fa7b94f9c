// Intents: the durable record of a transaction's object changes, written
// before the transaction's commit record and removed once the changes are
// made. A change is a temporary renamed over its key or a key unlinked; both
// are idempotent as recorded here (each key once, with its last change), so
// an intent can be applied again after a crash at any point, by any process,
// and ends in the same state.
//
// Intents live in one directory of the database cluster (in its data
// directory, set at load by set_intent_directory): the cluster's transaction
// ids decide them, and roots that the server may not write to (an
// administrator's) can hold locations all the same.
//
// The protocol, per transaction:
//   before commit: the temporaries are written and fsynced during the
//     statements; prepare_intent fsyncs their directories, then writes the
//     intent under a working name, fsyncs it, renames it into place and
//     fsyncs the intent directory, all while holding an exclusive flock on
//     it that lasts until the intent is finished or discarded;
//   after commit: apply_intent makes the changes, finish_intent removes the
//     intent;
//   after abort: discard_intent removes the temporaries and the intent.
// An intent whose writer died (its flock is free) is resolved by the next
// process that scans or writes a location, by the outcome of its
// transaction: applied when it committed, discarded when it aborted, kept
// while the outcome cannot be told.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/base.hpp"

namespace ostrel::fs {

// Sets the directory that holds the intents (made on first use, mode 0700).
// Until it is set no intent can be written, and none is found.
void set_intent_directory(std::string path);

// Whether a directory last modified at `modified` may be taken as unchanged
// for as long as a stat reads the same times: `modified` is more than a
// second before `now`, read before the directory was examined. An entry
// made later then gets a later time, even on a filesystem whose clock moves
// in coarse steps. (resolve_intents uses it to look at an intent directory
// found empty with one stat.)
bool time_settled(const struct timespec& modified, const struct timespec& now);

struct IntentChange {
    std::string root;                      // the root, as the setting names it
    std::string table;                     // the table's directory below the root ('/' separated, "" for the root)
    std::string key;                       // the object's key in that directory
    std::optional<std::string> temp_name;  // the temporary renamed over the key; none for a removal
};

struct Intent {
    std::uint64_t system_id = 0;    // the database cluster whose transaction this is
    std::uint64_t transaction = 0;  // its 64-bit transaction id
    std::uint32_t database = 0;     // the database it ran in (shown to operators)
    std::vector<IntentChange> changes;
};

std::string encode_intent(const Intent& intent);
// None for anything that is not exactly what encode_intent makes (a torn or
// foreign file).
std::optional<Intent> decode_intent(std::string_view bytes);

// The intent's file name: the cluster's id in hex and the transaction id.
std::string intent_file_name(std::uint64_t system_id, std::uint64_t transaction);
struct IntentName {
    std::uint64_t system_id = 0;
    std::uint64_t transaction = 0;
};
std::optional<IntentName> parse_intent_file_name(std::string_view name);

// An intent written and still held by this process: its flock lasts as long
// as the descriptor.
struct HeldIntent {
    Fd file;
    std::string name;
};

// Opens a root that an intent names, or throws the FsError that says why it
// may not be used (no longer in the setting, unsafe).
using RootOpener = std::function<Fd(const std::string& root)>;

// Makes the intent's changes durable but not applied: the directories of its
// temporaries fsynced (each once), then the intent written, fsynced and
// renamed into place, and the intent directory fsynced. Throws FsError
// (nothing then stays behind but the temporaries).
HeldIntent prepare_intent(const Intent& intent, const RootOpener& open_root_named);

// Makes the changes, in order; each directory changed is
// fsynced once. A temporary that is gone was renamed already when
// `replay` (and is an error otherwise); a key already gone needs no
// removal. Every change is tried; the first failure is thrown at the end.
// A removal then removes the key's directories that it left empty, up to but
// not including the table's directory.
void apply_intent(const Intent& intent, const RootOpener& open_root_named, bool replay);

// Removes the intent file (best effort; the flock goes with the descriptor).
void finish_intent(HeldIntent held) noexcept;

// Removes the intent's temporaries and, when held, its file.
void discard_intent(const Intent& intent, const RootOpener& open_root_named, std::optional<HeldIntent> held) noexcept;

// Records of other backends' changes, kept the same way in a sibling
// directory named after `kind` (e.g. "s3"): written under a working name
// with an exclusive flock held (until the record is removed), fsynced,
// renamed to `name` and the directory fsynced. Throws FsError.
HeldIntent write_record(std::string_view kind, std::string name, std::string_view bytes);

// A log of `kind` that grows while its writer lives (the uploads a
// transaction has begun, say): opened or made under `name` with an
// exclusive flock held until it is removed, so that a resolver tells a
// living writer's log from a dead one's. Entries are appended without
// fsync: a log lost in a crash of the machine only leaves garbage behind.
// Throws FsError.
HeldIntent open_record_log(std::string_view kind, std::string name);
void append_to_log(const HeldIntent& log, std::string_view bytes);

// Removes a record written by write_record or open_record_log (best effort).
void remove_record(std::string_view kind, HeldIntent held) noexcept;

struct FoundRecord {
    std::string name;
    std::optional<IntentName> parsed;  // none: not an intent file's name
    std::optional<std::string> bytes;  // none: unreadable, or held by its writer
    bool busy = false;                 // its writer holds it
};

// Every record file of `kind` ("" for the filesystem's intents); reads
// without locking, and a record being written is `busy`.
std::vector<FoundRecord> list_records(std::string_view kind);

// The outcome of a transaction, as the database cluster knows it.
enum class Outcome : std::uint8_t {
    kCommitted,
    kAborted,
    kInProgress,
    kUnknown,  // too old to be looked up, or not of this cluster's past
};

// An intent found in the intent directory.
struct FoundIntent {
    std::string name;
    std::optional<IntentName> parsed;  // none: not an intent file's name
    std::optional<Intent> intent;      // none: unreadable, or held by its writer
    bool busy = false;                 // its writer holds it (committing right now)
};

// Every intent file (none when the intent directory does not exist). Reads
// without locking; an intent being written is `busy`.
std::vector<FoundIntent> list_intents();

// What resolving the intents left standing.
struct Leftover {
    std::uint64_t transaction = 0;
    Outcome outcome = Outcome::kUnknown;
    std::string reason;              // why it stays
    std::vector<std::string> roots;  // the roots it changes; empty when unreadable (any root)
};

// Resolves the intents of this cluster (`system_id`) whose writer is gone: a committed transaction's are applied and
// removed, an aborted one's discarded; others stay. Working files of writers that died before their intent was in place
// are removed. `outcome` may throw; what is open is then closed.
std::vector<Leftover> resolve_intents(std::uint64_t system_id, const std::function<Outcome(std::uint64_t)>& outcome,
                                      const RootOpener& open_root_named);

// The temporary names of every intent; none when some intent cannot be read
// (then no temporary may be taken for stale).
std::optional<std::vector<std::string>> temporaries_in_intents();

}  // namespace ostrel::fs
