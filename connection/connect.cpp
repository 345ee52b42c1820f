#include "connection/connect.h"

#include <cstring>
#include <string_view>

#include "connection/socks5.h"

namespace velkox {

namespace {

// The room the longest CLASSIC text that quotes the host takes besides it
// (a failed connect's, package/texts.cpp), as a script has always had it.
constexpr std::size_t kLongestHostQuote = 30;

// Null means there are no fixed words for this failure; open_connection then uses the system's
// text for the error number.
const char* connect_failure_words(platform::ConnectFailure failure)
{
    switch (failure) {
    case platform::ConnectFailure::refused:
        return "connection refused";
    case platform::ConnectFailure::timed_out:
        return "timed out";
    case platform::ConnectFailure::unreachable:
        return "network or host unreachable";
    case platform::ConnectFailure::none:
    case platform::ConnectFailure::other:
        break;
    }
    return nullptr;
}

}  // namespace

std::string where(const char* host, std::uint16_t port)
{
    return std::string(host) + " port " + std::to_string(port);
}

bool host_name_fits(Connection& conn, const char* host)
{
    if (Connection::fits(kLongestHostQuote + std::string_view(host).size())) return true;
    conn.fail(Failure::host_name_too_long);
    return false;
}

bool port_fits_security(Connection& conn, Security security, std::uint16_t port)
{
    if (security != Security::none || (port != 995 && port != 465)) return true;
    conn.fail(Failure::plain_to_tls_port, {.number = port});
    return false;
}

namespace {

// Where a connect goes: the mail server, or the proxy on the way to it.
struct Hop {
    const char* host;
    std::uint16_t port;
    bool proxy;
};

// The failure of a TCP connect, to the server or to the proxy. The
// server's keep the kinds they always had.
void fail_connect(Connection& conn, const platform::ConnectResult& result, const Hop& hop, const char* source_ip,
                  const char* mail_host)
{
    const FailureDetails at{.port = hop.port, .host = hop.host};
    switch (result.status) {
    case platform::ConnectStatus::connected:
        return;
    case platform::ConnectStatus::unresolved:
        if (hop.proxy)
            conn.fail(Failure::proxy_unreachable, {.port = hop.port, .host = hop.host, .reason = "host name not found"});
        else
            conn.fail(Failure::host_not_found, at);
        return;
    case platform::ConnectStatus::no_socket:
        conn.fail(Failure::no_socket_made);
        return;
    case platform::ConnectStatus::refused: {
        const char* words = connect_failure_words(result.failure);
        std::string why = words ? words : std::strerror(result.error);
        conn.fail(hop.proxy ? Failure::proxy_unreachable : Failure::connect_failed,
                  {.port = hop.port, .host = hop.host, .reason = why});
        return;
    }
    case platform::ConnectStatus::interrupted:
        conn.fail(Failure::connect_interrupted, {.host = mail_host});
        return;
    case platform::ConnectStatus::source_unusable:
        conn.fail(hop.proxy ? Failure::proxy_source_unusable : Failure::source_unusable,
                  {.port = hop.port, .host = hop.host, .subject = source_ip, .reason = std::strerror(result.error)});
        return;
    }
}

bool connect_hop(Connection& conn, const Hop& hop, const char* source_ip, const char* mail_host)
{
    platform::ConnectResult result = conn.system().connect(hop.host, hop.port, conn.limits.connect_ms, source_ip);
    conn.transport = std::move(result.transport);
    if (result.status == platform::ConnectStatus::connected) return true;
    fail_connect(conn, result, hop, source_ip, mail_host);
    return false;
}

// The SOCKS5 exchange on a socket connected to the proxy, every wait under
// one deadline: the connect limit, counted from the proxy's TCP connect.
class ProxyExchange {
public:
    ProxyExchange(Connection& conn, const socks5::ProxyAddress& proxy, platform::Deadline deadline)
        : conn_(conn), proxy_(proxy), deadline_(deadline), at_(where(proxy.host.c_str(), proxy.port))
    {
    }

    bool tunnel_to(const char* host, std::uint16_t port, const std::string& request)
    {
        host_ = host;
        return greet() && connect(host, port, request);
    }

private:
    using Scanner = socks5::Scan (*)(std::string_view);

    bool greet()
    {
        socks5::Scan choice;
        if (!send(socks5::greeting(proxy_.with_login())) || !receive(socks5::scan_method_choice, choice))
            return false;
        if (choice.code == socks5::kNoLogin) return true;
        if (choice.code == socks5::kUserPassword && proxy_.with_login()) return log_in();
        if (choice.code == socks5::kNoAcceptableMethod)
            return fail(proxy_.with_login() ? Failure::proxy_no_login_method : Failure::proxy_wants_login);
        return fail(Failure::proxy_method_not_offered);
    }

    bool log_in()
    {
        if (conn_.trace)
            conn_.trace->event("SOCKS5 proxy " + at_ + ": login as " + proxy_.user + ", password " +
                               std::string(kTraceSecretMark));
        socks5::Scan status;
        if (!send(socks5::login_request(proxy_.user, proxy_.password)) ||
            !receive(socks5::scan_login_reply, status))
            return false;
        if (status.code != 0) return fail(Failure::proxy_login_refused, {.reason = proxy_.user});
        return true;
    }

