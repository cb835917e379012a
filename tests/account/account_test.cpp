#include "account/account.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/loopback_server.hpp"
#include "support/memory_credentials.hpp"

namespace quillmere::account {
namespace {

using testing::RecordingServer;

constexpr const char* kSessionAnswer =
    R"({"token":"tok-2","record":{"email":"ann@example.com","verified":true}})";

const base::CancelToken kNoCancel;

TEST(AccountService, SendsEachCallAsTheServiceExpects) {
  using Call = std::function<bool(const std::string& base)>;
  struct Case {
    const char* name;
    std::string suffix;  // appended to the server's address
    Call call;
    std::string path;
    std::string body;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {"register", "",
       [](const std::string& b) {
         return Register(kNoCancel, b, " ann@example.com\n", " pass word ").has_value();
       },
       "/api/collections/users/records",
       R"({"email":"ann@example.com","password":" pass word ","passwordConfirm":" pass word "})",
       std::nullopt},
      {"login", "/",
       [](const std::string& b) {
         return Login(kNoCancel, b, "\tann@example.com ", " pw ").has_value();
       },
       "/api/collections/users/auth-with-password",
       R"({"identity":"ann@example.com","password":" pw "})", std::nullopt},
      {"verification", "///",
       [](const std::string& b) {
         return RequestVerification(kNoCancel, b, " ann@example.com").has_value();
       },
       "/api/collections/users/request-verification", R"({"email":"ann@example.com"})",
       std::nullopt},
      {"reset", "",
       [](const std::string& b) {
         return RequestPasswordReset(kNoCancel, b, "ann@example.com ").has_value();
       },
       "/api/collections/users/request-password-reset", R"({"email":"ann@example.com"})",
       std::nullopt},
      {"refresh", "/",
       [](const std::string& b) { return Refresh(kNoCancel, b, "tok-1").has_value(); },
       "/api/collections/users/auth-refresh", "{}", "tok-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer service;
    service.Reply(200, kSessionAnswer);
    ASSERT_TRUE(c.call(service.Base() + c.suffix));
    auto seen = service.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
    if (c.authorization) {
      EXPECT_EQ(seen[0].Header("Authorization"), *c.authorization);
    } else {
      EXPECT_FALSE(seen[0].HasHeader("Authorization"));
    }
  }
}

TEST(AccountService, AnyTwoHundredStatusIsSuccessAndOthersNameTheStatus) {
  struct Case {
    int status;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {200, nullptr},
      {201, nullptr},
      {204, nullptr},
      {299, nullptr},
      {300, "account request failed (HTTP 300)"},
      {400, "account request failed (HTTP 400)"},
      {500, "account request failed (HTTP 500)"},
  };
  RecordingServer service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service.Reply(c.status, R"({"message":"the service's own text is not read"})");
    auto sent = RequestPasswordReset(kNoCancel, service.Base(), "ann@example.com");
    if (c.error == nullptr) {
      EXPECT_TRUE(sent.has_value());
    } else {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message, c.error);
      EXPECT_FALSE(sent.error().cause.has_value());
    }
  }
}

TEST(AccountService, DecodesOnlyTheSessionFromTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<Session> want;  // nullopt: an error whose message starts with error
    std::string error;
  };
  const std::string decodeFault = "could not decode the account service's answer";
  const Case cases[] = {
      {200,
       R"({"token":"T","record":{"id":"r1","email":"a@b","verified":true,"name":"A"},"meta":[1]})",
       Session{"T", {"a@b", true}}, ""},
      {201, R"({"record":{"email":"a@b","verified":null},"token":"T"} and more)",
       Session{"T", {"a@b", false}}, ""},
      {200, R"({"token":"","record":{"email":"a@b"}})", std::nullopt,
       "account returned an empty session"},
      {200, "{}", std::nullopt, "account returned an empty session"},
      {200, "null", std::nullopt, "account returned an empty session"},
      {204, "", std::nullopt, decodeFault},
      {200, R"({"token":"SECRET-1","record":)", std::nullopt, decodeFault},
      {200, R"({"token":5})", std::nullopt, decodeFault},
      {200, R"({"token":"T","record":[]})", std::nullopt, decodeFault},
      {200, R"({"token":"T","record":{"verified":"yes"}})", std::nullopt, decodeFault},
      {200, R"({"token":"T","record":{"email":false}})", std::nullopt, decodeFault},
      {200, R"(["T"])", std::nullopt, decodeFault},
      // Two MiB: cut at one, so refused even though a complete session comes first.
      {200, R"({"token":"T"})" + std::string(2 << 20, ' '), std::nullopt, decodeFault},
  };
  RecordingServer service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    service.Reply(c.status, c.body);
    auto session = Login(kNoCancel, service.Base(), "a@b", "password");
    if (c.want) {
      ASSERT_TRUE(session.has_value()) << session.error().message;
      EXPECT_EQ(*session, *c.want);
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_TRUE(session.error().message.starts_with(c.error)) << session.error().message;
      EXPECT_EQ(session.error().message.find("SECRET"), std::string::npos);
    }
  }
  // A refresh that answers without a token must not replace a working session.
  service.Reply(200, R"({"token":"","record":{"email":"a@b","verified":true}})");
  auto refreshed = Refresh(kNoCancel, service.Base(), "tok-1");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message, "account returned an empty session");
}

