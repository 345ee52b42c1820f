/*
 * Tests the SCRAM client at two levels: ScramExchange alone, against published examples and
 * malformed server messages, and then whole POP3 and SMTP logins over a fake platform. For a
 * login, the platform gets a greeting, fixed answers keyed by the start of a command, and where
 * SCRAM must run to its end a ScramServer that reacts to what the client has sent. ScramServer
 * computes its proofs with the same ScramExchange class, so the login tests cover the order of
 * messages, their framing and the refusals, while the arithmetic itself is pinned only by the
 * published examples.
 */
#include <gtest/gtest.h>

#include <string>

#include "connection/auth_responses.h"
#include "connection/scram.h"
#include "fake_platform.h"
#include "pop3/login.h"
#include "smtp/session.h"

namespace velkox {
namespace {

using namespace std::string_literals;

// Holds one complete conversation. The client's nonce is part of it because the proof and the
// signature depend on it; with a random nonce the expected texts couldn't be fixed.
struct Vector {
    const char* rfc;
    ScramHash hash;
    const char* nonce;
    const char* server_first;
    const char* client_final;
    const char* server_final;
};

// RFC 5802 section 5 and RFC 7677 section 3: user "user", password "pencil".
const Vector kVectors[] = {
    {"RFC 5802", ScramHash::sha1, "fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"RFC 7677", ScramHash::sha256, "rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

TEST(Scram, TheRfcsExamples)
{
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.rfc);
        ScramExchange scram(v.hash, "user", "pencil", v.nonce);
        EXPECT_EQ(scram.client_first(), "n,,n=user,r="s + v.nonce);
        // Starts at a value that would be wrong, so the check for none below fails if client_final
        // leaves the fault untouched.
        ScramFault fault = ScramFault::not_scram;
        std::string error;
        // This call has to come before server_final and check_server_final: the signature is
        // derived from the server's first message, and without one check_server_final answers
        // signature_wrong, as the next test shows.
        EXPECT_EQ(scram.client_final(v.server_first, fault), std::optional<std::string>(v.client_final));
        EXPECT_EQ(fault, ScramFault::none);
        EXPECT_EQ(scram.server_final(), v.server_final);
        EXPECT_EQ(scram.check_server_final(v.server_final, error), ScramFault::none);
        // one bit off in the server's signature
        std::string forged = v.server_final;
        // Index 3 is the second base64 digit after "v=". It becomes 'A', or 'B' if it is 'A'
        // already, so the text always changes: "v=rmF9..." turns into "v=rAF9...". The result is
        // still valid base64, so it is the comparison that must refuse it, not the decoding.
        forged[3] = forged[3] == 'A' ? 'B' : 'A';
        EXPECT_EQ(scram.check_server_final(forged, error), ScramFault::signature_wrong);
        // An empty signature must not pass as a match of zero bytes, and one that can't be decoded
        // counts as wrong, not as a separate fault.
        EXPECT_EQ(scram.check_server_final("v=", error), ScramFault::signature_wrong);
        EXPECT_EQ(scram.check_server_final("v=not base64", error), ScramFault::signature_wrong);
    }
}

TEST(Scram, ServerFirstMessagesThatAreRefused)
{
    const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL";
    // Each row spoils one part of an otherwise good message. The server's nonce must begin with
    // the client's, be longer and hold no blank. The salt with 15 digits instead of 16 can't be
    // decoded, and an empty one is refused under the same fault. A count of 4096 is accepted
    // further down, while 4095 and 10000001 are not; the 23-digit count doesn't fit in 64 bits and
    // must not wrap round into the allowed range. An "m=" in front announces an extension the
    // client must understand, and attributes out of order are not SCRAM at all.
    struct Case {
        std::string server_first;
        ScramFault fault;
    } cases[] = {
        {"r=" + nonce + ",s=QSXCR+Q6sek8bf92,i=4096", ScramFault::nonce_not_extended},
        {"r=other" + nonce + "x,s=QSXCR+Q6sek8bf92,i=4096", ScramFault::nonce_not_extended},
        {"r=" + nonce + "x y,s=QSXCR+Q6sek8bf92,i=4096", ScramFault::nonce_not_extended},
        {"r=" + nonce + "x,s=QSXCR+Q6sek8bf9,i=4096", ScramFault::salt_not_base64},
        {"r=" + nonce + "x,s=,i=4096", ScramFault::salt_not_base64},
        {"r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=1", ScramFault::iterations_out_of_bounds},
        {"r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=4095", ScramFault::iterations_out_of_bounds},
        {"r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=10000001", ScramFault::iterations_out_of_bounds},
        {"r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=4096x", ScramFault::iterations_out_of_bounds},
        {"r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=99999999999999999999999", ScramFault::iterations_out_of_bounds},
        {"r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=", ScramFault::iterations_out_of_bounds},
        {"m=ext,r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=4096", ScramFault::unknown_extension},
        {"s=QSXCR+Q6sek8bf92,r=" + nonce + "x,i=4096", ScramFault::not_scram},
        {"", ScramFault::not_scram},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server_first);
        ScramExchange scram(ScramHash::sha1, "user", "pencil", nonce);
        // Starts at none, so a refusal that forgets to set the fault is caught.
        ScramFault fault = ScramFault::none;
        std::string error;
        EXPECT_FALSE(scram.client_final(c.server_first, fault));
        EXPECT_EQ(fault, c.fault);
        // nothing to verify a server against before its first message
        EXPECT_EQ(scram.check_server_final("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", error), ScramFault::signature_wrong);
    }
    // extensions after the count are the server's to add
    ScramExchange scram(ScramHash::sha1, "user", "pencil", nonce);
    ScramFault fault = ScramFault::none;
    std::string error;
    EXPECT_TRUE(scram.client_final("r=" + nonce + "x,s=QSXCR+Q6sek8bf92,i=4096,x=later", fault));
    // An "e=" message is the server's own report of failure; the text after the prefix is handed
    // back through error.
    EXPECT_EQ(scram.check_server_final("e=invalid-proof", error), ScramFault::server_error);
    EXPECT_EQ(error, "invalid-proof");
}

TEST(Scram, NamesNoncesAndSaslprep)
{
    // A comma separates attributes and "=" introduces an escape, so both are replaced. The "="
    // that an escape brings in must not be escaped again: "a,=" gives "a=2C=3D", not "a=3D2C=3D".
    EXPECT_EQ(saslname("a=b,c"), "a=3Db=2Cc");
    EXPECT_EQ(ScramExchange(ScramHash::sha256, "a,=", "p", "N").client_first(), "n,,n=a=2C=3D,r=N");
    const std::string a = scram_nonce();
    const std::string b = scram_nonce();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, b);
    // A comma inside the nonce would end the "r=" attribute early.
    EXPECT_EQ(a.find(','), std::string::npos);
    EXPECT_EQ(saslprep("pencil"), "pencil");
    // Text outside ASCII passes unchanged here; the refused samples below are a tab, DEL and 0x01,
    // all control characters.
    EXPECT_EQ(saslprep("p\xC3\xA9ncil"), "p\xC3\xA9ncil");
    for (const char* bad : {"a\tb", "a\x7F", "\x01"}) EXPECT_FALSE(saslprep(bad)) << bad;
}

