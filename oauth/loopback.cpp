/*
 * Runs a one-request HTTP/1.1 server on the loopback address with plain POSIX sockets. listen_on
 * binds the socket and records its port; wait then polls, accepts, reads and parses until a GET of
 * / with a query arrives or the wait ends. The browser's connection leaves wait still open inside
 * the Redirect, so the caller can finish its own work first and then report the outcome through
 * answer_browser. Connections are served one at a time, each under a short limit of its own.
 */
#include "oauth/loopback.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkox::oauth {

namespace {

// A browser sends its request at once; one that says nothing for this long
// (a connection opened ahead, in case) is closed and the wait goes on.
constexpr int kRequestLimit_ms = 3000;
// The size is checked before each read of up to 2048 bytes, so a head can end at most 2047 bytes
// above this.
constexpr std::size_t kLongestHead = 16 * 1024;

enum class Waited { ready, timed_out, interrupted, failed };

// A signal is not retried here: EINTR comes back as interrupted so that the callers return at
// once. Ready also covers a hang-up or a socket error, which the next recv then reports.
Waited wait_readable(int fd, platform::Clock& clock, platform::Deadline deadline)
{
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, deadline.remaining_ms(clock));
    if (n > 0) return Waited::ready;
    if (n == 0) return Waited::timed_out;
    return errno == EINTR ? Waited::interrupted : Waited::failed;
}

// The request's head, up to its empty line; empty when it does not come in time.
std::string read_head(int fd, platform::Clock& clock, platform::Deadline deadline, Waited& waited)
{
    std::string head;
    char chunk[2048];
    // The whole head is searched again after each read, because the empty line may be split
    // between two chunks.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kLongestHead) {
        waited = wait_readable(fd, clock, deadline);
        if (waited != Waited::ready) return {};
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                waited = Waited::interrupted;
                return {};
            }
            // The browser closed its side or the read failed: whatever came so far is returned as
            // ready, and redirect_query judges it.
            break;
        }
        head.append(chunk, static_cast<std::size_t>(n));
    }
    waited = Waited::ready;
    return head;
}

void send_all(int fd, std::string_view bytes)
{
    // send may take only part of the bytes. MSG_NOSIGNAL keeps a browser that has already gone
    // from ending the process with SIGPIPE; the rest of the page is then dropped.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void answer(int fd, const char* status, std::string_view page)
{
    std::string response = std::string("HTTP/1.1 ") + status +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(page.size()) + "\r\n\r\n" + std::string(page);
    send_all(fd, response);
}

}  // namespace

std::optional<std::string> redirect_query(std::string_view head)
{
    // "GET /?code=a&state=b HTTP/1.1" gives "code=a&state=b", "GET / HTTP/1.1" gives an empty
    // string, and "GET /favicon.ico HTTP/1.1" or a POST gives nothing.
    std::string_view line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("GET /")) return std::nullopt;
    line.remove_prefix(4);
    std::string_view target = line.substr(0, line.find(' '));
    std::size_t question = target.find('?');
    if (target.substr(0, question) != "/") return std::nullopt;
    if (question == std::string_view::npos) return std::string();
    return std::string(target.substr(question + 1));
}

int RedirectListener::listen_on(int port)
{
    // The descriptor stays local until every step has succeeded, so a failed call leaves socket_
    // and port_ as they were.
    platform::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.is_open()) return errno;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return errno;
    if (::listen(fd.get(), 8) != 0) return errno;
    // For port 0 the system has picked the port by now, and only getsockname tells which.
    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return errno;
    port_ = ntohs(address.sin_port);
    socket_ = std::move(fd);
    return 0;
}

RedirectListener::Redirect RedirectListener::wait(platform::Clock& clock, platform::Deadline deadline)
{
    Redirect redirect;
    for (;;) {
        Waited waited = wait_readable(socket_.get(), clock, deadline);
        if (waited != Waited::ready) {
            redirect.status = waited == Waited::timed_out     ? Redirect::timed_out
                              : waited == Waited::interrupted ? Redirect::interrupted
                                                              : Redirect::failed;
            redirect.error = errno;
            return redirect;
        }
        platform::FileDescriptor browser(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!browser.is_open()) continue;
        // The earlier of the two ends counts: with 1 s of the whole wait left, a silent connection
        // gets 1 s, not 3.
        platform::Deadline request_deadline = platform::Deadline::after(clock, kRequestLimit_ms);
        if (!deadline.unlimited()) request_deadline.at_ms = std::min(request_deadline.at_ms, deadline.at_ms);
        std::string head = read_head(browser.get(), clock, request_deadline, waited);
        if (waited == Waited::interrupted) {
            redirect.status = Redirect::interrupted;
            return redirect;
        }
        // A request that timed out has an empty head, so it has no query, gets no answer and is
        // closed; the poll above then notices if the whole wait is over too.
        std::optional<std::string> query = redirect_query(head);
        if (!query || query->empty()) {
            if (!head.empty()) answer(browser.get(), "404 Not Found", "<!DOCTYPE html><title>velkox</title>");
            continue;
        }
        redirect.status = Redirect::received;
        redirect.query = std::move(*query);
        redirect.browser = std::move(browser);
        return redirect;
    }
}

void answer_browser(platform::FileDescriptor& browser, bool signed_in, std::string_view message)
{
    if (!browser.is_open()) return;
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>velkox</title></head><body><p>";
    // The message becomes part of the HTML as it stands, so it has to be valid there.
    page += message;
    page += "</p></body></html>\n";
    answer(browser.get(), signed_in ? "200 OK" : "400 Bad Request", page);
    ::shutdown(browser.get(), SHUT_WR);
    browser.reset();
}

}  // namespace velkox::oauth
