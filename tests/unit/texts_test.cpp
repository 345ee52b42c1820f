// The table of velkox's own texts: every kind worded, every placeholder
// known, and the texts composed as scripts have always seen them.
#include <gtest/gtest.h>

#include <string>

#include "connection/outcome.h"
#include "package/texts.h"

namespace velkox {
namespace {

Outcome failed(Failure kind, FailureDetails details = {})
{
    Outcome o;
    o.verdict = Verdict::failed;
    o.failure = kind;
    o.details = std::move(details);
    return o;
}

TEST(Texts, EveryKindIsWordedWithKnownPlaceholders)
{
    for (int k = static_cast<int>(Failure::recv_timed_out); k < static_cast<int>(Failure::end_of_kinds); ++k) {
        const auto kind = static_cast<Failure>(k);
        SCOPED_TRACE(k);
        EXPECT_TRUE(has_words(kind));
        ComposedText text = compose_text(failed(kind));
        EXPECT_TRUE(text.text.starts_with("-err ")) << text.text;
        EXPECT_EQ(text.text.find('{'), std::string::npos) << text.text;
        EXPECT_EQ(text.readable.find('{'), std::string::npos) << text.readable;
        EXPECT_TRUE(text.library_text);
    }
}

TEST(Texts, ComposedFromKindAndDetails)
{
    struct Case {
        const char* name;
        Outcome outcome;
        std::string classic;
        std::string readable;  // empty: as classic
    } cases[] = {
        {"timeout", failed(Failure::recv_timed_out, {.limit_ms = 2000}), "-err Recv timed out (2000)", ""},
        {"socket in hex", failed(Failure::recv_failed, {.error = 104, .socket = 26}),
         "-err Recv failed (rc -1, error code 104, socket 1a)", ""},
        {"connect", failed(Failure::connect_failed, {.port = 110, .host = "h", .reason = "connection refused"}),
         "-err Failed to Connect with h", "-err cannot connect to h port 110: connection refused"},
        {"not connected", failed(Failure::not_connected, {.subject = "VelkoSmtpConnect"}),
         "-err VelkoSmtpConnect has not been called yet", ""},
        {"plain text to a TLS port", failed(Failure::plain_to_tls_port, {.number = 995}),
         "-err port 995 expects TLS from the first byte: set VelkoOption('SECURITY','TLS')", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComposedText text = compose_text(c.outcome);
        EXPECT_EQ(text.text, c.classic);
        EXPECT_EQ(text.readable, c.readable);
    }
}

TEST(Texts, AStepQuotesWhatItsFailureOrTheServerSaid)
{
    Outcome timed_out = failed(Failure::recv_timed_out, {.limit_ms = 1000});
    timed_out.step = Step::labelled;
    timed_out.step_label = "user id not accepted";
    EXPECT_EQ(compose_text(timed_out).text, "user id not accepted: -err Recv timed out (1000)");

    Outcome refused;
    refused.verdict = Verdict::refused;
    refused.text = "-ERR " + std::string(2000, 'x');
    refused.step = Step::labelled;
    refused.step_label = "password not accepted";
    ComposedText quoted = compose_text(refused);
    EXPECT_EQ(quoted.text, "password not accepted: " + refused.text.substr(0, 1023));
    EXPECT_TRUE(quoted.library_text);

    Outcome lost = failed(Failure::recv_closed);
    lost.context = Context::reply_to_message;
    lost.context_number = 7;
    EXPECT_EQ(compose_text(lost).text, "-err Connection closed by server (while reading the reply to message 7)");
}

TEST(Texts, AServersLineIsHandedOverAsItCame)
{
    Outcome reply;
    reply.verdict = Verdict::refused;
    reply.text = "-ERR no such message";
    ComposedText text = compose_text(reply);
    EXPECT_EQ(text.text, "-ERR no such message");
    EXPECT_FALSE(text.library_text);
}

}  // namespace
}  // namespace velkox
