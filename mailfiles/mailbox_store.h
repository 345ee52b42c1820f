// Messages appended to a mailbox file, each after a separator line of
// twenty 0x01 and with its lines ending in CR LF, as a single retrieval in
// append mode writes them.
#pragma once

#include <string>

#include <sys/types.h>

#include "mailfiles/message_store.h"
#include "mailfiles/store_file.h"

namespace velkox {

class MailboxStore final : public MessageStore {
public:
    explicit MailboxStore(SyncCall sync);
    ~MailboxStore() override;

    // Opens the file for appending, making it when missing; a FIFO or
    // anything else that is not a regular file is refused at once.
    bool open(const char* path);

    bool begin_message() override;
    ByteSink& message_bytes() override { return file_; }
    bool end_message() override;
    void abandon_message() override;
    bool make_batch_durable(const std::vector<std::string_view>& uids) override;
    // A mailbox file names no message: there is nothing to note.
    void batch_recorded() override {}
    std::vector<std::string> uids_left_by_ended_runs() const override { return {}; }
    void ended_runs_recorded() override {}
    const std::string& failure() const override { return failure_; }

private:
    bool set_failure(const char* what, int error);
    // Cuts the file back to where the current message began.
    void cut_back();

    SyncCall sync_;
    std::string path_;
    StoreFile file_;
    off_t message_start_ = -1;  // -1 outside a message
    bool unsynced_ = false;
    std::string failure_;
};

}  // namespace velkox