    bool connect(const char* host, std::uint16_t port, const std::string& request)
    {
        socks5::Scan reply;
        if (!send(request) || !receive(socks5::scan_connect_reply, reply)) return false;
        if (reply.code != socks5::kSucceeded)
            return fail(Failure::proxy_cannot_reach,
                        {.port = port, .host = host, .reason = socks5::reply_words(reply.code)});
        if (conn_.trace)
            conn_.trace->event("SOCKS5 proxy " + at_ + " connected to " + where(host, port) +
                               (socks5::carries_name(request) ? ", the name resolved by the proxy" : ""));
        return true;
    }

    bool send(const std::string& bytes)
    {
        platform::Io sent = conn_.socket().send(bytes.data(), bytes.size(), deadline_);
        return sent.ok() || stopped(sent);
    }

    // Reads exactly the answer's bytes, never one more: what follows the
    // CONNECT reply is the mail server's.
    bool receive(Scanner scan, socks5::Scan& result)
    {
        std::string bytes;
        for (result = scan(bytes); result.status == socks5::Scan::Status::more; result = scan(bytes)) {
            const std::size_t have = bytes.size();
            bytes.resize(result.size);
            platform::Io got = conn_.socket().receive(bytes.data() + have, result.size - have, deadline_);
            bytes.resize(have + (got.ok() ? got.bytes : 0));
            if (!got.ok()) return stopped(got);
        }
        if (result.status == socks5::Scan::Status::malformed) return fail(Failure::proxy_not_socks);
        return true;
    }

    bool stopped(const platform::Io& io)
    {
        switch (io.status) {
        case platform::IoStatus::timed_out:
            return fail(Failure::proxy_timed_out, {.limit_ms = conn_.limits.connect_ms});
        case platform::IoStatus::interrupted:
            conn_.fail(Failure::connect_interrupted, {.host = host_});
            return false;
        case platform::IoStatus::closed:
            return fail(Failure::proxy_closed);
        case platform::IoStatus::failed:
        case platform::IoStatus::done:
            break;
        }
        return fail(Failure::proxy_failed, {.reason = std::strerror(io.error)});
    }

    bool fail(Failure kind, FailureDetails details = {})
    {
        details.subject = at_;
        conn_.fail(kind, std::move(details));
        return false;
    }

    Connection& conn_;
    const socks5::ProxyAddress& proxy_;
    platform::Deadline deadline_;
    std::string at_;  // "PROXY port N"
    const char* host_ = "";
};

bool connect_through_proxy(Connection& conn, const socks5::ProxyAddress& proxy, const char* source_ip,
                           const char* host, std::uint16_t port)
{
    const std::string request = socks5::connect_request(host, port);
    if (request.empty()) {
        conn.fail(Failure::proxy_name_too_long, {.number = socks5::kLongestName});
        return false;
    }
    const platform::Deadline deadline = conn.deadline_after(conn.limits.connect_ms);
    const Hop hop{proxy.host.c_str(), proxy.port, true};
    if (!connect_hop(conn, hop, source_ip, host)) {
        // A half-made tunnel is of no use to anyone: close it.
        conn.drop_socket();
        return false;
    }
    if (conn.trace) conn.trace->event("connected to the SOCKS5 proxy " + where(hop.host, hop.port));
    if (ProxyExchange(conn, proxy, deadline).tunnel_to(host, port, request)) return true;
    conn.drop_socket();
    return false;
}

}  // namespace

bool open_connection(Connection& conn, const Settings& settings, const char* host, std::uint16_t port)
{
    // A connection still open from an earlier connect could never be
    // reached again: close it rather than leak it.
    conn.drop_socket();
    const Reach& reach = settings.reach;
    const char* source_ip = reach.source_ip.c_str();
    if (conn.trace && !reach.source_ip.empty()) conn.trace->event("source address " + reach.source_ip);
    if (reach.proxy) return connect_through_proxy(conn, *reach.proxy, source_ip, host, port);
    return connect_hop(conn, Hop{host, port, false}, source_ip, host);
}

bool open_trace(Connection& conn, const Settings& settings)
{
    conn.trace.reset();
    if (settings.trace_path.empty()) return true;
    auto trace = std::make_unique<Trace>();
    if (!trace->open(settings.trace_path.c_str())) {
        conn.fail(Failure::trace_unopenable, {.subject = settings.trace_path});
        return false;
    }
    conn.trace = std::move(trace);
    return true;
}

void trace_connected(Connection& conn, const char* host, std::uint16_t port)
{
    if (conn.trace) conn.trace->event("connected to " + where(host, port));
}

void end_failed_connect(Connection& conn, const Settings& settings, bool past_greeting)
{
    if (conn.trace) conn.trace->event("connect failed: " + std::string(conn.message()));
    bool tls_up = conn.transport && conn.transport->secure();
    if (settings.security != Security::none && !(past_greeting && tls_up)) conn.drop_socket();
}

namespace {

// Closes the socket and forgets it whatever the outcome; a failure leaves
// its message.
bool close_socket(Connection& conn)
{
    int number = conn.socket_number();
    bool had_socket = conn.transport != nullptr;
    platform::Io closed = conn.socket().close(conn.deadline_after(conn.limits.send_ms));
    conn.drop_socket();
    if (closed.ok()) return true;
    conn.fail(had_socket ? Failure::close_failed : Failure::close_no_socket,
              {.error = closed.error, .socket = number});
    return false;
}

}  // namespace

bool close_connection(Connection& conn)
{
    conn.clear_message();
    return close_socket(conn);
}

bool close_connection_keeping(Connection& conn)
{
    return close_socket(conn);
}

}  // namespace velkox
