// A Maildir: each message written into tmp/ with LF line ends, synced,
// then renamed into new/ in one step, so that a reader never sees half a
// message there; the syncs of a batch grouped when asked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "mailfiles/line_ends.h"
#include "mailfiles/message_store.h"
#include "mailfiles/store_file.h"
#include "platform/file_descriptor.h"

namespace velkox {

// The host part of a Maildir name: "/" and ":" cannot appear in it, so
// they are written as octal escapes, "\057" and "\072".
std::string maildir_host_part(std::string_view host);

// The unique part of a name: <seconds>.P<pid>Q<counter>M<microseconds>.<host>.
std::string maildir_unique_name(long seconds, long microseconds, pid_t pid, unsigned long counter,
                                std::string_view host_part);

// The pid in the name of a temporary file this program wrote on this host
// (the unique part followed by kTemporaryMark), or 0 for any other name.
pid_t maildir_temporary_owner(std::string_view name, std::string_view host_part);

// Marks the files this program leaves in tmp/ while it writes them, so
// that only its own are ever removed there.
inline constexpr std::string_view kTemporaryMark = ",velkox";
// Marks a journal in tmp/: "uid name" lines, the names a batch's messages
// get in new/.
inline constexpr std::string_view kJournalMark = ",velkox-uids";

class MaildirStore final : public MessageStore {
public:
    explicit MaildirStore(SyncCall sync, MaildirSyncing syncing = MaildirSyncing::each_message);
    ~MaildirStore() override;

    // folder ends in "/". Makes the folder and its tmp/, new/ and cur/ when
    // missing (mode 0700), and removes from tmp/ the files that a run of
    // this program on this host left there when it was killed.
    bool open(const char* folder);

    bool begin_message() override;
    ByteSink& message_bytes() override { return sink_; }
    bool end_message() override;
    void abandon_message() override;
    bool make_batch_durable(const std::vector<std::string_view>& uids) override;
    void batch_recorded() override;
    std::vector<std::string> uids_left_by_ended_runs() const override { return left_uids_; }
    void ended_runs_recorded() override;
    const std::string& failure() const override { return failure_; }

private:
    // Converts the line ends on the way into the temporary file.
    class LfSink final : public ByteSink {
    public:
        explicit LfSink(StoreFile& file) : file_(file) {}
        void write(const char* data, std::size_t size) override;
        void finish();

    private:
        StoreFile& file_;
        CrlfToLf converter_;
    };

    bool set_failure(const char* what, const std::string& where, int error);
    bool make_folders();
    bool make_folder(int parent, const char* name, const std::string& shown, bool& made);
    void remove_stale_temporary_files();
    void remove_temporary_file();
    // A message written whole into tmp/, waiting for its sync and rename.
    struct Written {
        std::string temporary_name;
        std::string name;  // in new/
    };
    // Syncs the written files together, notes their names with the UIDs
    // given, then renames each into new/.
    bool settle_written(const std::vector<std::string_view>& uids);
    bool sync_written();
    bool note_names(const std::vector<std::string_view>& uids);
    void read_journal(const char* name);
    bool move_into_new(const Written& file);
    void remove_written();

    SyncCall sync_;
    MaildirSyncing syncing_;
    std::vector<Written> written_;
    std::string journal_name_;              // this run's, in tmp/, while it holds a batch
    std::vector<std::string> left_uids_;    // noted by ended runs, stored in new/
    std::vector<std::string> left_journals_;
    std::string folder_;
    std::string host_part_;
    platform::FileDescriptor tmp_;
    platform::FileDescriptor new_;
    StoreFile file_;
    LfSink sink_{file_};
    std::string temporary_name_;  // empty outside a message
    std::string unique_name_;
    bool unsynced_ = false;
    std::string failure_;
};

}  // namespace velkox
