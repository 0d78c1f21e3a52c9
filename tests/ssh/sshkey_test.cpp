#include "ssh/sshkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/wire.h"

namespace corvane::sshkey {
namespace {

namespace fs = std::filesystem;
using wire::put_string;
using wire::put_u32;
using wire::Reader;
using Bytes = std::vector<std::uint8_t>;

// --- helpers ------------------------------------------------------------------------------------

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string ToText(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

std::array<std::uint8_t, 32> Seed(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

// The code parse gives for text, or "ok".
std::string Outcome(std::string_view text) {
  const ParseResult r = parse(text);
  if (const auto* e = std::get_if<KeyError>(&r)) return e->code();
  return "ok";
}

const Ed25519Key& Key(const ParseResult& r) {
  if (const auto* e = std::get_if<KeyError>(&r)) ADD_FAILURE() << "parse failed: " << e->code();
  return std::get<Ed25519Key>(r);
}

struct Shell {
  int status;
  std::string out;
};

// Runs a shell command; stdout is captured, stderr goes to the test log.
Shell Sh(const std::string& command) {
  Shell run{-1, {}};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  const int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a file with mode 0600 (ssh-keygen refuses private keys that others may read).
void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

std::string Field(const std::string& line, int index) {
  std::istringstream in(line);
  std::string word;
  for (int i = 0; i <= index; ++i) in >> word;
  return word;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sshkey_test.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The armour and Base64 body of a binary body, in lines of `width` characters ended by `eol`.
std::string Armour(std::span<const std::uint8_t> body, std::size_t width = 70, std::string_view eol = "\n",
                   base64::Form form = base64::Form::Standard) {
  const std::string b64 = base64::encode(body, form);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----";
  text += eol;
  for (std::size_t i = 0; i < b64.size(); i += width) {
    text += b64.substr(i, width);
    text += eol;
  }
  text += "-----END OPENSSH PRIVATE KEY-----";
  text += eol;
  return text;
}

// The binary body inside an armoured text.
Bytes Unarmour(std::string_view text) {
  const auto begin = text.find("KEY-----") + 8;
  const auto end = text.find("-----END");
  std::string b64;
  for (char c : text.substr(begin, end - begin)) {
    if (!isspace(static_cast<unsigned char>(c))) b64 += c;
  }
  const auto body = base64::decode(b64, base64::Form::Standard);
  EXPECT_TRUE(body) << text;
  return body ? Bytes(body->begin(), body->end()) : Bytes{};
}

// Lays out a body field by field, so tests can change any one of them.
struct BodyParts {
  std::string cipher = "none";
  std::string kdf = "none";
  std::string kdf_options;
  std::uint32_t count = 1;
  std::uint32_t blobs = 1;  // how many public-key blobs are written
  Bytes section;
};

Bytes MakeBody(const BodyParts& p, const PublicKey& pub) {
  Bytes b = ToBytes(std::string_view("openssh-key-v1\0", 15));
  put_string(b, p.cipher);
  put_string(b, p.kdf);
  put_string(b, p.kdf_options);
  put_u32(b, p.count);
  for (std::uint32_t i = 0; i < p.blobs; ++i) put_string(b, public_blob(pub));
  put_string(b, p.section);
  return b;
}

struct SectionParts {
  std::uint32_t check1 = 0x01020304, check2 = 0x01020304;
  std::string type = "ssh-ed25519";
  Bytes pub, priv;
  std::optional<std::string> comment = "comment";
};

Bytes MakeSection(const SectionParts& p) {
  Bytes s;
  put_u32(s, p.check1);
  put_u32(s, p.check2);
  put_string(s, p.type);
  put_string(s, p.pub);
  put_string(s, p.priv);
  if (p.comment) put_string(s, *p.comment);
  for (std::uint8_t pad = 1; s.size() % 8 != 0; ++pad) s.push_back(pad);
  return s;
}

// A valid key's parts for seed 0x40.., to be edited by the cases below.
struct Parts {
  Parts() {
    const Ed25519Key key = from_seed(Seed(0x40), "");
    pub = key.public_key();
    section.pub.assign(pub.begin(), pub.end());
    const auto seed = key.seed();
    section.priv.assign(seed.begin(), seed.end());
    section.priv.insert(section.priv.end(), pub.begin(), pub.end());
  }
  std::string Text() {
    body.section = MakeSection(section);
    return Armour(MakeBody(body, pub));
  }
  PublicKey pub;
  BodyParts body;
  SectionParts section;
};

// --- keys made by ssh-keygen --------------------------------------------------------------------

TEST(SshKeyFromKeygen, Ed25519KeyMatchesKeygenPublicLineFingerprintAndBody) {
  TempDir dir;
  struct Case {
    std::string comment, expected;
  };
  const std::vector<Case> cases = {
      {"c", "c"},
      {"", ""},
      {"user@host with spaces", "user@host with spaces"},
      {"a\tb", "ab"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const std::string k = dir / "k";
    fs::remove(k);
    fs::remove(k + ".pub");
    // The comment goes through a file so that no shell quoting can change it.
    WriteFile(dir / "comment", c.comment);
    ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -C \"$(cat " + (dir / "comment") + ")\" -f " + k).status, 0);
    const std::string text = ReadFile(k);

    const ParseResult r = parse(text);
    const Ed25519Key& key = Key(r);
    EXPECT_EQ(key.comment(), c.expected);
    if (c.comment == c.expected) {
      EXPECT_EQ(public_line(key.public_key(), key.comment()), TrimEnd(ReadFile(k + ".pub")));
    }
    const Shell fp = Sh("ssh-keygen -l -E sha256 -f " + k + ".pub");
    ASSERT_EQ(fp.status, 0);
    EXPECT_EQ(fingerprint(key.public_key()), Field(fp.out, 1));

    // Our text of the same key is byte for byte ssh-keygen's, except the (random) check integers,
    // whenever the comment needed no cleaning.
    if (c.comment == c.expected) {
      const Bytes theirs = Unarmour(text);
      const Bytes ours = Unarmour(encode(key).view());
      ASSERT_EQ(ours.size(), theirs.size());
      const std::size_t checks = 15 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + kPublicBlobSize + 4;
      std::vector<std::size_t> differing;
      for (std::size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] != theirs[i]) differing.push_back(i);
      }
      for (std::size_t i : differing) EXPECT_TRUE(i >= checks && i < checks + 8) << "byte " << i;
      // Same line layout too: 70 characters a line, armour lines of 35 and 33.
      std::string our_text(encode(key).view());
      EXPECT_EQ(our_text.substr(0, 36), text.substr(0, 36));
      EXPECT_EQ(our_text.size(), text.size());
    }
  }
}

TEST(SshKeyFromKeygen, OtherKeyKindsGiveTheirCodes) {
  TempDir dir;
  struct Case {
    std::string command, code;
  };
  // Each command writes the key file "k" in the test folder.
  const std::vector<Case> cases = {
      {"ssh-keygen -q -t ed25519 -N 'passw0rd!' -f k", "encrypted"},
      {"ssh-keygen -q -t ed25519 -Z aes128-ctr -N 'x' -f k", "encrypted"},
      {"ssh-keygen -q -t rsa -b 2048 -N '' -f k", "unsupported:ssh-rsa"},
      {"ssh-keygen -q -t ecdsa -N '' -f k", "unsupported:ecdsa-sha2-nistp256"},
      {"ssh-keygen -q -t ecdsa -b 521 -N '' -f k", "unsupported:ecdsa-sha2-nistp521"},
      {"ssh-keygen -q -t dsa -N '' -f k", "unsupported:ssh-dss"},
      {"ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f k", "unsupported:rsa"},
      {"ssh-keygen -q -t rsa -b 2048 -m PEM -N 'passw0rd!' -f k", "encrypted"},
      {"ssh-keygen -q -t ecdsa -m PEM -N '' -f k", "unsupported:pem"},
      {"ssh-keygen -q -t dsa -m PEM -N '' -f k", "unsupported:pem"},
      {"ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N '' -f k", "unsupported:pem"},
      {"ssh-keygen -q -t ecdsa -m PKCS8 -N 'passw0rd!' -f k", "encrypted"},
      // ssh-keygen writes Ed25519 keys in the OpenSSH format whatever -m asks.
      {"ssh-keygen -q -t ed25519 -m PEM -N '' -f k", "ok"},
      {"openssl genpkey -algorithm ed25519 -out k", "unsupported:pem"},
      {"openssl genpkey -algorithm ed25519 | openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:x -out k",
       "encrypted"},
      {"openssl genpkey -algorithm ed25519 -outform DER -out k", "not_openssh"},
      {"ssh-keygen -q -t ed25519 -N '' -f k0 && cp k0.pub k", "not_openssh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    ASSERT_EQ(Sh("cd " + dir.path().string() + " && (" + c.command + ") </dev/null >/dev/null 2>&1").status, 0);
    EXPECT_EQ(Outcome(ReadFile(dir / "k")), c.code);
  }

  // A DSA key in the traditional PEM form.
  for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
  ASSERT_EQ(Sh("cd " + dir.path().string() +
               " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out p 2>/dev/null"
               " && openssl genpkey -paramfile p -out k0 && openssl pkey -in k0 -traditional -out k")
                .status,
            0);
  const std::string dsa = ReadFile(dir / "k");
  ASSERT_THAT(dsa, ::testing::HasSubstr("BEGIN DSA PRIVATE KEY"));
  EXPECT_EQ(Outcome(dsa), "unsupported:pem");
}

TEST(SshKeyFromKeygen, TruncatedAndCorruptedFiles) {
  TempDir dir;
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -C 'comment' -f " + (dir / "k")).status, 0);
  const std::string text = ReadFile(dir / "k");
  ASSERT_EQ(Outcome(text), "ok");
  const Bytes body = Unarmour(text);
  ASSERT_EQ(body.size(), 234u + 8);  // the 7-byte comment needs 8 more bytes with padding

  // The text cut anywhere before the end line is complete: no armour.
  for (std::size_t n : {std::size_t{0}, std::size_t{20}, std::size_t{36}, std::size_t{200}, text.size() - 10}) {
    EXPECT_EQ(Outcome(text.substr(0, n)), "not_openssh") << n;
  }
  // The body cut at a Base64 position that breaks the quantum, with the end line kept.
  const std::size_t end = text.find("-----END");
  EXPECT_EQ(Outcome(text.substr(0, end - 3) + "\n" + text.substr(end)), "invalid");

  // The binary body cut short and armoured again: every field that runs past its end is invalid;
  // a cut right after the private-key string leaves a key without comment.
  const std::size_t section_start = 15 + 8 + 8 + 4 + 4 + (4 + kPublicBlobSize) + 4;
  const std::size_t comment_start = section_start + 8 + 15 + 36 + 68;
  const std::size_t count_start = 15 + 8 + 8 + 4;
  for (std::size_t n = 0; n < body.size(); ++n) {
    const Bytes cut(body.begin(), body.begin() + n);
    const std::string expected = n < 15                                  ? "not_openssh"
                                 : n >= count_start && n < count_start + 4 ? "unsupported:multiple"
                                                                           : "invalid";
    EXPECT_EQ(Outcome(Armour(cut)), expected) << "cut at " << n;
  }
  {
    // Shorten the section's length field so that it ends at the private key or inside the comment.
    for (std::size_t length : {comment_start - section_start, comment_start - section_start + 2,
                               comment_start - section_start + 4 + 3}) {
      Bytes edited(body.begin(), body.begin() + section_start + length);
      const std::uint32_t l = static_cast<std::uint32_t>(length);
      edited[section_start - 4] = static_cast<std::uint8_t>(l >> 24);
      edited[section_start - 3] = static_cast<std::uint8_t>(l >> 16);
      edited[section_start - 2] = static_cast<std::uint8_t>(l >> 8);
      edited[section_start - 1] = static_cast<std::uint8_t>(l);
      const ParseResult r = parse(Armour(edited));
      EXPECT_EQ(Key(r).comment(), "") << length;
    }
  }

  // Single corrupted bytes.
  struct Flip {
    std::size_t offset;
    std::string code;
  };
  const std::vector<Flip> flips = {
      {0, "not_openssh"},                              // magic
      {14, "not_openssh"},                             // magic's zero byte
      {15 + 4, "encrypted"},                           // cipher name "none" becomes another name
      {15 + 8 + 4, "ok"},                              // kdf name is not examined
      {15 + 16 + 3, "unsupported:multiple"},           // kdf options length 0 -> 1 shifts the count
      {15 + 16 + 4 + 3, "unsupported:multiple"},       // key count
      {15 + 16 + 4 + 4 + 10, "ok"},                    // public blob is not examined
      {section_start, "invalid"},                      // check integer 1
      {section_start + 7, "invalid"},                  // check integer 2
      {section_start + 8 + 4, "unsupported:rsh-ed25519"},  // key type
      {section_start + 8 + 15 + 4, "invalid"},         // public key in the section
      {section_start + 8 + 15 + 36 + 4, "invalid"},    // seed
      {section_start + 8 + 15 + 36 + 4 + 40, "invalid"},  // second half of the private key
      {comment_start + 4, "ok"},                       // comment text
      {body.size() - 1, "ok"},                         // padding
  };
  for (const Flip& f : flips) {
    Bytes edited = body;
    edited[f.offset] ^= 0x01;
    if (f.offset == section_start + 8 + 4) edited[f.offset] = 'r';
    EXPECT_EQ(Outcome(Armour(edited)), f.code) << "offset " << f.offset;
  }
  // A character outside the alphabet, and a padding character in the middle.
  std::string bad = text;
  bad[40] = '!';
  EXPECT_EQ(Outcome(bad), "invalid");
  bad = text;
  bad[40] = '=';
  EXPECT_EQ(Outcome(bad), "invalid");
}

// --- our own key text -----------------------------------------------------------------------------

TEST(SshKeyEncode, SshKeygenReadsSignsWithAndReencryptsOurText) {
  TempDir dir;
  std::array<std::uint8_t, 32> seed;
  ASSERT_EQ(RAND_bytes(seed.data(), seed.size()), 1);
  const Ed25519Key key = from_seed(seed, "c");
  const std::string f = dir / "f";
  WriteFile(f, encode(key).view());

  const Shell y = Sh("ssh-keygen -y -f " + f);
  ASSERT_EQ(y.status, 0);
  EXPECT_EQ(TrimEnd(y.out), public_line(key.public_key(), "c"));
  const Shell l = Sh("ssh-keygen -l -f " + f);
  ASSERT_EQ(l.status, 0);
  EXPECT_EQ(Field(l.out, 1), fingerprint(key.public_key()));

  WriteFile(dir / "msg", "message to sign\n");
  WriteFile(dir / "allowed", "me " + public_line(key.public_key(), "") + "\n");
  ASSERT_EQ(Sh("ssh-keygen -Y sign -f " + f + " -n test " + (dir / "msg") + " 2>/dev/null").status, 0);
  const Shell v = Sh("ssh-keygen -Y verify -f " + (dir / "allowed") + " -I me -n test -s " + (dir / "msg.sig") + " < " +
                   (dir / "msg"));
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, ::testing::HasSubstr("Good \"test\" signature"));

  ASSERT_EQ(Sh("ssh-keygen -q -p -f " + f + " -P '' -N 'passw0rd!' >/dev/null").status, 0);
  EXPECT_EQ(Outcome(ReadFile(f)), "encrypted");
}

TEST(SshKeyEncode, LayoutSizesAndRoundTrip) {
  struct Case {
    std::string comment;
    std::size_t section, body, base64, last_line;
  };
  const std::vector<Case> cases = {
      {"", 136, 234, 312, 32},
      {std::string(120, 'a'), 256, 354, 472, 52},
      {"c", 136, 234, 312, 32},  // 132 bytes, padded to 136
      {"abcde", 136, 234, 312, 32},  // exactly 136: no padding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const Ed25519Key key = from_seed(Seed(1), c.comment);
    const secret::String text = encode(key);
    EXPECT_EQ(std::string(text.view()), std::string(encode(from_seed(Seed(1), c.comment)).view()));

    std::vector<std::string> lines;
    std::istringstream in{std::string(text.view())};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(text.view().back(), '\n');
    EXPECT_EQ(text.view().find('\r'), std::string_view::npos);
    EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
    std::size_t chars = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      chars += lines[i].size();
      if (i + 2 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 70u);
      }
    }
    EXPECT_EQ(chars, c.base64);
    EXPECT_EQ(lines[lines.size() - 2].size(), c.last_line);

    const Bytes body = Unarmour(text.view());
    ASSERT_EQ(body.size(), c.body);
    Reader r(body);
    r.bytes(15);
    EXPECT_EQ(ToText(*r.string()), "none");
    EXPECT_EQ(ToText(*r.string()), "none");
    EXPECT_EQ(r.string()->size(), 0u);
    EXPECT_EQ(r.u32(), 1u);
    const auto blob = *r.string();
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), public_blob(key.public_key()).begin()));
    const auto section = *r.string();
    EXPECT_EQ(r.remaining(), 0u);
    ASSERT_EQ(section.size(), c.section);
    // The check integer is the start of SHA-256 of the seed, twice.
    std::array<std::uint8_t, 32> digest;
    EVP_Digest(key.seed().data(), 32, digest.data(), nullptr, EVP_sha256(), nullptr);
    EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 4, section.begin()));
    EXPECT_TRUE(std::equal(digest.begin(), digest.begin() + 4, section.begin() + 4));
    // Padding 1, 2, 3, ...
    const std::size_t used = 131 + c.comment.size();
    for (std::size_t i = used; i < section.size(); ++i) EXPECT_EQ(section[i], i - used + 1);

    const ParseResult back = parse(text.view());
    const Ed25519Key& parsed = Key(back);
    EXPECT_EQ(parsed.comment(), key.comment());
    EXPECT_EQ(parsed.public_key(), key.public_key());
    const auto seed = parsed.seed();
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), key.seed().begin()));
  }
}