TEST(AccountService, RegisterChecksItsInputBeforeSending) {
  struct Case {
    std::string email;
    std::string password;
    bool sent;
  };
  const Case cases[] = {
      {"ann@example.com", "1234567", false},
      {"ann@example.com", "12345678", true},
      {"ann@example.com",
       "\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86",
       false},  // 7 × 密, 21 bytes
      {"ann@example.com",
       "\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5\xAF\x86\xE5"
       "\xAF\x86",
       true},
      {" \t\n\xE3\x80\x80", "long enough", false},  // only white space, U+3000 included
      {"", "long enough", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.password);
    RecordingServer service;
    auto done = Register(kNoCancel, service.Base(), c.email, c.password);
    EXPECT_EQ(done.has_value(), c.sent);
    EXPECT_EQ(service.Requests().size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message, "email and a password of at least 8 characters are required");
    }
  }
}

TEST(AccountService, TransportFailuresCarryTheirCause) {
  base::CancelToken cancelled;
  cancelled.Cancel();
  RecordingServer service;
  auto login = Login(cancelled, service.Base(), "a@b", "password");
  ASSERT_FALSE(login.has_value());
  ASSERT_TRUE(login.error().cause.has_value());
  EXPECT_TRUE(login.error().Canceled());
  EXPECT_EQ(login.error().message, login.error().cause->message);
  EXPECT_FALSE(login.error().message.empty());
  EXPECT_TRUE(service.Requests().empty());

  base::HttpClient own(base::HttpClient::Options{.timeout = std::chrono::seconds(5)});
  auto refresh = Refresh(kNoCancel, "no-such-scheme://host", "tok-1", &own);
  ASSERT_FALSE(refresh.has_value());
  ASSERT_TRUE(refresh.error().cause.has_value());
  EXPECT_EQ(refresh.error().message.find("tok-1"), std::string::npos);
}

TEST(AccountService, BuiltInAddressAndClient) {
  EXPECT_EQ(DefaultBase(), QUILLMERE_SERVICE_URL);
  EXPECT_NE(AccountHTTP(), nullptr);
  EXPECT_EQ(AccountHTTP(), AccountHTTP());
}

TEST(AccountSession, EncodesTheStoredFormInItsKeyOrder) {
  EXPECT_EQ(EncodeSession(Session{"T", {"a@b", true}}),
            R"({"token":"T","record":{"email":"a@b","verified":true}})");
  EXPECT_EQ(EncodeSession(Session{}), R"({"token":"","record":{"email":"","verified":false}})");
  auto back = DecodeSession(EncodeSession(Session{"t\"\\\n\xE5\xAF\x86", {"\xC3\xA4@b", false}}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Session{"t\"\\\n\xE5\xAF\x86", {"\xC3\xA4@b", false}}));

  for (const char* bad : {"", "not json", "[]", R"({"token":1})", R"({"token":"T"} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeSession(bad).has_value());
  }
}

TEST(AccountSession, SavesLoadsAndClearsTheStoredSession) {
  testing::MemoryCredentials store;
  auto none = Load(store);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "no stored session");
  EXPECT_TRUE(Clear(store).has_value());  // nothing stored is no error

  const Session session{"tok-1", {"ann@example.com", false}};
  ASSERT_TRUE(Save(store, session).has_value());
  EXPECT_EQ(store.entries.at(std::string(kSessionUser)), EncodeSession(session));
  auto loaded = Load(store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, session);

  // A session stored by hand, or by an older build, with more keys still loads.
  store.entries[std::string(kSessionUser)] =
      R"({"record":{"verified":true,"email":"b@c","id":"r"},"token":"tok-3","model":"x"})";
  loaded = Load(store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (Session{"tok-3", {"b@c", true}}));
  store.entries[std::string(kSessionUser)] = "garbage";
  EXPECT_FALSE(Load(store).has_value());

  ASSERT_TRUE(Clear(store).has_value());
  EXPECT_TRUE(store.entries.empty());
}

TEST(AccountSession, SaveRefusesWhatTheWindowsStoreWouldRefuse) {
  testing::MemoryCredentials store;
  const std::size_t overhead = EncodeSession(Session{"", {"a@b", false}}).size();
  const Session fits{std::string(kMaxStoredSession - overhead, 't'), {"a@b", false}};
  const Session over{std::string(kMaxStoredSession - overhead + 1, 't'), {"a@b", false}};
  ASSERT_EQ(EncodeSession(fits).size(), 2560u);

  ASSERT_TRUE(Save(store, fits).has_value());
  auto refused = Save(store, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("2561 bytes"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find("ttt"), std::string::npos);
  EXPECT_EQ(store.entries.at(std::string(kSessionUser)), EncodeSession(fits));  // kept as it was
}

TEST(AccountSession, StoreFailuresAreErrors) {
  testing::MemoryCredentials store;
  const Session session{"tok-1", {"a@b", true}};
  ASSERT_TRUE(Save(store, session).has_value());

  store.failReads = true;
  auto loaded = Load(store);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message.find("store unavailable"), std::string::npos);

  store.failReads = false;
  store.failWrites = true;
  EXPECT_FALSE(Save(store, Session{"tok-2", {"a@b", true}}).has_value());
  EXPECT_FALSE(Clear(store).has_value());
  store.failWrites = false;
  EXPECT_EQ(Load(store).value(), session);
}

}  // namespace
}  // namespace quillmere::account
