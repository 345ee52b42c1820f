#include "connection/connect.h"

#include <cstring>
#include <string_view>

#include "connection/socks5.h"

namespace velkox {

namespace {

constexpr char kUnreachable[] = "-err %s is not reachable";
constexpr char kConnectFailed[] = "-err Failed to Connect with %s";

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
    // kConnectFailed is the longest message that quotes the host; the host
    // gets the room of that whole format, placeholder included.
    static_assert(sizeof kConnectFailed > sizeof kUnreachable);
    if (Connection::fits(sizeof kConnectFailed - 1 + std::string_view(host).size())) return true;
    conn.set_message("-err host name too long");
    return false;
}

namespace {

// Where a connect goes: the mail server, or the proxy on the way to it.
struct Hop {
    const char* host;
    std::uint16_t port;
    bool proxy;
    std::string name() const { return (proxy ? "the SOCKS5 proxy " : "") + where(host, port); }
};

// The texts of a TCP connect that failed, to the server or to the proxy.
// Those of the server keep their classic forms; the proxy's say what was
// not reached in both.
void set_connect_failure(Connection& conn, const platform::ConnectResult& result, const Hop& hop,
                         const char* source_ip, const char* mail_host)
{
    switch (result.status) {
    case platform::ConnectStatus::connected:
        return;
    case platform::ConnectStatus::unresolved: {
        std::string text = "-err cannot connect to " + hop.name() + ": host name not found";
        if (hop.proxy)
            conn.set_message("%s", text.c_str());
        else
            conn.set_failure(std::move(text), kUnreachable, hop.host);
        return;
    }
    case platform::ConnectStatus::no_socket:
        conn.set_message("-err Failed to create a Socket");
        return;
    case platform::ConnectStatus::refused: {
        const char* words = connect_failure_words(result.failure);
        std::string text = "-err cannot connect to " + hop.name() + ": " + (words ? words : std::strerror(result.error));
        if (hop.proxy)
            conn.set_message("%s", text.c_str());
        else
            conn.set_failure(std::move(text), kConnectFailed, hop.host);
        return;
    }
    case platform::ConnectStatus::interrupted:
        conn.set_message("-err Connect to %s interrupted by a signal", mail_host);
        return;
    case platform::ConnectStatus::source_unusable:
        conn.set_message("-err cannot connect to %s from source address %s: %s", hop.name().c_str(), source_ip,
                         std::strerror(result.error));
        return;
    }
}

bool connect_hop(Connection& conn, const Hop& hop, int limit_ms, const char* source_ip, const char* mail_host)
{
    platform::ConnectResult result = conn.system().connect(hop.host, hop.port, limit_ms, source_ip);
    conn.transport = std::move(result.transport);
    if (result.status == platform::ConnectStatus::connected) return true;
    set_connect_failure(conn, result, hop, source_ip, mail_host);
    return false;
}

// The SOCKS5 exchange on a socket connected to the proxy, every wait under
// one deadline: the connect limit, counted from the proxy's TCP connect.
class ProxyExchange {
public:
    ProxyExchange(Connection& conn, const socks5::ProxyAddress& proxy, platform::Deadline deadline)
        : conn_(conn), proxy_(proxy), deadline_(deadline),
          name_("SOCKS5 proxy " + where(proxy.host.c_str(), proxy.port))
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
        if (choice.code == socks5::kNoAcceptableMethod && !proxy_.with_login())
            return fail(" wants a user name and password (socks5://user:password@host:port)");
        if (choice.code == socks5::kNoAcceptableMethod) return fail(" takes none of the login methods offered");
        return fail(" chose a login method that was not offered");
    }

    bool log_in()
    {
        if (conn_.trace)
            conn_.trace->event(name_ + ": login as " + proxy_.user + ", password " + std::string(kTraceSecretMark));
        socks5::Scan status;
        if (!send(socks5::login_request(proxy_.user, proxy_.password)) ||
            !receive(socks5::scan_login_reply, status))
            return false;
        if (status.code != 0) return fail(" refused the login of " + proxy_.user);
        return true;
    }

    bool connect(const char* host, std::uint16_t port, const std::string& request)
    {
        socks5::Scan reply;
        if (!send(request) || !receive(socks5::scan_connect_reply, reply)) return false;
        if (reply.code != socks5::kSucceeded)
            return fail(" cannot reach " + where(host, port) + ": " + socks5::reply_words(reply.code));
        if (conn_.trace)
            conn_.trace->event(name_ + " connected to " + where(host, port) +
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
        if (result.status == socks5::Scan::Status::malformed) return fail(" answered with something other than SOCKS5");
        return true;
    }

    bool stopped(const platform::Io& io)
    {
        switch (io.status) {
        case platform::IoStatus::timed_out:
            return fail(" timed out (" + std::to_string(conn_.limits.connect_ms) + ")");
        case platform::IoStatus::interrupted:
            conn_.set_message("-err Connect to %s interrupted by a signal", host_);
            return false;
        case platform::IoStatus::closed:
            return fail(" closed the connection");
        case platform::IoStatus::failed:
        case platform::IoStatus::done:
            break;
        }
        return fail(std::string(" failed: ") + std::strerror(io.error));
    }

    bool fail(const std::string& what)
    {
        conn_.set_message("-err %s%s", name_.c_str(), what.c_str());
        return false;
    }

    Connection& conn_;
    const socks5::ProxyAddress& proxy_;
    platform::Deadline deadline_;
    std::string name_;
    const char* host_ = "";
};

bool connect_through_proxy(Connection& conn, const socks5::ProxyAddress& proxy, const char* source_ip,
                           const char* host, std::uint16_t port)
{
    const std::string request = socks5::connect_request(host, port);
    if (request.empty()) {
        conn.set_message("-err host name too long for a SOCKS5 proxy (%zu bytes at most)", socks5::kLongestName);
        return false;
    }
    const platform::Deadline deadline = conn.deadline_after(conn.limits.connect_ms);
    const Hop hop{proxy.host.c_str(), proxy.port, true};
    if (!connect_hop(conn, hop, conn.limits.connect_ms, source_ip, host)) {
        // A half-made tunnel is of no use to anyone: close it.
        conn.drop_socket();
        return false;
    }
    if (conn.trace) conn.trace->event("connected to " + hop.name());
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
    return connect_hop(conn, Hop{host, port, false}, conn.limits.connect_ms, source_ip, host);
}

bool open_trace(Connection& conn, const Settings& settings)
{
    conn.trace.reset();
    if (settings.trace_path.empty()) return true;
    auto trace = std::make_unique<Trace>();
    if (!trace->open(settings.trace_path.c_str())) {
        conn.set_message("-err cannot open trace file %s", settings.trace_path.c_str());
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
    if (conn.trace) conn.trace->event("connect failed: " + conn.outcome.text);
    bool tls_up = conn.transport && !conn.transport->description().empty();
    if (settings.security != Security::none && !(past_greeting && tls_up)) conn.drop_socket();
}

}  // namespace velkox
