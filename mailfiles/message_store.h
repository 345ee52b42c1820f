// Where retrieved messages are stored one after another: a mailbox file
// they are appended to, or a Maildir. The retrieval asks the server to
// delete a message only once the store has made it durable, and records it
// as fetched only once it is stored, so that a run killed at any moment
// loses nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/byte_sink.h"

namespace velkox {

// Makes a file's or a folder's contents reach the disk: fsync, or a test's
// counting stand-in.
using SyncCall = int (*)(int fd);

class MessageStore {
public:
    virtual ~MessageStore() = default;

    // Starts the next message; false when it cannot be stored (failure()).
    virtual bool begin_message() = 0;
    // Takes the message lines as the retrieval scanner writes them, each
    // with CR LF. Never refuses bytes: a failure shows at end_message().
    virtual ByteSink& message_bytes() = 0;
    // Ends the message. True only when every byte is in the kernel's hands
    // where the store's readers find it, so that a kill of this process
    // can no longer take it back. False (failure()): not stored, and what
    // was written of it is removed again.
    virtual bool end_message() = 0;
    // Drops a message that did not arrive whole: nothing of it stays.
    virtual void abandon_message() = 0;
    // Makes every message stored so far survive a crash of the system.
    // One call covers a whole batch; false (failure()) when that failed.
    virtual bool make_durable() = 0;

    // Why the last call that failed did so, for the script to see.
    virtual const std::string& failure() const = 0;
};

// Opens the store a retrieval target names: a target that begins with "|"
// is a command each message is handed to (an MDA, whose every wait lasts
// at most command_limit_ms), one that ends in "/" a Maildir (made when
// missing), anything else a mailbox file appended to (made when missing).
// Null with the reason in failure when it cannot be opened.
std::unique_ptr<MessageStore> open_message_store(const char* target, std::string& failure,
                                                 SyncCall sync = nullptr, int command_limit_ms = 60'000);

}  // namespace velkox
