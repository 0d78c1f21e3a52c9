/*
 * Checks biometric enrolment, unlocking, the enrolled query and removal against a temporary unlock
 * folder and an in-memory keychain. Tests change the fixture's policy and then build a new Context
 * with ctx() for each call, passing no folder to imitate a system without one. Because the
 * platform calls create no key here, the last test goes one level lower: it hands enroll a
 * callback that supplies a key, then decrypts the stored record itself.
 */
#include "settings/biometric.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"

namespace corvane::biometric {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccount = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kFingerprint(64, 'a');
// 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
const std::string kSecret = base64::encode(std::string(32, 's'), base64::Form::UrlNoPad);  // 43 characters

class BiometricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-unlock-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  Context ctx(std::optional<fs::path> unlock) {
    return Context{runtime_, [this] { ++refocus_calls_; }, policy_, std::move(unlock), prompt_, keychain_};
  }
  fs::path unlock() const { return dir_ / "unlock"; }
  // Whether the main window was asked to take the focus again since the last look.
  bool refocused() { return refocus_calls_.exchange(0) > 0; }

  fs::path dir_;
  runtime::Runtime runtime_;
  // The callback built in ctx() adds to this, and refocused() reads and clears it in one step, so
  // a second look with no call in between gives false.
  std::atomic<int> refocus_calls_{0};
  managed::Policy policy_;
  std::atomic<bool> prompt_{false};
  corvane::platform::MemoryKeychain keychain_;
};

