/*
 * Checks the sealing of byte strings with AES-GCM and the JSON form of a sealed value. Published
 * vectors fix the exact bytes, a round trip and a table of damaged inputs fix the error names, and
 * the last test covers the JSON form alone. Sealed holds two unpadded base64 strings, so vectors
 * given in hexadecimal go through unhex and b64 before they reach open.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/base64.h"

namespace corvane::crypto {
namespace {

// Takes two digits at a time, so "0aff" gives 10 and 255, and an empty string gives no bytes. An
// odd last digit is dropped, and stoi throws on a pair such as "zz".
std::vector<std::uint8_t> unhex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string b64(const std::vector<std::uint8_t>& bytes) {
  return base64::encode(std::span<const std::uint8_t>(bytes), base64::Form::StandardNoPad);
}

json::Value vectors() {
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/aes-gcm/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  // EXPECT, because ASSERT cannot be used in a function that returns a value. On failure a null
  // value is returned, and the size check in the test stops it.
  EXPECT_TRUE(v);
  return v ? (*v)["vectors"] : json::Value();
}

TEST(Sealed, PublishedVectors) {
  const json::Value all = vectors();
  ASSERT_GE(all.size(), 19u);
  int valid = 0, invalid = 0;
  for (const auto& v : all) {
    SCOPED_TRACE(v.dump());
    const auto key = unhex(v["key"]);
    const auto iv = unhex(v["iv"]);
    const auto aad = unhex(v["aad"]);
    const auto plaintext = unhex(v["plaintext"]);
    auto ct = unhex(v["ciphertext"]);
    const auto tag = unhex(v["tag"]);
    // The tag follows the ciphertext in one field, so both are joined before encoding.
    ct.insert(ct.end(), tag.begin(), tag.end());
    const Sealed sealed{b64(iv), b64(ct)};

    auto opened = open(key, sealed, aad);
    if (v["result"] == "valid") {
      ++valid;
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plaintext);
      // Sealing with the same nonce gives the same bytes.
      auto again = seal_with_nonce(key, iv, plaintext, aad);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, sealed);
    } else {
      ++invalid;
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "decrypt_failed");
    }
  }
  // Without these checks, a file holding only one kind of result would leave the other branch
  // untested.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(Sealed, RoundTripAndRefusals) {
  const std::vector<std::uint8_t> key(32, 7);
  const std::string_view ad = "label";
  auto s = seal(key, bytes_of("secret records"), bytes_of(ad));
  ASSERT_TRUE(s);
  // 12 nonce bytes make 16 base64 characters with no padding.
  EXPECT_EQ(s->nonce.size(), 16u);
  auto s2 = seal(key, bytes_of("secret records"), bytes_of(ad));
  ASSERT_TRUE(s2);
  EXPECT_NE(s->nonce, s2->nonce);

  auto opened = open(key, *s, bytes_of(ad));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret records");

  std::vector<std::uint8_t> other_key(32, 8);
  EXPECT_EQ(open(other_key, *s, bytes_of(ad)).error(), "decrypt_failed");
  EXPECT_EQ(open(key, *s, bytes_of("other")).error(), "decrypt_failed");
  EXPECT_EQ(open(std::vector<std::uint8_t>(31, 7), *s, bytes_of(ad)).error(), "bad_key");
  EXPECT_EQ(seal(std::vector<std::uint8_t>(33, 7), bytes_of("x"), bytes_of(ad)).error(), "bad_key");

  struct Case {
    std::string name;
    Sealed sealed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nonce of 11 bytes", {b64(std::vector<std::uint8_t>(11)), s->ciphertext}, "corrupt"},
      {"nonce of 13 bytes", {b64(std::vector<std::uint8_t>(13)), s->ciphertext}, "corrupt"},
      {"padded nonce", {s->nonce + "==", s->ciphertext}, "corrupt"},
      {"padded ciphertext", {s->nonce, s->ciphertext + "="}, "corrupt"},
      {"shorter than a tag", {s->nonce, b64(std::vector<std::uint8_t>(15))}, "corrupt"},
      {"flipped byte", {s->nonce, [&] {
                          // The change is made on the decoded bytes and encoded again, so the text
                          // stays valid base64 and only the authentication fails.
                          auto bytes = base64::decode(s->ciphertext, base64::Form::StandardNoPad);
                          (*bytes)[0] ^= 1;
                          return base64::encode(std::span<const std::uint8_t>(*bytes), base64::Form::StandardNoPad);
                        }()},
       "decrypt_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(key, c.sealed, bytes_of(ad)).error(), c.error) << c.name;
  }
}

TEST(Sealed, JsonForm) {
  const Sealed s{"AAAAAAAAAAAAAAAA", "BBBB"};
  EXPECT_EQ(to_json(s), R"({"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"BBBB"})");
  EXPECT_EQ(sealed_from_json(to_json(s)), s);
  // Keys may come in either order, and an unknown one is ignored.
  EXPECT_EQ(sealed_from_json(R"( {"x":1,"ciphertext":"BBBB","nonce":"AAAAAAAAAAAAAAAA"} )"), s);
  EXPECT_EQ(sealed_from_json(R"(["AAAAAAAAAAAAAAAA","BBBB"])"), s);
  // A repeated key is refused, as are a missing one, a non-string value, an array of the wrong
  // length and text after the value.
  for (const char* bad : {R"({"nonce":"A"})", R"({"nonce":"A","ciphertext":"B","nonce":"A"})",
                          R"({"nonce":1,"ciphertext":"B"})", R"(["A"])", R"(["A","B","C"])", R"(["A",2])", "null",
                          R"("x")", R"({"nonce":"A","ciphertext":"B"} x)", ""}) {
    EXPECT_FALSE(sealed_from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::crypto
