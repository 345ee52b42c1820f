// Drives an SMTP session through the in-memory server with fuzzed replies:
// the connect (greeting, EHLO or HELO, STARTTLS, AUTH with the mechanism
// the first byte picks) and, when it succeeds, a stem of two mails sent
// with the pipelining and chunking the server offered. The input after the
// first byte is the server's replies, split at NUL bytes into the answers
// to the client's lines, one after another; the last answer is followed by
// the server's close.
//
// Whatever the server says: no crash or endless wait; every line the
// client sends ends in CR LF; a connect that succeeds has logged in when a
// user was given (AUTH went out) and leaves the session connected, one
// that fails leaves it not; every mail gets a verdict, and a call that
// succeeds has only acceptances ("2xx") for verdicts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "smtp/session.h"
#include "smtp/submission.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/unit/fake_platform.h"

using velkox::fuzzing::check;

namespace {

// Two small mail files in a folder of their own, removed when the run ends.
class MailFiles {
public:
    MailFiles()
    {
        char folder[] = "/tmp/velkox-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        folder_ = folder;
        for (int n = 1; n <= 2; ++n) {
            paths_.push_back(folder_ + "/m" + std::to_string(n));
            std::ofstream(paths_.back()) << "Subject: " << n << "\n\n.dot\nbody " << n << "\n";
        }
    }
    ~MailFiles()
    {
        for (const std::string& path : paths_) std::remove(path.c_str());
        rmdir(folder_.c_str());
    }
    MailFiles(const MailFiles&) = delete;
    MailFiles& operator=(const MailFiles&) = delete;
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::string folder_;
    std::vector<std::string> paths_;
};

const std::vector<std::string>& mail_files()
{
    static const MailFiles files;
    return files.paths();
}

bool lines_end_in_crlf(std::string_view sent)
{
    // Chunks and bodies are CR LF text too: a bare CR or LF never goes out.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\n' && (i == 0 || sent[i - 1] != '\r')) return false;
        if (sent[i] == '\r' && (i + 1 == sent.size() || sent[i + 1] != '\n')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    velkox::testing::FakePlatform platform;
    // The first part is the greeting; each further one answers a line.
    for (bool first = true;; first = false) {
        const std::size_t nul = stream.find('\0');
        std::string part(stream.substr(0, nul));
        if (first)
            platform.greeting.push_back({0, std::move(part), false});
        else
            platform.answers.push_back({"\n", std::move(part)});
        if (nul == std::string_view::npos) break;
        stream.remove_prefix(nul + 1);
    }
    velkox::Connection conn;
    conn.platform = &platform;
    velkox::Settings settings;
    settings.limits.reply_line_ms = 1000;
    settings.limits.mail_verdict_ms = 1000;
    settings.limits.mail_verdict_chosen = true;
    const velkox::AuthMethod methods[] = {velkox::AuthMethod::user, velkox::AuthMethod::plain,
                                          velkox::AuthMethod::xoauth2, velkox::AuthMethod::oauthbearer};
    settings.auth = methods[choice & 3];
    settings.security = (choice & 4) ? velkox::Security::starttls : velkox::Security::none;
    const velkox::Pipelining pipelining[] = {velkox::Pipelining::automatic, velkox::Pipelining::on,
                                             velkox::Pipelining::off, velkox::Pipelining::automatic};
    settings.pipelining = pipelining[(choice >> 3) & 3];
    const bool with_user = (choice & 0x20) != 0;
    velkox::smtp::Session session;
    const velkox::smtp::Account account{"mx.example", 587, with_user ? "alice" : "", with_user ? "secret" : ""};

    // Each answer is due once the client sent another line; after the last
    // one the server closes, so that no wait is endless.
    const bool connected = velkox::smtp::connect(conn, session, settings, account);
    if (platform.server) platform.server->close_at(platform.clock_.now + 100'000);
    check(connected == session.connected);
    const std::string sent = platform.server ? platform.server->received : std::string();
    check(lines_end_in_crlf(sent));
    if (!connected) return 0;
    if (with_user) check(sent.find("AUTH ") != std::string::npos);

    velkox::smtp::Envelope envelope{"alice@example.test", {"bob@example.test", "carol@example.test"}};
    velkox::smtp::SendReport report;
    const bool all_sent = velkox::smtp::send_mails(conn, session, envelope, mail_files(), report);
    check(report.verdicts.size() == mail_files().size());
    for (const velkox::Outcome& verdict : report.verdicts) {
        const std::string text = velkox::compose_text(verdict).text;
        check(!text.empty());
        if (all_sent) check(verdict.succeeded() && text[0] == '2');
    }
    check(all_sent == conn.outcome.succeeded());
    check(lines_end_in_crlf(platform.server->received));
    return 0;
}