// A server that knows alice's password "pencil": it extends the client's
// nonce as RFC 7677's server does, and signs with the salt of RFC 7677.
// `forge` spoils its signature; `skip_proof` says success without it.
struct ScramServer {
    ScramServer(ScramHash h, std::string c, std::string s) : hash(h), continuation(std::move(c)), success(std::move(s)) {}

    ScramHash hash;
    // Also tells the two protocols apart: wherever the replies differ, a value of "+ " selects the
    // POP3 wording and anything else the SMTP one.
    std::string continuation;  // "+ " or "334 "
    std::string success;       // "+OK in\r\n" or "235 ok\r\n"
    bool forge = false;
    bool skip_proof = false;
    // 0 waits for the AUTH command, 1 for the client's proof, 2 for its answer to the signature; 3
    // means the login is over, whatever its outcome, and only QUIT is still answered.
    int stage = 0;
    // Offset in the received bytes just past the last line handled. Everything the client sent
    // stays in that buffer, so without this mark the same line would be handled on every call.
    std::size_t read_to = 0;
    // Empty until AUTH arrives, because the exchange can't be built before the client's nonce is
    // known.
    std::shared_ptr<ScramExchange> self;
    // Kept from stage 0 because the proof that arrives in stage 1 is computed over this message.
    std::string first;

    // The next line the client sent, once whole.
    std::optional<std::string> next_line(testing::FakeServer& s)
    {
        // A line that is still incomplete leaves read_to alone, so it is looked at again when more
        // bytes come. With "QUIT\r\n" at the start of the buffer, end is 4 and read_to becomes 6.
        std::size_t end = s.received.find("\r\n", read_to);
        if (end == std::string::npos) return std::nullopt;
        std::string line = s.received.substr(read_to, end - read_to);
        read_to = end + 2;
        return line;
    }

