#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::base64 {
namespace {

std::string str(const secret::Bytes& b) { return {b.begin(), b.end()}; }

TEST(Base64, EncodesTheThreeForms) {
  struct Case {
    std::string plain, standard, nopad, url;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain, Form::Standard), c.standard);
    EXPECT_EQ(encode(c.plain, Form::StandardNoPad), c.nopad);
    EXPECT_EQ(encode(c.plain, Form::UrlNoPad), c.url);
    EXPECT_EQ(str(*decode(c.standard, Form::Standard)), c.plain);
    EXPECT_EQ(str(*decode(c.nopad, Form::StandardNoPad)), c.plain);
    EXPECT_EQ(str(*decode(c.url, Form::UrlNoPad)), c.plain);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    Form form;
  };
  const Case refused[] = {
      {"Zg", Form::Standard},         // padding missing
      {"Zg=", Form::Standard},        // padding short
      {"Zm9v====", Form::Standard},   // padding where none belongs
      {"Z===", Form::Standard},       // too much padding
      {"Zh==", Form::Standard},       // non-zero trailing bits
      {"Zg==", Form::StandardNoPad},  // padding in an unpadded form
      {"Zh", Form::StandardNoPad},    // non-zero trailing bits
      {"Zm9vY", Form::StandardNoPad}, // a length of 1 mod 4
      {"-_-_", Form::StandardNoPad},  // URL alphabet in the standard form
      {"+/+/", Form::UrlNoPad},       // standard alphabet in the URL form
      {"Zm 9v", Form::StandardNoPad}, // whitespace
      {"Zm9v\n", Form::Standard},
      {"Zm=v", Form::Standard},       // "=" inside the data
  };
  for (const auto& c : refused) EXPECT_FALSE(decode(c.text, c.form)) << c.text;
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Form f : {Form::Standard, Form::StandardNoPad, Form::UrlNoPad}) {
    for (std::size_t n = 0; n <= all.size(); n += 37) {
      const std::string part = all.substr(0, n);
      EXPECT_EQ(str(*decode(encode(part, f), f)), part);
    }
  }
}

}  // namespace
}  // namespace corvane::base64