// --- hand-edited texts ----------------------------------------------------------------------------

TEST(SshKeyParse, HandEditedTexts) {
  struct Case {
    std::string name;
    std::function<std::string(Parts&)> text;
    std::string code;
  };
  const std::string valid = Parts().Text();
  const std::vector<Case> cases = {
      {"valid", [](Parts& p) { return p.Text(); }, "ok"},
      {"two keys", [](Parts& p) { p.body.count = p.body.blobs = 2; return p.Text(); }, "unsupported:multiple"},
      {"no keys", [](Parts& p) { p.body.count = p.body.blobs = 0; return p.Text(); }, "unsupported:multiple"},
      {"kdf named but cipher none",
       [](Parts& p) { p.body.kdf = "bcrypt"; p.body.kdf_options = "0123456789abcdefghijkl"; return p.Text(); }, "ok"},
      {"cipher aes256-ctr", [](Parts& p) { p.body.cipher = "aes256-ctr"; return p.Text(); }, "encrypted"},
      {"cipher NONE", [](Parts& p) { p.body.cipher = "NONE"; return p.Text(); }, "encrypted"},
      {"check integers differ", [](Parts& p) { p.section.check2 ^= 1; return p.Text(); }, "invalid"},
      {"public key not of the seed", [](Parts& p) { p.section.pub[5] ^= 1; return p.Text(); }, "invalid"},
      {"second half not the public key", [](Parts& p) { p.section.priv[40] ^= 1; return p.Text(); }, "invalid"},
      {"both public copies wrong alike",
       [](Parts& p) { p.section.pub[0] ^= 1; p.section.priv[32] ^= 1; return p.Text(); }, "invalid"},
      {"public key of 31 bytes", [](Parts& p) { p.section.pub.pop_back(); return p.Text(); }, "invalid"},
      {"private key of 65 bytes", [](Parts& p) { p.section.priv.push_back(0); return p.Text(); }, "invalid"},
      {"no comment", [](Parts& p) { p.section.comment.reset(); return p.Text(); }, "ok"},
      {"RSA type", [](Parts& p) { p.section.type = "ssh-rsa"; return p.Text(); }, "unsupported:ssh-rsa"},
      {"long type cut to 40 characters",
       [](Parts& p) { p.section.type = std::string(39, 't') + "\xc3\xa9tail"; return p.Text(); },
       "unsupported:" + std::string(39, 't') + "\xc3\xa9"},
      {"invalid UTF-8 in the type",
       [](Parts& p) { p.section.type = "ssh-\xff\xe2\x82-x"; return p.Text(); },
       "unsupported:ssh-\xef\xbf\xbd\xef\xbf\xbd-x"},
      {"empty type", [](Parts& p) { p.section.type = ""; return p.Text(); }, "unsupported:"},
      {"body without padding",
       [](Parts& p) {
         p.body.section = MakeSection(p.section);
         return Armour(MakeBody(p.body, p.pub), 70, "\n", base64::Form::StandardNoPad);
       },
       "invalid"},
      {"lines of 64 with CR LF",
       [](Parts& p) { p.body.section = MakeSection(p.section); return Armour(MakeBody(p.body, p.pub), 64, "\r\n"); },
       "ok"},
      {"one line with blanks and tabs",
       [](Parts& p) { p.body.section = MakeSection(p.section); return Armour(MakeBody(p.body, p.pub), 7, " \t "); },
       "ok"},
      {"Unicode spaces in the body",
       [](Parts& p) {
         p.body.section = MakeSection(p.section);
         return Armour(MakeBody(p.body, p.pub), 10, "\xe2\x80\xa8\xc2\xa0\xe3\x80\x80");
       },
       "ok"},
      {"notes around the armour",
       [](Parts& p) { return "\xc2\xa0 my key:\n\n" + p.Text() + "\nkept in the vault\n\xe2\x80\x83"; }, "ok"},
      {"ENCRYPTED in a note", [](Parts& p) { return p.Text() + "NOT ENCRYPTED\n"; }, "encrypted"},
      {"RSA marker in a note", [](Parts& p) { return "BEGIN RSA PRIVATE KEY\n" + p.Text(); }, "unsupported:rsa"},
      {"PKCS#8 marker in a note", [](Parts& p) { return p.Text() + "BEGIN PRIVATE KEY"; }, "unsupported:pem"},
      {"plain text", [](Parts&) { return std::string("hello"); }, "not_openssh"},
      {"empty text", [](Parts&) { return std::string(" \n\t"); }, "not_openssh"},
      {"begin line only", [](Parts&) { return std::string("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n"); },
       "not_openssh"},
      {"end line before begin line",
       [&valid](Parts&) {
         const auto mid = valid.find("-----END");
         return valid.substr(mid) + valid.substr(0, mid);
       },
       "not_openssh"},
      {"empty body",
       [](Parts&) { return std::string("-----BEGIN OPENSSH PRIVATE KEY----------END OPENSSH PRIVATE KEY-----"); },
       "not_openssh"},
      {"blank body",
       [](Parts&) { return std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n\n-----END OPENSSH PRIVATE KEY-----"); },
       "not_openssh"},
      {"other magic", [](Parts&) { return Armour(ToBytes(std::string_view("openssh-key-v2\0xxxxxxxx", 23))); },
       "not_openssh"},
      {"magic only", [](Parts&) { return Armour(ToBytes(std::string_view("openssh-key-v1\0", 15))); }, "invalid"},
      {"magic and cipher only",
       [](Parts&) {
         Bytes b = ToBytes(std::string_view("openssh-key-v1\0", 15));
         put_string(b, "aes256-ctr");
         return Armour(b);
       },
       "invalid"},
      {"no key count",
       [](Parts&) {
         Bytes b = ToBytes(std::string_view("openssh-key-v1\0", 15));
         put_string(b, "none");
         put_string(b, "none");
         put_string(b, "");
         return Armour(b);
       },
       "unsupported:multiple"},
      {"section of 7 bytes",
       [](Parts& p) {
         Bytes b = ToBytes(std::string_view("openssh-key-v1\0", 15));
         put_string(b, "none");
         put_string(b, "none");
         put_string(b, "");
         put_u32(b, 1);
         put_string(b, public_blob(p.pub));
         put_string(b, Bytes(7, 0));
         return Armour(b);
       },
       "invalid"},
      {"section of 8 equal bytes",
       [](Parts& p) {
         Bytes b = ToBytes(std::string_view("openssh-key-v1\0", 15));
         put_string(b, "none");
         put_string(b, "none");
         put_string(b, "");
         put_u32(b, 1);
         put_string(b, public_blob(p.pub));
         put_string(b, Bytes(8, 0));
         return Armour(b);
       },
       "invalid"},
      {"huge section length",
       [](Parts& p) {
         Bytes b = MakeBody(p.body, p.pub);
         b.resize(b.size() - 4);  // an empty section: overwrite its length
         put_u32(b, 0xFFFFFFFF);
         return Armour(b);
       },
       "invalid"},
  };
  for (const Case& c : cases) {
    Parts parts;
    EXPECT_EQ(Outcome(c.text(parts)), c.code) << c.name;
  }
}

TEST(SshKeyParse, CommentIsCleanedAndCutInBothDirections) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"tab\there", "tabhere"},
      {"line\nbreak\r\x7f\xc2\x85\xc2\x9f", "linebreak"},
      {std::string(130, 'z'), std::string(120, 'z')},
      {"\x01\x02" + std::string(125, 'y'), std::string(120, 'y')},  // dropped characters do not count
      {std::string(119, 'e') + "\xc3\xa9\xc3\xa9", std::string(119, 'e') + "\xc3\xa9"},
      {"bad \xff utf-8", "bad \xef\xbf\xbd utf-8"},
      {"\xc2\xa0nbsp kept\xe2\x80\x83", "\xc2\xa0nbsp kept\xe2\x80\x83"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_seed(Seed(3), c.in).comment(), c.out);
    Parts p;
    p.section.comment = c.in;
    const ParseResult r = parse(p.Text());
    EXPECT_EQ(Key(r).comment(), c.out);
  }
}