    void operator()(testing::FakeServer& s)
    {
        // The condition asks whether there is a line, not whether it has text, so the empty line a
        // client sends in stage 2 still enters the body. One call may handle several lines or
        // none.
        while (std::optional<std::string> line = next_line(s)) {
            if (stage == 0 && line->starts_with("AUTH SCRAM")) {
                // The client's first message is the last word of the command, and base64 contains
                // no blanks, so the last one marks where it starts.
                std::string client_first = *base64_decode(line->substr(line->rfind(' ') + 1));
                // For "n,,n=alice,r=N" this leaves "N": the nonce is the final attribute and runs
                // to the end.
                std::string nonce = client_first.substr(client_first.find(",r=") + 3);
                first = "r=" + nonce + "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
                self = std::make_shared<ScramExchange>(hash, "alice", "pencil", nonce);
                s.send(continuation + base64_encode(first) + "\r\n");
                stage = 1;
            } else if (stage == 1) {
                ScramFault fault = ScramFault::none;
                // Besides giving the expected proof, this prepares the exchange for server_final
                // below, so it must run even if only the signature were of interest.
                std::string expected = *self->client_final(first, fault);
                // The entire message is compared, so a wrong password, a changed nonce and a
                // different header all lead to the same refusal.
                if (*base64_decode(*line) != expected) {
                    s.send(continuation == "+ " ? "-ERR [AUTH] Authentication failed.\r\n" : "535 5.7.8 failed\r\n");
                    stage = 3;
                    continue;
                }
                std::string proof = self->server_final();
                if (forge) proof[3] = proof[3] == 'A' ? 'B' : 'A';
                // Normally the signature goes out as one more continuation and the client has to
                // answer it. With skip_proof the success line takes its place, and the login is
                // over for the server at once.
                s.send(skip_proof ? success : continuation + base64_encode(proof) + "\r\n");
                stage = skip_proof ? 3 : 2;
            } else if (stage == 2) {
                // An empty line accepts the signature. Anything else, such as the "*" a client
                // sends to give up, is answered as a cancelled login.
                s.send(line->empty() ? success : std::string(continuation == "+ " ? "-ERR cancelled\r\n" : "501 cancelled\r\n"));
                stage = 3;
            } else if (*line == "QUIT") {
                s.send(continuation == "+ " ? "+OK bye\r\n" : "221 bye\r\n");
            }
        }
    }
};

TEST(ScramLogin, Pop3AndSmtpWithEachHash)
{
    for (ScramHash hash : {ScramHash::sha256, ScramHash::sha1}) {
        const AuthMethod method = hash == ScramHash::sha256 ? AuthMethod::scram_sha256 : AuthMethod::scram_sha1;
        const char* name = hash == ScramHash::sha256 ? "SCRAM-SHA-256" : "SCRAM-SHA-1";
        SCOPED_TRACE(name);
        {
            testing::FakePlatform platform;
            platform.greeting.push_back({0, "+OK ready\r\n", false});
            platform.on_receive = ScramServer{hash, "+ ", "+OK in\r\n"};
            Connection conn;
            conn.platform = &platform;
            Settings settings;
            settings.auth = method;
            Pop3Session session;
            ASSERT_TRUE(connect_and_login(conn, session, settings, Account{"pop.example", 110, "alice", "pencil"}))
                << conn.message();
            EXPECT_EQ(std::string(conn.message()), "+OK in");
            // AUTH with the client-first message, the proof, the empty answer to the server's
            const std::string& sent = platform.server->received;
            // The client's first message starts with the three fixed bytes "n,,", and three bytes
            // fill exactly four base64 digits, so this prefix doesn't depend on the user name or
            // nonce. Being at the very start, it also shows that a method chosen by name is used
            // without asking for CAPA.
            EXPECT_TRUE(sent.starts_with("AUTH "s + name + " biws")) << sent;
            // One line end closes the proof, and the second is the empty line that accepts the
            // signature.
            EXPECT_TRUE(sent.ends_with("\r\n\r\n")) << sent;
        }
        {
            testing::FakePlatform platform;
            platform.greeting.push_back({0, "220 mx\r\n", false});
            // ScramServer ignores EHLO, as it is neither AUTH SCRAM nor QUIT, so this fixed answer
            // is the one the client gets.
            platform.answers.push_back({"EHLO ", "250-mx\r\n250 AUTH PLAIN "s + name + "\r\n"});
            platform.on_receive = ScramServer{hash, "334 ", "235 2.7.0 ok\r\n"};
            Connection conn;
            conn.platform = &platform;
            Settings settings;
            settings.auth = method;
            smtp::Session session;
            ASSERT_TRUE(smtp::connect(conn, session, settings, Account{"mx.example", 587, "alice", "pencil"}))
                << conn.message();
            EXPECT_EQ(std::string(conn.message()), "235 2.7.0 ok");
        }
    }
}

