// Logins at the upstream proxy: one request tries a login nobody knows yet, a refused one is
// never tried again until the settings change, and the player is offered the dialog once.
#include "net/UpstreamLogin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velm {
namespace {

const TTransportSettings kWrong{true, "127.0.0.1", 3128, true, "player", "wrong"};
const TTransportSettings kRight{true, "127.0.0.1", 3128, true, "player", "right"};

class UpstreamLogin : public ::testing::Test {
 protected:
  void SetUp() override { ResetUpstreamLogins(); }
  void TearDown() override {
    SetLoginRefusedHandler(nullptr);
    ResetUpstreamLogins();
    SetTransportSettings({});
  }
};

TEST_F(UpstreamLogin, OneRequestTriesTheLoginAndARefusalHoldsBackEveryOther) {
  std::atomic<int> handlerCalls{0};
  SetLoginRefusedHandler([&] { ++handlerCalls; });
  SetTransportSettings(kWrong);

  TUpstreamLoginTicket probe = AdmitUpstreamLogin(kWrong, 10000);
  ASSERT_FALSE(probe.Refused());
  // Everyone else waits for the first answer ...
  std::atomic<int> refused{0}, sent{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i)
    others.emplace_back([&] {
      TUpstreamLoginTicket t = AdmitUpstreamLogin(kWrong, 10000);
      (t.Refused() ? refused : sent)++;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(refused + sent, 0);
  // ... which refuses: none of them goes.
  probe.Answered(407);
  for (auto& t : others) t.join();
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(UpstreamLoginRejections(), 1);
  EXPECT_EQ(handlerCalls.load(), 1);
  EXPECT_TRUE(AdmitUpstreamLogin(kWrong, 0).Refused());

  // The offer is made once, and only while the refused settings are still in force.
  EXPECT_TRUE(TakeLoginRefusedOffer());
  EXPECT_FALSE(TakeLoginRefusedOffer());

  // New settings are tried at once; when the proxy takes them, requests flow without waiting.
  SetTransportSettings(kRight);
  TUpstreamLoginTicket next = AdmitUpstreamLogin(kRight, 10000);
  ASSERT_FALSE(next.Refused());
  next.Answered(200);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    TUpstreamLoginTicket t = AdmitUpstreamLogin(kRight, 10000);
    EXPECT_FALSE(t.Refused());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(handlerCalls.load(), 1);
  EXPECT_TRUE(AdmitUpstreamLogin(kWrong, 0).Refused()) << "refused stays refused";
}

TEST_F(UpstreamLogin, OfferLapsesWhenTheSettingsChangedBeforeTheWindowAsked) {
  SetTransportSettings(kWrong);
  AdmitUpstreamLogin(kWrong, 0).Answered(407);
  SetTransportSettings(kRight);
  EXPECT_FALSE(TakeLoginRefusedOffer());
  // A login without credentials is its own login.
  TTransportSettings noAuth = kWrong;
  noAuth.UseProxyAuth = false;
  SetTransportSettings(noAuth);
  AdmitUpstreamLogin(noAuth, 0).Answered(407);
  EXPECT_TRUE(TakeLoginRefusedOffer());
}

TEST_F(UpstreamLogin, ATryWithoutAnswerLetsTheNextOneTryAndAHangingTryIsWaitedForOnlySoLong) {
  {
    TUpstreamLoginTicket silent = AdmitUpstreamLogin(kWrong, 0);
    // dropped without an answer: the proxy could not be reached
  }
  TUpstreamLoginTicket next = AdmitUpstreamLogin(kWrong, 0);
  EXPECT_FALSE(next.Refused());
  // While it hangs, another request waits up to its limit, then goes.
  auto start = std::chrono::steady_clock::now();
  TUpstreamLoginTicket waited = AdmitUpstreamLogin(kWrong, 150);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(waited.Refused());
  EXPECT_GE(took, std::chrono::milliseconds(140));
  // An answer that was on its way when the login was refused does not lift the refusal.
  next.Answered(407);
  waited.Answered(200);
  EXPECT_TRUE(AdmitUpstreamLogin(kWrong, 0).Refused());
  EXPECT_EQ(UpstreamLoginRejections(), 1);
}

}  // namespace
}  // namespace velm