// --- signatures -------------------------------------------------------------------------------------

TEST(SshKeySign, Rfc8032Vectors) {
  const auto doc = json::parse(ReadFile(fs::path(CORVANE_TESTDATA_DIR) / "ed25519" / "rfc8032.json"));
  ASSERT_TRUE(doc);
  int count = 0;
  for (const auto& v : (*doc)["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const Bytes seed = FromHex(v["secret_key"].get<std::string>());
    ASSERT_EQ(seed.size(), 32u);
    const Ed25519Key key = from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32), "");
    const Bytes pub = FromHex(v["public_key"].get<std::string>());
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key.public_key().begin()));

    const Bytes message = FromHex(v["message"].get<std::string>());
    ASSERT_EQ(message.size(), v["message_length"].get<std::size_t>());
    const SignatureBlob blob = sign(key, message);
    Bytes expected;
    put_string(expected, "ssh-ed25519");
    put_string(expected, FromHex(v["signature"].get<std::string>()));
    ASSERT_EQ(expected.size(), kSignatureBlobSize);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), expected.begin()));
    ++count;
  }
  EXPECT_GE(count, 3);
}

// Verifies a signature blob with OpenSSL against the public key.
bool OpenSslVerifies(const PublicKey& pub, const SignatureBlob& blob, std::span<const std::uint8_t> data) {
  Reader r(blob);
  const auto type = r.string();
  const auto sig = r.string();
  if (!type || ToText(*type) != "ssh-ed25519" || !sig || sig->size() != 64 || r.remaining() != 0) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig->data(), sig->size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(SshKeySign, SignatureVerifiesWithOpenSslAndSshKeygen) {
  std::array<std::uint8_t, 32> seed;
  ASSERT_EQ(RAND_bytes(seed.data(), seed.size()), 1);
  const Ed25519Key key = from_seed(seed, "me");
  Bytes data(1024);
  ASSERT_EQ(RAND_bytes(data.data(), data.size()), 1);

  const SignatureBlob blob = sign(key, data);
  EXPECT_TRUE(OpenSslVerifies(key.public_key(), blob, data));
  data[0] ^= 1;
  EXPECT_FALSE(OpenSslVerifies(key.public_key(), blob, data));
  data[0] ^= 1;
  EXPECT_EQ(sign(key, data), blob);  // deterministic, as RFC 8032 signing is

  // An SSH signature file around our signature, checked by ssh-keygen: the signed data is the
  // SSHSIG preamble with the namespace and the SHA-512 of the message.
  TempDir dir;
  const std::string message = "signed by our own code\n";
  std::array<std::uint8_t, 64> hash;
  EVP_Digest(message.data(), message.size(), hash.data(), nullptr, EVP_sha512(), nullptr);
  Bytes signed_data = ToBytes("SSHSIG");
  put_string(signed_data, "file");
  put_string(signed_data, "");
  put_string(signed_data, "sha512");
  put_string(signed_data, hash);
  Bytes envelope = ToBytes("SSHSIG");
  put_u32(envelope, 1);
  put_string(envelope, public_blob(key.public_key()));
  put_string(envelope, "file");
  put_string(envelope, "");
  put_string(envelope, "sha512");
  put_string(envelope, sign(key, signed_data));
  std::string armoured = "-----BEGIN SSH SIGNATURE-----\n";
  const std::string b64 = base64::encode(envelope, base64::Form::Standard);
  for (std::size_t i = 0; i < b64.size(); i += 70) armoured += b64.substr(i, 70) + "\n";
  armoured += "-----END SSH SIGNATURE-----\n";

  WriteFile(dir / "msg", message);
  WriteFile(dir / "msg.sig", armoured);
  WriteFile(dir / "allowed", "me " + public_line(key.public_key(), "") + "\n");
  const std::string verify = "ssh-keygen -Y verify -f " + (dir / "allowed") + " -I me -n file -s " + (dir / "msg.sig") +
                             " < " + (dir / "msg") + " 2>/dev/null";
  const Shell good = Sh(verify);
  EXPECT_EQ(good.status, 0);
  EXPECT_THAT(good.out, ::testing::HasSubstr("Good \"file\" signature for me with ED25519 key " +
                                            fingerprint(key.public_key())));
  WriteFile(dir / "msg", message + "x");
  EXPECT_NE(Sh(verify).status, 0);
}

// --- public key forms --------------------------------------------------------------------------------

TEST(SshKeyPublic, LineFingerprintAndBlob) {
  const Ed25519Key key = from_seed(Seed(9), "");
  const PublicKey& pub = key.public_key();

  const std::string bare = public_line(pub, "");
  EXPECT_EQ(bare.size(), 80u);
  EXPECT_EQ(bare.substr(0, 12), "ssh-ed25519 ");
  EXPECT_NE(bare.back(), ' ');
  EXPECT_EQ(public_line(pub, "   \t"), bare);
  EXPECT_EQ(public_line(pub, "name  \xe2\x80\x83 "), bare + " name");
  EXPECT_EQ(public_line(pub, "a\nb"), bare + " ab");
  EXPECT_EQ(public_line(pub, std::string(200, 'n')), bare + " " + std::string(120, 'n'));
  const auto decoded = base64::decode(bare.substr(12), base64::Form::Standard);
  ASSERT_TRUE(decoded);
  const PublicBlob blob = public_blob(pub);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), blob.begin(), blob.end()));
  EXPECT_EQ(ToText(std::span(blob).first(15)), std::string("\0\0\0\x0bssh-ed25519", 15));
  EXPECT_EQ(ToText(std::span(blob).subspan(15, 4)), std::string("\0\0\0\x20", 4));

  for (std::uint8_t s = 0; s < 20; ++s) {
    const std::string fp = fingerprint(from_seed(Seed(s), "").public_key());
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(fp.substr(0, 7), "SHA256:");
    EXPECT_EQ(fp.find('='), std::string::npos);
  }

  // Blobs as the agent reads them: the 51-byte Ed25519 prefix decides, the rest is ignored.
  Bytes longer(blob.begin(), blob.end());
  longer.push_back(7);
  EXPECT_EQ(public_key_from_blob(blob), pub);
  EXPECT_EQ(public_key_from_blob(longer), pub);
  EXPECT_EQ(public_key_from_blob(std::span(blob).first(50)), std::nullopt);
  Bytes rsa;
  put_string(rsa, "ssh-rsa");
  put_string(rsa, Bytes(32, 1));
  EXPECT_EQ(public_key_from_blob(rsa), std::nullopt);
  Bytes short_key;
  put_string(short_key, "ssh-ed25519");
  put_string(short_key, Bytes(31, 1));
  short_key.push_back(0);
  EXPECT_EQ(public_key_from_blob(short_key), std::nullopt);
  EXPECT_EQ(public_key_from_blob({}), std::nullopt);
}

}  // namespace
}  // namespace corvane::sshkey