TEST_F(BiometricTest, EnrolTable) {
  struct Case {
    std::string name;
    bool disabled;
    bool folder;
    std::string account, secret, fingerprint;
    std::string error;
    bool refocus;
  };
  const std::string acc(kAccount);
  std::string upper_acc = acc;
  // The cast matters because toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& c : upper_acc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "not_supported" is the furthest good arguments can get here, so it shows that they passed
  // validation. Capitals are accepted in the account but not in the fingerprint. The bad secrets
  // sit just beside the valid size, with 31 bytes giving 42 characters and 33 giving 44, while the
  // "+" row has the right 43 characters but uses a character outside the URL-safe alphabet. The
  // policy row has three bad arguments, so its error shows that the policy is judged before them.
  const std::vector<Case> cases = {
      {"valid: no platform key here", false, true, acc, kSecret, kFingerprint, "not_supported", true},
      {"account in capitals", false, true, upper_acc, kSecret, kFingerprint, "not_supported", true},
      {"one trailing =", false, true, acc, kSecret + "=", kFingerprint, "not_supported", true},
      {"fingerprint in capitals", false, true, acc, kSecret, std::string(64, 'A'), "invalid", true},
      {"fingerprint of 63 digits", false, true, acc, kSecret, std::string(63, 'a'), "invalid", true},
      {"account without dashes", false, true, std::string(36, 'a'), kSecret, kFingerprint, "invalid", true},
      {"secret of 31 bytes", false, true, acc, base64::encode(std::string(31, 's'), base64::Form::UrlNoPad),
       kFingerprint, "invalid", true},
      {"secret of 33 bytes", false, true, acc, base64::encode(std::string(33, 's'), base64::Form::UrlNoPad),
       kFingerprint, "invalid", true},
      {"standard alphabet", false, true, acc, std::string(42, 'A') + "+", kFingerprint, "invalid", true},
      {"policy disables it, whatever the arguments", true, true, "x", "y", "z", "disabled_by_policy", false},
      {"no unlock folder", false, false, acc, kSecret, kFingerprint, "unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refocus_calls_ = 0;
    policy_.disableBiometric = c.disabled;
    auto r = biometric_enroll(ctx(c.folder ? std::optional(unlock()) : std::nullopt), c.account,
                              secret::String(std::string_view(c.secret)), c.fingerprint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Whatever the outcome, the prompt flag must be down again and no unlock folder may have been
    // created.
    EXPECT_FALSE(prompt_);
    EXPECT_EQ(refocused(), c.refocus);
    EXPECT_FALSE(fs::exists(unlock()));
  }
}

TEST_F(BiometricTest, UnlockEnrolledAndRemove) {
  auto u = biometric_unlock(ctx(unlock()), std::string(kAccount), kFingerprint);
  ASSERT_TRUE(u);
  // Having nothing enrolled is a successful answer with a null value, not an error.
  EXPECT_EQ(*u, nullptr);
  EXPECT_TRUE(refocused());

  policy_.disableBiometric = true;
  EXPECT_EQ(biometric_unlock(ctx(unlock()), "", "").error(), "disabled_by_policy");
  // The policy does not gate the other two.
  fs::create_directories(unlock());
  // A file with the right name but no usable content must not count as enrolled, and the query
  // answers false rather than failing.
  std::ofstream(file(unlock(), kAccount)) << "{}";
  auto e = biometric_enrolled(ctx(unlock()), std::string(kAccount), kFingerprint);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, false);
  EXPECT_EQ(*biometric_enrolled(ctx(std::nullopt), std::string(kAccount), kFingerprint), false);

  ASSERT_TRUE(keychain_.add(kKeychainService, kAccount, "k"));
  // A malformed account gives the same null answer as a real removal, so the file and the keychain
  // item are checked to prove that nothing was touched.
  EXPECT_EQ(*biometric_remove(ctx(unlock()), "not-an-account"), nullptr);
  EXPECT_TRUE(fs::exists(file(unlock(), kAccount)));
  EXPECT_EQ(keychain_.size(), 1u);
  EXPECT_EQ(*biometric_remove(ctx(unlock()), std::string(kAccount)), nullptr);
  EXPECT_FALSE(fs::exists(file(unlock(), kAccount)));
  EXPECT_EQ(keychain_.size(), 0u);
  EXPECT_EQ(*biometric_remove(ctx(unlock()), std::string(kAccount)), nullptr);  // nothing left: still null
  EXPECT_EQ(*biometric_remove(ctx(std::nullopt), std::string(kAccount)), nullptr);
  // Cleared so that the policy plays no part in the next answer. Without a folder, unlocking is an
  // error, whereas the query and removal above still succeed.
  policy_.disableBiometric = false;
  EXPECT_EQ(biometric_unlock(ctx(std::nullopt), std::string(kAccount), kFingerprint).error(), "unavailable");
}

TEST_F(BiometricTest, RecordOfAPlatformThatCreatesKeys) {
  const std::vector<std::uint8_t> platform_key(32, 9);
  // The key is fixed and known to the test, which is what lets it open the sealed secret further
  // down.
  auto create = [&](std::string_view) -> Result<PlatformKey> {
    return PlatformKey{secret::Bytes(platform_key.begin(), platform_key.end()), std::string("challenge")};
  };
  ASSERT_TRUE(enroll(unlock(), kAccount, kSecret + "=", kFingerprint, create));
  std::ifstream in(file(unlock(), kAccount));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // The text comparison pins the field order and compact form, and stops where the nonce value
  // begins.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"fingerprint":")" + kFingerprint +
                               R"(","challenge":"challenge","sealed":{"nonce":")"));
  auto record = json::parse(text);
  auto sealed = crypto::sealed_from_value((*record)["sealed"]);
  // The associated data ties the sealed secret to one account and fingerprint, so the record
  // cannot be opened under another. Its size also pins the label: two colons, 36 account
  // characters and 64 fingerprint digits make 102, leaving 27 for kUnlockLabel. Changing the label
  // would make existing records unreadable.
  const std::string aad = std::string(kUnlockLabel) + ":" + std::string(kAccount) + ":" + kFingerprint;
  EXPECT_EQ(aad.size(), 129u);
  auto secret_bytes = crypto::open(platform_key, *sealed, crypto::bytes_of(aad));
  ASSERT_TRUE(secret_bytes);
  // What was sealed is the 32 decoded bytes, not the base64 text passed to enroll.
  EXPECT_EQ(std::string(secret_bytes->begin(), secret_bytes->end()), std::string(32, 's'));
  EXPECT_EQ(fs::status(unlock()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A platform key of 16 bytes instead of 32 is refused, even though the callback itself reports
  // success.
  auto short_key = [](std::string_view) -> Result<PlatformKey> { return PlatformKey{secret::Bytes(16), {}}; };
  EXPECT_EQ(enroll(unlock(), kAccount, kSecret, kFingerprint, short_key).error(), "bad_key");
}

}  // namespace
}  // namespace corvane::biometric
