// The OAuth 2.0 parts apart from the network: encodings and PKCE, the
// server's JSON, the device flow's polling on the injected clock, the token
// file, the redirect's request line, the providers and the texts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fake_platform.h"
#include "oauth/device_poll.h"
#include "oauth/encoding.h"
#include "oauth/loopback.h"
#include "oauth/providers.h"
#include "oauth/replies.h"
#include "oauth/token_file.h"
#include "package/hand_back_oauth.h"
#include "temp_folder_test_base.h"

namespace velkox {
namespace {

using namespace oauth;

// ---- encodings -------------------------------------------------------------------------

TEST(OAuthEncoding, S256ChallengeIsRfc7636AppendixB)
{
    // The challenge is the SHA-256 digest of the verifier's text in base64url: 32 bytes become 43
    // characters.
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthEncoding, Base64urlHasNoPaddingAndTheUrlAlphabet)
{
    // The bits of FB FF BF fall into the groups 62, 63, 62, 63, the two values where this alphabet
    // differs from plain base64: "-" and "_" instead of "+" and "/". The length is given because
    // the bytes are not text.
    EXPECT_EQ(base64url(std::string("\xfb\xff\xbf", 3)), "-_-_");
    // A single byte gives two characters; plain base64 would add two equals signs.
    EXPECT_EQ(base64url("a"), "YQ");
    EXPECT_EQ(base64url(""), "");
}

TEST(OAuthEncoding, RandomTokensAreVerifiersOfRfc7636Length)
{
    std::string a = random_token(32), b = random_token(32);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43, the shortest verifier RFC
    // 7636 allows.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(OAuthEncoding, FormsEncodeEveryReservedByte)
{
    // A space becomes %20, not a plus sign, and the unreserved ~ _ . - stay as they are. An empty
    // value keeps its name and equals sign.
    EXPECT_EQ(form_encode({{"scope", "a b/c"}, {"x", "1&2=3~_.-"}, {"empty", ""}}),
              "scope=a%20b%2Fc&x=1%262%3D3~_.-&empty=");
}

TEST(OAuthEncoding, FormValuesAreFoundAndDecoded)
{
    // An empty string means that the name is there without a value; nullopt means that it is
    // missing or its value has a broken escape, such as %zz or the cut-off %4. A plus sign decodes
    // to a space, although form_encode does not write one. Names are decoded before they are
    // compared, so st%61te is found as state.
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"code=abc&state=x%2Fy", "state", "x/y"},
        {"code=abc&state=x%2Fy", "code", "abc"},
        {"a=1+2", "a", "1 2"},
        {"a=1&b", "b", ""},
        {"a=1", "b", std::nullopt},
        {"a=%zz", "a", std::nullopt},
        {"a=%4", "a", std::nullopt},
        {"", "a", std::nullopt},
        {"st%61te=1", "state", "1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.query) + " " + k.name);
        EXPECT_EQ(form_value(k.query, k.name), k.value);
    }
}

// ---- the server's answers ----------------------------------------------------------------

TEST(OAuthReplies, TokenRepliesAreGrantsErrorsOrUnusable)
{
    TokenReply grant = read_token_reply(
        R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"refresh_token":"rt"})");
    EXPECT_EQ(grant.shape, ReplyShape::grant);
    EXPECT_EQ(grant.grant.access_token, "at");
    EXPECT_EQ(grant.grant.refresh_token, "rt");
    EXPECT_EQ(grant.grant.expires_in, 3599);
    // Some servers send the seconds as a string; a refresh may renew no refresh token.
    TokenReply text_seconds = read_token_reply(R"({"access_token":"at","expires_in":"60"})");
    EXPECT_EQ(text_seconds.grant.expires_in, 60);
    // A missing refresh token reads as an empty string and leaves the reply a grant, so the caller
    // can tell that no new one came.
    EXPECT_EQ(text_seconds.grant.refresh_token, "");
    TokenReply error = read_token_reply(R"({"error":"invalid_grant","error_description":"revoked"})");
    EXPECT_EQ(error.shape, ReplyShape::error);
    EXPECT_EQ(error.error.code, "invalid_grant");
    EXPECT_EQ(error.error.description, "revoked");
    // None of these has a usable access token or error code: no JSON, JSON that is not an object,
    // a missing member, or a member of the wrong type. They must not pass for a refusal by the
    // server.
    for (const char* body : {"", "<html>", "[1]", R"({"token_type":"Bearer"})", R"({"access_token":5})",
                             R"({"error":7})"})
        EXPECT_EQ(read_token_reply(body).shape, ReplyShape::unusable) << body;
}

TEST(OAuthReplies, DeviceRepliesTakeGooglesNameAndTheDefaultInterval)
{
    DeviceReply microsoft = read_device_reply(
        R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://microsoft.com/devicelogin",)"
        R"("expires_in":900,"interval":5,"message":"..."})");
    EXPECT_EQ(microsoft.shape, ReplyShape::grant);
    EXPECT_EQ(microsoft.grant.verification_uri, "https://microsoft.com/devicelogin");
    EXPECT_EQ(microsoft.grant.expires_in, 900);
    // This reply spells the member verification_url and gives no interval. Both spellings end up
    // in verification_uri, and the interval falls back to 5 seconds.
    DeviceReply google = read_device_reply(
        R"({"device_code":"dc","user_code":"AB-CD","verification_url":"https://www.google.com/device",)"
        R"("expires_in":1800})");
    EXPECT_EQ(google.shape, ReplyShape::grant);
    EXPECT_EQ(google.grant.verification_uri, "https://www.google.com/device");
    EXPECT_EQ(google.grant.interval, 5);
    EXPECT_EQ(read_device_reply(R"({"error":"invalid_scope"})").shape, ReplyShape::error);
    // Without an address to open the user cannot go on, so the codes alone make no grant.
    EXPECT_EQ(read_device_reply(R"({"device_code":"dc","user_code":"u","expires_in":9})").shape,
              ReplyShape::unusable);
}

TEST(OAuthReplies, ErrorCodesMapToWhatTheClientDoes)
{
    // Two codes mean that the user declined. A code that is not known, and an empty one, map to
    // other, which the polling below treats as a refusal.
    struct Case {
        const char* code;
        ErrorMeaning meaning;
    } cases[] = {
        {"authorization_pending", ErrorMeaning::pending}, {"slow_down", ErrorMeaning::slow_down},
        {"access_denied", ErrorMeaning::declined},        {"authorization_declined", ErrorMeaning::declined},
        {"expired_token", ErrorMeaning::expired},         {"invalid_grant", ErrorMeaning::revoked},
        {"invalid_client", ErrorMeaning::other},          {"", ErrorMeaning::other},
    };
    for (const Case& k : cases) EXPECT_EQ(meaning_of(k.code), k.meaning) << k.code;
}

// ---- the device flow's polling ------------------------------------------------------------

TokenReply error_reply(const char* code)
{
    TokenReply r;
    r.shape = ReplyShape::error;
    r.error.code = code;
    return r;
}

TokenReply grant_reply()
{
    TokenReply r;
    r.shape = ReplyShape::grant;
    r.grant.access_token = "at";
    return r;
}

// Runs poll_device on a fake clock with answers laid out beforehand, and notes the clock's time at
// each ask. No real time passes, so waits of minutes can be checked to the millisecond.
struct Poller {
    testing::FakeClock clock;
    std::vector<PollAnswer> answers;
    std::vector<std::int64_t> asked_at;

