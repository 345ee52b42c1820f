#include "mailfiles/message_store.h"

#include <string_view>

#include "mailfiles/mailbox_store.h"
#include "mailfiles/maildir.h"
#include "mailfiles/mda_store.h"

namespace velkox {

std::unique_ptr<MessageStore> open_message_store(const char* target, std::string& failure,
                                                 SyncCall sync, int command_limit_ms, MaildirSyncing syncing)
{
    const std::string_view path(target);
    if (path.empty()) {
        failure = "no mail file or maildir folder given";
        return nullptr;
    }
    if (path.front() == '|') {
        auto store = std::make_unique<MdaStore>(command_limit_ms);
        if (store->open(path.substr(1))) return store;
        failure = store->failure();
        return nullptr;
    }
    if (path.back() == '/') {
        auto store = std::make_unique<MaildirStore>(sync, syncing);
        if (store->open(target)) return store;
        failure = store->failure();
        return nullptr;
    }
    auto store = std::make_unique<MailboxStore>(sync);
    if (store->open(target)) return store;
    failure = store->failure();
    return nullptr;
}

}  // namespace velkox
