/*
 * Posts a form over HTTPS and collects the answer, with libcurl's multi interface driven by a poll
 * loop of its own. libcurl reports through callbacks which sockets and what timer it needs; the
 * loop waits on those and hands events back until the transfer ends, the deadline passes or a
 * signal arrives. Waiting in poll here is what lets a signal end the request at once.
 */
#include "oauth/https_client.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <poll.h>

namespace velkox::oauth {

namespace {

// An answer larger than this is no token endpoint's.
constexpr std::size_t kLargestBody = 1 << 20;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The sockets libcurl wants watched, and when it wants to be called anyway.
struct Watched {
    std::vector<pollfd> sockets;
    long timer_ms = -1;  // -1: no timer
};

// Keeps one entry per socket, as poll needs it: a known socket has its events replaced, a new one
// is added. CURL_POLL_INOUT has both the IN and OUT bits, so it becomes POLLIN | POLLOUT.
int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*)
{
    auto& watched = *static_cast<Watched*>(user);
    auto it = std::find_if(watched.sockets.begin(), watched.sockets.end(),
                           [&](const pollfd& p) { return p.fd == socket; });
    if (what == CURL_POLL_REMOVE) {
        if (it != watched.sockets.end()) watched.sockets.erase(it);
        return 0;
    }
    short events = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) | ((what & CURL_POLL_OUT) ? POLLOUT : 0));
    if (it == watched.sockets.end())
        watched.sockets.push_back({socket, events, 0});
    else
        it->events = events;
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user)
{
    static_cast<Watched*>(user)->timer_ms = timeout_ms;
    return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& body = *static_cast<std::string*>(user);
    std::size_t n = size * count;
    // A count other than n makes the transfer fail with a write error, which post_form reports as
    // unreached. A body of exactly 1048576 bytes still passes.
    if (body.size() + n > kLargestBody) return 0;  // makes libcurl give up
    body.append(data, n);
    return n;
}

int event_mask(short revents)
{
    int mask = 0;
    if (revents & POLLIN) mask |= CURL_CSELECT_IN;
    if (revents & POLLOUT) mask |= CURL_CSELECT_OUT;
    // Error conditions are passed on too, so that libcurl notices a broken socket; otherwise poll
    // would keep returning at once for it.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= CURL_CSELECT_ERR;
    return mask;
}

// The transfer's result once libcurl says it is done.
bool finished(CURLM* multi, CURLcode& code)
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            // Read at once, because the message does not outlive the removal of the handle.
            code = message->data.result;
            return true;
        }
    }
    return false;
}

// libcurl keeps the pointers to body, headers and errors without copying what they point to, so
// all three must outlive the transfer. The form is copied.
void set_up(CURL* easy, const HttpsPost& request, std::string& body, curl_slist* headers, char* errors)
{
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for its own timeouts.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.form.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "velkox");
    // A redirect is returned as an answer with its 3xx status, and the form is not sent on to
    // another address.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
    // At least 1, since libcurl takes 0 as its default connect limit, not as no time.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(request.connect_limit_ms, 1)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
}

// Runs the transfer until it is done, the deadline passes or a signal comes.
HttpsReply::Status drive(CURLM* multi, Watched& watched, const platform::Deadline& deadline,
                         platform::Clock& clock, CURLcode& code)
{
    int running = 0;
    for (;;) {
        // Checked before the deadline, so a transfer that finished during the last step counts as
        // answered even if time has just run out.
        if (finished(multi, code)) return HttpsReply::answered;
        int left = deadline.remaining_ms(clock);
        if (left == 0) return HttpsReply::timed_out;
        // The shorter of the deadline and libcurl's timer, where a negative value means no limit:
        // 5000 ms left with a timer of 200 waits 200, and with a timer of -1 waits 5000. If both
        // are negative, poll waits until a socket or a signal wakes it.
        int wait = watched.timer_ms < 0 ? left
                                        : (left < 0 ? static_cast<int>(watched.timer_ms)
                                                    : std::min(left, static_cast<int>(watched.timer_ms)));
        // A copy, because curl_multi_socket_action below can call on_socket, which adds to or
        // erases from watched.sockets during the loop.
        std::vector<pollfd> ready = watched.sockets;
        int n = ::poll(ready.data(), ready.size(), wait);
        if (n < 0) {
            if (errno == EINTR) return HttpsReply::interrupted;
            code = CURLE_RECV_ERROR;
            return HttpsReply::unreached;
        }
        if (n == 0) {
            // Also starts the transfer: adding the handle sets a short timer, and its expiry
            // brings the first call here.
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            continue;
        }
        for (const pollfd& p : ready)
            if (p.revents != 0) curl_multi_socket_action(multi, p.fd, event_mask(p.revents), &running);
    }
}

}  // namespace

HttpsReply post_form(const HttpsPost& request, platform::Clock& clock)
{
    HttpsReply reply;
    // Static, so libcurl's global setup runs once per process and its result is remembered.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, EasyDeleter> easy(initialised ? curl_easy_init() : nullptr);
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        reply.reason = "libcurl could not be set up";
        return reply;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
    // Zeroed, so that an empty first byte later shows libcurl wrote no text of its own.
    char errors[CURL_ERROR_SIZE] = {};
    set_up(easy.get(), request, reply.body, headers.get(), errors);
    Watched watched;
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, &watched);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, &watched);
    curl_multi_add_handle(multi.get(), easy.get());
    CURLcode code = CURLE_OK;
    reply.status = drive(multi.get(), watched, request.deadline, clock, code);
    // At this point answered means just that the transfer ended. An HTTP error such as 400 stays
    // answered with its status and body, while a libcurl failure turns into unreached with a
    // reason.
    if (reply.status == HttpsReply::answered) {
        if (code == CURLE_OK) {
            curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.http_status);
        } else {
            reply.status = HttpsReply::unreached;
            reply.reason = errors[0] ? errors : curl_easy_strerror(code);
        }
    }
    // Detached before the handles are freed, which also abandons a transfer cut short by the
    // deadline or a signal.
    curl_multi_remove_handle(multi.get(), easy.get());
    return reply;
}

}  // namespace velkox::oauth