    PollOutcome run(long interval_s, int limit_ms)
    {
        std::size_t next = 0;
        return poll_device(clock, interval_s, platform::Deadline::after(clock, limit_ms),
                           [&](platform::Deadline) {
                               // The time is taken before the answer is given, so the list shows
                               // when the poll asked, including the ask that ends it.
                               asked_at.push_back(clock.now);
                               // A default answer follows once the prepared ones are used up, so a
                               // poll that asks too often shows up in asked_at instead of reading
                               // past the end.
                               return next < answers.size() ? answers[next++] : PollAnswer{};
                           });
    }
    void reply(TokenReply r) { answers.push_back({PollAnswer::answered, std::move(r)}); }
};

TEST(OAuthDevicePoll, PendingAndSlowDownKeepTheServersPace)
{
    Poller p;
    p.reply(error_reply("authorization_pending"));
    p.reply(error_reply("slow_down"));
    p.reply(error_reply("authorization_pending"));
    p.reply(error_reply("slow_down"));
    p.reply(grant_reply());
    // The first wait comes before the first ask. The clock then runs 5 s, 10 s, 20 s after the
    // first slow_down raised the pace to 10, 30 s, and 45 s after the second raised it to 15.
    PollOutcome outcome = p.run(5, 900'000);
    EXPECT_EQ(outcome.end, PollEnd::granted);
    EXPECT_EQ(outcome.reply.grant.access_token, "at");
    // 5 s apart, then 10 after the first slow_down, 15 after the second
    EXPECT_EQ(p.asked_at, (std::vector<std::int64_t>{5'000, 10'000, 20'000, 30'000, 45'000}));
    // The raised interval is handed back, so a later poll for the same code can go on at the pace
    // the server asked for.
    EXPECT_EQ(outcome.interval_s, 15);
}

TEST(OAuthDevicePoll, RefusalsEndTheWait)
{
    // The first two codes are clear refusals; invalid_client maps to other and must end the wait
    // as well, rather than be retried until the limit.
    for (const char* code : {"access_denied", "expired_token", "invalid_client"}) {
        SCOPED_TRACE(code);
        Poller p;
        p.reply(error_reply("authorization_pending"));
        p.reply(error_reply(code));
        PollOutcome outcome = p.run(5, 900'000);
        EXPECT_EQ(outcome.end, PollEnd::refused);
        EXPECT_EQ(outcome.reply.error.code, code);
        EXPECT_EQ(p.asked_at.size(), 2u);
    }
}

TEST(OAuthDevicePoll, TheLimitEndsTheWaitWithoutAnAskAfterIt)
{
    Poller p;
    // More pending answers than the limit leaves room for, so the time ends the wait and not the
    // supply.
    for (int i = 0; i < 10; ++i) p.reply(error_reply("authorization_pending"));
    PollOutcome outcome = p.run(5, 12'000);
    EXPECT_EQ(outcome.end, PollEnd::timed_out);
    EXPECT_EQ(p.asked_at, (std::vector<std::int64_t>{5'000, 10'000}));
    // After the ask at 10 s the next would be due at 15 s, beyond the limit of 12. The poll sleeps
    // just the 2 s that are left and ends without asking again.
    EXPECT_EQ(p.clock.now, 12'000);
}

TEST(OAuthDevicePoll, SignalsAndLostAnswersEndItAtOnce)
{
    Poller sleeping;
    // The sleep itself is interrupted. As the poll sleeps before its first ask, the server is not
    // asked at all.
    sleeping.clock.interrupt_sleep = true;
    EXPECT_EQ(sleeping.run(5, 900'000).end, PollEnd::interrupted);
    EXPECT_TRUE(sleeping.asked_at.empty());

    // How one request went decides how the whole poll ends. A request that got no answer is not
    // repeated, as the single entry in asked_at shows.
    struct Case {
        PollAnswer::Status status;
        PollEnd end;
    } cases[] = {{PollAnswer::interrupted, PollEnd::interrupted},
                 {PollAnswer::timed_out, PollEnd::timed_out},
                 {PollAnswer::unreached, PollEnd::unreached}};
    for (const Case& k : cases) {
        Poller p;
        p.answers.push_back({k.status, {}});
        EXPECT_EQ(p.run(5, 900'000).end, k.end);
        EXPECT_EQ(p.asked_at.size(), 1u);
    }
    Poller garbled;
    garbled.reply(TokenReply{});  // an answer that is neither grant nor error
    EXPECT_EQ(garbled.run(5, 900'000).end, PollEnd::unreached);
}

// ---- the token file ---------------------------------------------------------------------

TokenRecord signed_in_record()
{
    TokenRecord r;
    r.provider = "microsoft:common";
    r.token_endpoint = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
    r.device_endpoint = "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode";
    // The quotes and the line feed have to be escaped in the JSON, so a round trip fails if the
    // text is written raw.
    r.client_id = "client \"id\"\n";
    r.scope = "a b";
    r.refresh_token = "rt";
    r.access_token = "at";
    r.access_expires_at = 1'800'000'000;
    return r;
}

// Compares the formatted texts and then three fields directly, because a field that formatting
// left out would look the same in both texts.
void expect_same(const TokenRecord& a, const TokenRecord& b)
{
    EXPECT_EQ(format_token_record(a), format_token_record(b));
    EXPECT_EQ(a.client_id, b.client_id);
    EXPECT_EQ(a.pending, b.pending);
    EXPECT_EQ(a.access_expires_at, b.access_expires_at);
}

TEST(OAuthTokenFile, RecordsSurviveFormatAndParse)
{
    TokenRecord tokens = signed_in_record();
    std::optional<TokenRecord> back = parse_token_record(format_token_record(tokens));
    ASSERT_TRUE(back);
    expect_same(tokens, *back);

    // A sign-in waiting for the browser: the redirect's address and port, the state and the
    // verifier must outlive the process that began it, since the code can be redeemed only with
    // the same verifier.
    TokenRecord browser = signed_in_record();
    browser.pending = Flow::browser;
    browser.redirect_uri = "http://127.0.0.1:4711/";
    browser.redirect_port = 4711;
    browser.state = "st";
    browser.code_verifier = std::string(43, 'v');
    back = parse_token_record(format_token_record(browser));
    ASSERT_TRUE(back);
    expect_same(browser, *back);
    EXPECT_EQ(back->code_verifier, browser.code_verifier);

    // A sign-in waiting for a device code keeps the code and the interval, so that another run can
    // go on polling.
    TokenRecord device = signed_in_record();
    device.pending = Flow::device;
    device.device_code = "dc";
    device.interval_s = 5;
    device.pending_expires_at = 1'800'000'900;
    back = parse_token_record(format_token_record(device));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_code, "dc");
    EXPECT_EQ(back->interval_s, 5);
}

TEST(OAuthTokenFile, OtherTextIsNoTokenFile)
{
    // Each text lacks or spoils something that a token file needs. The last three are sound up to
    // their pending part: an unknown flow, a device flow without its code, and a browser flow
    // without its verifier. Such a sign-in could not be finished, so the whole file is refused.
    const char* texts[] = {
        "",
        "token",
        "[]",
        R"({"token_endpoint":"https://t","client_id":"c"})",                      // no mark
        R"({"velkox_oauth":2,"token_endpoint":"https://t","client_id":"c"})",     // another layout
        R"({"velkox_oauth":1,"client_id":"c"})",                                  // no endpoint
        R"({"velkox_oauth":1,"token_endpoint":"https://t","client_id":7})",       // wrong type
        R"({"velkox_oauth":1,"token_endpoint":"https://t","client_id":"c","pending":{"flow":"x"}})",
        R"({"velkox_oauth":1,"token_endpoint":"https://t","client_id":"c","pending":{"flow":"device"}})",
        (R"({"velkox_oauth":1,"token_endpoint":"https://t","client_id":"c",)"
         R"("pending":{"flow":"browser","state":"s","port":80}})"),                // no verifier
    };
    for (const char* text : texts) EXPECT_FALSE(parse_token_record(text)) << text;
}

TEST(OAuthTokenFile, AccessTokensAreRenewedFiveMinutesBeforeTheyEnd)
{
    TokenRecord r = signed_in_record();
    // With exactly 300 seconds left the token still counts as fresh; with 299 it does not.
    EXPECT_TRUE(access_token_fresh(r, r.access_expires_at - 300));
    EXPECT_FALSE(access_token_fresh(r, r.access_expires_at - 299));
    r.access_token.clear();
    // At time 0 the end is far away, so it is the empty token alone that makes this false.
    EXPECT_FALSE(access_token_fresh(r, 0));
}

class OAuthTokenFileOnDisk : public testing::TempFolderTest {
protected:
    std::string path() const { return dir + "/alice.token"; }
};

TEST_F(OAuthTokenFileOnDisk, WrittenWholeAndPrivateWithNothingLeftBeside)
{
    // Zero means success.
    ASSERT_EQ(write_token_file(path(), signed_in_record()), 0);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The name with ".new" is where the text stands before it replaces the token file; access()
    // must not find it once the write is done.
    EXPECT_NE(access((path() + ".new").c_str(), F_OK), 0);
    FileRead read = read_token_file(path());
    ASSERT_EQ(read.status, FileStatus::ok);
    expect_same(read.record, signed_in_record());
    // A second write replaces the first.
    TokenRecord renewed = signed_in_record();
    renewed.access_token = "at2";
    ASSERT_EQ(write_token_file(path(), renewed), 0);
    EXPECT_EQ(read_token_file(path()).record.access_token, "at2");
}

TEST_F(OAuthTokenFileOnDisk, FilesOthersMayUseAreRefusedLikeSshKeys)
{
    ASSERT_EQ(write_token_file(path(), signed_in_record()), 0);
    // The modes set read, write or execute for group or others in turn, so a single one of those
    // bits is enough for a refusal. The file's content is good throughout.
    for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0610}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(path().c_str(), mode), 0);
        EXPECT_EQ(read_token_file(path()).status, FileStatus::unsafe);
    }
    // Fewer rights than 0600 are accepted: the check asks what others may do, not for one exact
    // mode.
    ASSERT_EQ(chmod(path().c_str(), 0400), 0);
    EXPECT_EQ(read_token_file(path()).status, FileStatus::ok);
}

TEST_F(OAuthTokenFileOnDisk, MissingMalformedAndLinkedFilesAreTold)
{
    EXPECT_EQ(read_token_file(path()).status, FileStatus::missing);
    {
        // The stream is a temporary, destroyed at the end of the statement, so the text is flushed
        // and the file closed before it is read.
        std::ofstream(path()) << "not json";
    }
    // A new file's mode depends on the umask and may let others read it. The reader would then
    // report the mode instead of the malformed text this case is after.
    chmod(path().c_str(), 0600);
    EXPECT_EQ(read_token_file(path()).status, FileStatus::malformed);
    // A link could point the secrets anywhere: not followed.
    ASSERT_EQ(write_token_file(dir + "/real.token", signed_in_record()), 0);
    ASSERT_EQ(symlink((dir + "/real.token").c_str(), (dir + "/link.token").c_str()), 0);
    EXPECT_EQ(read_token_file(dir + "/link.token").status, FileStatus::unreadable);
}

TEST_F(OAuthTokenFileOnDisk, TheLockIsTakenByOneAtATime)
{
    testing::FakeClock clock;
    TokenFileLock first;
    // The first lock stays held until the end of the test, so the other two meet a lock that is
    // taken.
    ASSERT_EQ(first.acquire(path(), clock, platform::Deadline::never()), TokenFileLock::held);
    TokenFileLock second;
    // The wait runs on the injected clock: it ends at the limit of 500 ms, neither earlier nor
    // later, and takes no real time.
    EXPECT_EQ(second.acquire(path(), clock, platform::Deadline::after(clock, 500)), TokenFileLock::timed_out);
    EXPECT_EQ(clock.now, 500);
    clock.interrupt_sleep = true;
    TokenFileLock third;
    // Without a deadline, an interrupted sleep is what ends this wait.
    EXPECT_EQ(third.acquire(path(), clock, platform::Deadline::never()), TokenFileLock::interrupted);
    struct stat st {};
    // The lock is a file of its own beside the token file. It stays empty and private, so it gives
    // nothing away.
    ASSERT_EQ(stat((path() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

// ---- the redirect, the providers --------------------------------------------------------------

TEST(OAuthRedirect, OnlyAGetOfTheRootCarriesTheAnswer)
{
    // nullopt means that the request is not the redirect and the wait should go on, as with a
    // browser's request for its icon. An empty string means that the root was fetched without a
    // query.
    struct Case {
        const char* head;
        std::optional<std::string> query;
    } cases[] = {
        {"GET /?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "code=c&state=s"},
        {"GET / HTTP/1.1\r\n\r\n", ""},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt},
        {"POST /?code=c HTTP/1.1\r\n\r\n", std::nullopt},
        {"GET /x?code=c HTTP/1.1\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(redirect_query(k.head), k.query) << k.head;
}

TEST(OAuthProviders, GoogleSignsInInTheBrowserAndMicrosoftWithADeviceCode)
{
    // The capital letter shows that names are matched without regard to case.
    std::optional<Provider> google = known_provider("Google");
    ASSERT_TRUE(google);
    // An empty device endpoint marks a provider whose sign-in goes through the browser.
    EXPECT_EQ(google->device_endpoint, "");
    EXPECT_EQ(google->authorize_endpoint, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(google->token_endpoint, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(google->scope, "https://mail.google.com/");
    std::optional<Provider> microsoft = known_provider("microsoft");
    ASSERT_TRUE(microsoft);
    EXPECT_EQ(microsoft->device_endpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode");
    EXPECT_EQ(microsoft->token_endpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(microsoft->scope,
              "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access");
    // The part after the colon takes the place of "common" in the path of the endpoints.
    std::optional<Provider> tenant = known_provider("microsoft:contoso.onmicrosoft.com");
    ASSERT_TRUE(tenant);
    EXPECT_EQ(tenant->token_endpoint,
              "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token");
    // An empty tenant would leave a gap in the address, and a slash or question mark would change
    // its path or begin a query, so these names are refused instead of being put into it.
    for (const char* name : {"yahoo", "microsoft:", "microsoft:a/b", "microsoft:a?b", ""})
        EXPECT_FALSE(known_provider(name)) << name;
}

// ---- the texts ------------------------------------------------------------------------------

TEST(OAuthTexts, FailuresInBothFormsSuccessesAsTheyAre)
{
    // For a revoked grant, value holds the server's error code and detail its longer description.
    // The plain text carries the code and the endpoint; the description is added in readable
    // alone.
    Result revoked;
    revoked.kind = ResultKind::grant_invalid;
    revoked.endpoint = "https://t.example/token";
    revoked.value = "invalid_grant";
    revoked.detail = "AADSTS70008: expired";
    Outcome o = oauth_outcome(revoked);
    EXPECT_EQ(o.verdict, Verdict::failed);
    EXPECT_TRUE(o.library_text);
    EXPECT_EQ(o.text, "-err the sign-in was revoked or has expired (invalid_grant from https://t.example/token): "
                      "sign in again");
    EXPECT_EQ(o.readable, o.text + " (AADSTS70008: expired)");

    Result device;
    // Here the same two fields carry other things: value the address to open and detail the code
    // to enter. The meaning of the fields depends on kind.
    device.kind = ResultKind::device_started;
    device.value = "https://microsoft.com/devicelogin";
    device.detail = "AB-CD";
    o = oauth_outcome(device);
    EXPECT_EQ(o.verdict, Verdict::accepted);
    EXPECT_EQ(o.text, "open https://microsoft.com/devicelogin and enter AB-CD");

    Result unsafe;
    unsafe.kind = ResultKind::file_unsafe;
    unsafe.path = "/home/alice/.token";
    EXPECT_EQ(oauth_outcome(unsafe).text,
              "-err token file /home/alice/.token may be read by others or belongs to another user: chmod 600 it");

    Result waited;
    waited.kind = ResultKind::timed_out;
    waited.number = 120;
    EXPECT_EQ(oauth_outcome(waited).text, "-err sign-in not finished within 120 seconds");
    // A negative number means that no limit in seconds applied, so the text speaks of the code's
    // own expiry instead of a count.
    waited.number = -1;
    EXPECT_EQ(oauth_outcome(waited).text, "-err sign-in not finished before the code expired");
}

}  // namespace
}  // namespace velkox
