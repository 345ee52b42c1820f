// Where retrieved messages are stored one after another: a mailbox file
// they are appended to, or a Maildir. The retrieval asks the server to
// delete a message only once the store has made it durable, and records it
// as fetched only once it is stored, so that a run killed at any moment
// loses nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_sink.h"

namespace velkox {

// Makes a file's or a folder's contents reach the disk: fsync, or a test's
// counting stand-in.
using SyncCall = int (*)(int fd);

// When a Maildir's messages reach the disk and new/.
enum class MaildirSyncing {
    // end_message syncs the file and renames it into new/.
    each_message,
    // end_message leaves the written file in tmp/; make_durable syncs the
    // files of the batch together (the journal commits once for all of
    // them), then renames each into new/ and syncs new/ once. A message is
    // in new/ only once its bytes are durable, as with each_message.
    grouped,
};

class MessageStore {
public:
    virtual ~MessageStore() = default;

    // Starts the next message; false when it cannot be stored (failure()).
    virtual bool begin_message() = 0;
    // Takes the message lines as the retrieval scanner writes them, each
    // with CR LF. Never refuses bytes: a failure shows at end_message().
    virtual ByteSink& message_bytes() = 0;
    // Ends the message. True only when every byte is in the kernel's hands
    // (with MaildirSyncing::grouped still in tmp/ until make_durable), so
    // that a kill of this process after make_durable can no longer take it
    // back. False (failure()): not stored, and what was written of it is
    // removed again.
    virtual bool end_message() = 0;
    // Drops a message that did not arrive whole: nothing of it stays.
    virtual void abandon_message() = 0;
    // Makes every message stored so far survive a crash of the system.
    // One call covers a whole batch; false (failure()) when that failed.
    bool make_durable() { return make_batch_durable({}); }
    // The same, with the UIDs of the batch's messages in the order they
    // were stored. A Maildir notes in a journal of its own, once the bytes
    // are durable and before the names appear in new/, which name each UID
    // gets: a run killed before the UIDs reach the record leaves that for
    // the next run, which then does not fetch those messages again.
    virtual bool make_batch_durable(const std::vector<std::string_view>& uids) = 0;
    // The batch's UIDs are in the record: its journal is dropped.
    virtual void batch_recorded() = 0;
    // The UIDs that runs which ended before recording them left noted,
    // whose messages are in the store (read when the store is opened).
    // make_durable() then makes their names durable too.
    virtual std::vector<std::string> uids_left_by_ended_runs() const = 0;
    // Those UIDs are in the record now: their journals are dropped.
    virtual void ended_runs_recorded() = 0;

    // Why the last call that failed did so, for the script to see.
    virtual const std::string& failure() const = 0;
};

// Opens the store a retrieval target names: a target that begins with "|"
// is a command each message is handed to (an MDA, whose every wait lasts
// at most command_limit_ms), one that ends in "/" a Maildir (made when
// missing), anything else a mailbox file appended to (made when missing).
// Null with the reason in failure when it cannot be opened.
std::unique_ptr<MessageStore> open_message_store(const char* target, std::string& failure,
                                                 SyncCall sync = nullptr, int command_limit_ms = 60'000,
                                                 MaildirSyncing syncing = MaildirSyncing::each_message);

}  // namespace velkox
