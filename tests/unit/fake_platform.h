// An in-memory stand-in for the socket and the clock. A test schedules what
// the server sends and when; waiting advances a fake clock, so minutes of
// silence pass in no time.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "connection/connection.h"
#include "platform/platform.h"

namespace velkox::testing {

// The connection's message as the recorded length has it.
inline std::string recorded(const Connection& conn)
{
    return std::string(conn.message(), static_cast<std::size_t>(conn.length()));
}

class FakeClock final : public platform::Clock {
public:
    std::int64_t now_ms() override { return now; }
    bool sleep_ms(int ms) override
    {
        if (interrupt_sleep) return false;
        now += ms;
        return true;
    }
    std::int64_t now = 0;
    bool interrupt_sleep = false;  // a signal arrives during the next sleep
};

// The server side of one fake connection, shared by the test and the socket.
struct FakeServer {
    struct Arrival {
        std::int64_t at_ms;
        std::string bytes;  // empty with closes set: the server closes
        bool closes = false;
    };

    // Bytes that arrive at the given time (default: at once).
    void send(std::string bytes, std::int64_t at_ms = -1)
    {
        schedule({at_ms < 0 ? clock->now : at_ms, std::move(bytes), false});
    }
    void close_at(std::int64_t at_ms = -1) { schedule({at_ms < 0 ? clock->now : at_ms, {}, true}); }
    // Keeps the arrivals in time order (and in order of scheduling at one time).
    void schedule(Arrival a)
    {
        auto later = std::find_if(arrivals.begin(), arrivals.end(),
                                  [&](const Arrival& b) { return b.at_ms > a.at_ms; });
        arrivals.insert(later, std::move(a));
    }
    // Sends reply as soon as the client has sent trigger (after what earlier
    // answers were waiting for), like a server that answers commands.
    void answer(std::string trigger, std::string reply) { answers.push_back({std::move(trigger), std::move(reply)}); }

    // Called after every client send: schedules the answers now due.
    void client_sent()
    {
        if (on_receive) on_receive(*this);
        while (!answers.empty()) {
            std::size_t at = received.find(answers.front().first, answered_from);
            if (at == std::string::npos) break;
            send(std::move(answers.front().second));
            answers.pop_front();
            answered_from = at + 1;
        }
        if (on_sent) on_sent();
    }

    FakeClock* clock = nullptr;
    std::deque<Arrival> arrivals;
    std::string received;         // every byte the client sent
    int waits = 0;                // receives that had to wait for the server
    int receives = 0;
    int fail_send_with = 0;       // errno for send, 0 = succeed
    int sends_before_failure = 0; // sends that succeed before fail_send_with applies
    int sends = 0;
    int flights = 0;              // sends the client made (each a flight of its own)
    int fail_receive_with = 0;
    // The receive of this number (from 1) fails once the way a TLS stream's
    // does (a renegotiation refused, an alert), with this reason; the bytes
    // still due arrive as scheduled.
    int tls_failure_on_receive = 0;
    std::string tls_failure_reason = "renegotiation refused";
    long stops_reading_after = -1; // bytes the server takes before it stops reading (-1: never)
    int fail_close_with = 0;
    std::int64_t interrupt_at_ms = -1;  // a signal arrives during a wait at this time
    bool closed_by_client = false;
    bool released = false;        // the client dropped its socket
    std::deque<std::pair<std::string, std::string>> answers;
    std::size_t answered_from = 0;
    // A server whose answers depend on what the client sent (a nonce):
    // called after every client send, before the answers above.
    std::function<void(FakeServer&)> on_receive;
    std::size_t max_receive = SIZE_MAX;  // largest piece one receive hands out
    // Called after every client send, for a server that answers by itself.
    std::function<void()> on_sent;
};

class FakeSocket final : public platform::Transport {
public:
    static constexpr std::int64_t kRunawayMs = 24LL * 3600 * 1000;