TEST(ScramLogin, AServerThatCannotProveItselfIsRefused)
{
    // The client must refuse both a bad signature and a success that comes without one. In the
    // first case the server still waits for an answer, so the client cancels with "*"; in the
    // second the exchange has ended and nothing more is sent.
    struct Case {
        const char* what;
        bool forge, skip_proof;
        std::string message, after_proof;
    } cases[] = {
        {"wrong signature", true, false,
         "-err AUTH SCRAM-SHA-256: the server's signature is wrong: it cannot prove that it knows the password\0"s, "*\r\n"},
        {"success without a signature", false, true,
         "-err AUTH SCRAM-SHA-256: the server accepted the login without proving that it knows the password\0"s, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakePlatform platform;
        platform.greeting.push_back({0, "+OK ready\r\n", false});
        ScramServer server{ScramHash::sha256, "+ ", "+OK in\r\n"};
        server.forge = c.forge;
        server.skip_proof = c.skip_proof;
        platform.on_receive = server;
        Connection conn;
        conn.platform = &platform;
        Settings settings;
        settings.auth = AuthMethod::scram_sha256;
        EXPECT_FALSE(connect_and_login(conn, settings, Account{"pop.example", 110, "alice", "pencil"}));
        EXPECT_EQ(testing::recorded(conn), c.message);
        const std::string& sent = platform.server->received;
        // AUTH, the proof, then the cancel or nothing
        std::size_t proof_end = sent.find("\r\n", sent.find("\r\n") + 2) + 2;
        EXPECT_EQ(sent.substr(proof_end), c.after_proof);
    }
}

TEST(ScramLogin, AutoTakesTheStrongestTheServerOffers)
{
    // The order of preference is SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, and last USER for POP3 or
    // LOGIN for SMTP, wherever the server lists them. Names match in lower case too, as the second
    // row shows, and XOAUTH2 and CRAM-MD5 are never picked. The last row offers nothing usable and
    // expects a refusal.
    struct Case {
        std::string capa, ehlo_auth;
        std::string pop3_start, smtp_start;  // how the login begins, or the refusal
    } cases[] = {
        {"SASL PLAIN SCRAM-SHA-1 SCRAM-SHA-256\r\nUSER\r\n", "PLAIN LOGIN SCRAM-SHA-1 SCRAM-SHA-256", "AUTH SCRAM-SHA-256 ",
         "AUTH SCRAM-SHA-256 "},
        {"SASL PLAIN scram-sha-1\r\n", "LOGIN PLAIN SCRAM-SHA-1", "AUTH SCRAM-SHA-1 ", "AUTH SCRAM-SHA-1 "},
        {"SASL PLAIN XOAUTH2\r\nUSER\r\n", "LOGIN PLAIN", "AUTH PLAIN ", "AUTH PLAIN "},
        {"USER\r\nSASL XOAUTH2\r\n", "LOGIN CRAM-MD5", "USER alice", "AUTH LOGIN\r\n"},
        {"SASL XOAUTH2\r\n", "CRAM-MD5",
         "-err AUTH AUTO: the server's CAPA offers none of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, USER\0"s,
         "-err AUTH AUTO: the server offers none of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capa);
        {
            testing::FakePlatform platform;
            platform.greeting.push_back({0, "+OK ready\r\n", false});
            platform.answers.push_back({"CAPA\r\n", "+OK\r\n" + c.capa + ".\r\n"});
            Connection conn;
            conn.platform = &platform;
            // No answer follows the login command, so a short limit keeps each row from waiting
            // out the usual one.
            conn.limits.reply_line_ms = 10;
            Settings settings;
            settings.auth = AuthMethod::automatic;
            Pop3Session session;
            bool logged_in = connect_and_login(conn, session, settings, Account{"pop.example", 110, "alice", "pencil"});
            EXPECT_FALSE(logged_in);  // the fake answers nothing after CAPA
            const std::string& sent = platform.server->received;
            if (c.pop3_start.starts_with("-err")) {
                EXPECT_EQ(testing::recorded(conn), c.pop3_start);
                // A refusal is decided from the list alone; no login command goes out.
                EXPECT_EQ(sent, "CAPA\r\n");
            } else {
                EXPECT_TRUE(sent.starts_with("CAPA\r\n" + c.pop3_start)) << sent;
            }
            // Holds in the refused row as well: it records that CAPA gave a list, not that the
            // login worked.
            EXPECT_TRUE(session.listed);
        }
        {
            testing::FakePlatform platform;
            platform.greeting.push_back({0, "220 mx\r\n", false});
            platform.answers.push_back({"EHLO ", "250-mx\r\n250 AUTH " + c.ehlo_auth + "\r\n"});
            Connection conn;
            conn.platform = &platform;
            Settings settings;
            settings.limits.reply_line_ms = 10;
            settings.auth = AuthMethod::automatic;
            smtp::Session session;
            EXPECT_FALSE(smtp::connect(conn, session, settings, Account{"mx.example", 587, "alice", "pencil"}));
            const std::string& sent = platform.server->received;
            // Drops the EHLO line, whose host name the test doesn't fix, so only what follows it
            // is compared.
            const std::string after_ehlo = sent.substr(sent.find("\r\n") + 2);
            if (c.smtp_start.starts_with("-err")) {
                EXPECT_EQ(testing::recorded(conn), c.smtp_start);
                EXPECT_EQ(after_ehlo, "");
            } else {
                EXPECT_TRUE(after_ehlo.starts_with(c.smtp_start)) << sent;
            }
        }
    }
}

TEST(ScramLogin, AutoPassesOverScramForAPasswordSaslprepRefuses)
{
    testing::FakePlatform platform;
    platform.greeting.push_back({0, "+OK ready\r\n", false});
    platform.answers.push_back({"CAPA\r\n", "+OK\r\nSASL SCRAM-SHA-256 PLAIN\r\n.\r\n"});
    platform.answers.push_back({"AUTH PLAIN", "+OK in\r\n"});
    Connection conn;
    conn.platform = &platform;
    Settings settings;
    settings.auth = AuthMethod::automatic;
    Pop3Session session;
    EXPECT_TRUE(connect_and_login(conn, session, settings, Account{"pop.example", 110, "alice", "pen\tcil"}));
    // The exact traffic shows that SCRAM wasn't even attempted, though the server lists it first.
    // PLAIN carries the password with its tab unchanged.
    EXPECT_EQ(platform.server->received, "CAPA\r\nAUTH PLAIN " + plain_response("alice", "pen\tcil") + "\r\n");
}

TEST(ScramLogin, AutoWithoutCapaIsRefused)
{
    testing::FakePlatform platform;
    platform.greeting.push_back({0, "+OK ready\r\n", false});
    platform.answers.push_back({"CAPA\r\n", "-ERR unknown command\r\n"});
    Connection conn;
    conn.platform = &platform;
    Settings settings;
    settings.auth = AuthMethod::automatic;
    Pop3Session session;
    // A server that refuses CAPA has offered nothing, so automatic choice stops here and doesn't
    // try USER on the chance that it works.
    EXPECT_FALSE(connect_and_login(conn, session, settings, Account{"pop.example", 110, "alice", "pencil"}));
    EXPECT_EQ(testing::recorded(conn),
              "-err AUTH AUTO: the server's CAPA offers none of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, USER\0"s);
    EXPECT_EQ(platform.server->received, "CAPA\r\n");
    EXPECT_FALSE(session.listed);
}

TEST(ScramLogin, ControlCharactersAreRefusedBeforeConnecting)
{
    for (auto [user, password, message] :
         {std::tuple{"alice", "pen\tcil", "-err password holds a control character, which SCRAM's SASLprep refuses"},
          {"al\x7F" "ice", "pencil", "-err user name holds a control character, which SCRAM's SASLprep refuses"}}) {
        testing::FakePlatform platform;
        Connection conn;
        conn.platform = &platform;
        Settings settings;
        settings.auth = AuthMethod::scram_sha1;
        EXPECT_FALSE(connect_and_login(conn, settings, Account{"pop.example", 110, user, password}));
        EXPECT_EQ(testing::recorded(conn), std::string(message) + '\0');
        // The fake's server is still null, so the refusal came before any connection was made;
        // that is also why no greeting is queued.
        EXPECT_EQ(platform.server, nullptr);
    }
}

}  // namespace
}  // namespace velkox