    FakeSocket(std::shared_ptr<FakeServer> server, int number) : server_(std::move(server)), number_(number) {}
    ~FakeSocket() override { server_->released = true; }

    int number() const override { return number_; }

    platform::Io send(const char* data, std::size_t size, platform::Deadline deadline) override
    {
        if (server_->fail_send_with && server_->sends++ >= server_->sends_before_failure)
            return {platform::IoStatus::failed, 0, server_->fail_send_with};
        if (server_->stops_reading_after >= 0 &&
            server_->received.size() + size > static_cast<std::size_t>(server_->stops_reading_after)) {
            // The server's window is full: the send waits out its deadline.
            std::size_t taken = static_cast<std::size_t>(server_->stops_reading_after) - server_->received.size();
            server_->received.append(data, taken);
            if (deadline.unlimited()) throw std::runtime_error("endless send to a server that stopped reading");
            server_->clock->now = std::max(server_->clock->now, deadline.at_ms);
            return {platform::IoStatus::timed_out, taken};
        }
        server_->received.append(data, size);
        ++server_->flights;
        server_->client_sent();
        return {platform::IoStatus::done, size};
    }

    // Like a socket: what has arrived is handed over at once; otherwise the
    // wait ends at the next arrival, a signal or the deadline.
    platform::Io receive(char* data, std::size_t size, platform::Deadline deadline) override
    {
        ++server_->receives;
        if (server_->fail_receive_with) return {platform::IoStatus::failed, 0, server_->fail_receive_with};
        if (server_->receives == server_->tls_failure_on_receive) {
            failure_reason_ = server_->tls_failure_reason;
            return {platform::IoStatus::failed, 0, EPROTO};
        }
        auto& arrivals = server_->arrivals;
        if (arrivals.empty() || !arrived(arrivals.front())) {
            ++server_->waits;
            std::int64_t until = deadline.at_ms;
            // A wait without limit on a silent server would never end the test.
            if (deadline.unlimited() && arrivals.empty() && server_->interrupt_at_ms < 0)
                throw std::runtime_error("endless wait on a silent server");
            if (until > kRunawayMs && arrivals.empty() && server_->interrupt_at_ms < 0)
                throw std::runtime_error("fake clock passed a day: endless wait");
            if (server_->interrupt_at_ms >= 0 && server_->interrupt_at_ms <= until &&
                (arrivals.empty() || arrivals.front().at_ms > server_->interrupt_at_ms)) {
                server_->clock->now = std::max(server_->clock->now, server_->interrupt_at_ms);
                server_->interrupt_at_ms = -1;
                return {platform::IoStatus::interrupted};
            }
            if (arrivals.empty() || arrivals.front().at_ms > until) {
                server_->clock->now = std::max(server_->clock->now, until);
                return {platform::IoStatus::timed_out};
            }
            server_->clock->now = std::max(server_->clock->now, arrivals.front().at_ms);
        }
        if (arrivals.front().closes) return {platform::IoStatus::closed};
        std::size_t n = 0;
        size = std::min(size, server_->max_receive);
        while (n < size && !arrivals.empty() && arrived(arrivals.front()) && !arrivals.front().closes) {
            std::string& bytes = arrivals.front().bytes;
            std::size_t take = std::min(size - n, bytes.size());
            bytes.copy(data + n, take);
            bytes.erase(0, take);
            n += take;
            if (bytes.empty()) arrivals.pop_front();
        }
        return {platform::IoStatus::done, n};
    }

    platform::Io close(platform::Deadline) override
    {
        server_->closed_by_client = true;
        if (server_->fail_close_with) return {platform::IoStatus::failed, 0, server_->fail_close_with};
        return {};
    }

    std::string_view failure_reason() const override { return failure_reason_; }

private:
    bool arrived(const FakeServer::Arrival& a) const { return a.at_ms <= server_->clock->now; }

    std::shared_ptr<FakeServer> server_;
    int number_;
    std::string failure_reason_;
};

class FakePlatform final : public platform::Platform {
public:
    platform::ConnectResult connect(const char* host, std::uint16_t port, int limit_ms,
                                    const char* source_ip) override
    {
        last_host = host;
        last_port = port;
        last_connect_limit_ms = limit_ms;
        last_source_ip = source_ip;
        ++connects;
        if (status != platform::ConnectStatus::connected && status != platform::ConnectStatus::refused)
            return {status, platform::ConnectFailure::none, 0, nullptr};
        server = std::make_shared<FakeServer>();
        server->clock = &clock_;
        for (auto& a : greeting) server->arrivals.push_back(a);
        server->answers = answers;
        server->on_receive = on_receive;
        server->max_receive = max_receive;
        server->interrupt_at_ms = interrupt_at_ms;
        platform::ConnectFailure failure =
            status == platform::ConnectStatus::refused ? connect_failure : platform::ConnectFailure::none;
        return {status, failure, 0, std::make_unique<FakeSocket>(server, next_number++)};
    }
    // Pretends to start TLS: records where in the client's bytes it started
    // and answers with tls_outcome; the bytes after it go on in the clear.
    platform::TlsStart start_tls(std::unique_ptr<platform::Transport>&, const platform::TlsSetup& setup) override
    {
        tls_host = setup.host;
        tls_ca_file = setup.ca_file;
        tls_fingerprint = setup.fingerprint;
        tls_cert_file = setup.cert_file;
        tls_key_file = setup.key_file;
        tls_lowest = setup.lowest;
        if (server) tls_started_after = server->received.size();
        return tls_outcome;
    }
    platform::Clock& clock() override { return clock_; }
    // A server without CAPA, answering the one a USER login with PIPELINING
    // AUTO asks first (before USER's answer, as the client asks in order).
    void refuse_capa() { answers.push_back({"CAPA\r\n", "-ERR unknown command\r\n"}); }

    FakeClock clock_;
    platform::TlsStart tls_outcome{platform::TlsStatus::started, {}};
    std::string tls_host;
    std::string tls_ca_file;
    std::string tls_fingerprint;
    std::string tls_cert_file;
    std::string tls_key_file;
    platform::TlsVersion tls_lowest = platform::TlsVersion::v1_2;
    std::size_t tls_started_after = std::string::npos;  // client bytes sent before TLS
    platform::ConnectStatus status = platform::ConnectStatus::connected;
    platform::ConnectFailure connect_failure = platform::ConnectFailure::refused;
    std::deque<FakeServer::Arrival> greeting;  // what every new server sends first
    std::deque<std::pair<std::string, std::string>> answers;  // and how it answers
    std::function<void(FakeServer&)> on_receive;               // or answers as it reads
    std::size_t max_receive = SIZE_MAX;        // and the largest piece a receive takes
    std::int64_t interrupt_at_ms = -1;         // and when a signal comes during its wait
    std::shared_ptr<FakeServer> server;        // the server of the last connect
    std::string last_host;
    std::uint16_t last_port = 0;
    int last_connect_limit_ms = 0;
    std::string last_source_ip;
    int connects = 0;
    int next_number = 3;
};

// A connection with its buffer allocated and a fake server attached.
struct FakeConnection {
    FakeConnection()
    {
        conn->platform = &platform;
        conn->connect_called = true;
        auto transport = platform.connect("fake", 110, conn->limits.connect_ms, "").transport;
        conn->transport = std::move(transport);
    }
    FakeServer& server() { return *platform.server; }
    FakeClock& clock() { return platform.clock_; }
    // The message with its recorded length: a NUL after the library's own texts.
    std::string message() const { return recorded(*conn); }

    FakePlatform platform;
    std::unique_ptr<Connection> conn = std::make_unique<Connection>();
};

}  // namespace velkox::testing
