/*
 * Checks a store of text records kept sealed in session.json under a key held in the keychain. The
 * rule tests cover keys, values and the records text on their own. The fixture tests write through
 * a SecureStore and read back either through a second store, which stands for the next run, or
 * through file_records, which opens the file without a store. Path, keychain and clock are the
 * same for the stores a test gets from store(), so each finds what the last one left. Other cases
 * make the keychain or the file unusable and check what stays on disk.
 */
#include "settings/secure_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "settings/data_files.h"

namespace corvane::secure_store {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-secure-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path() const { return dir_ / "data" / "session.json"; }
  std::unique_ptr<SecureStore> store() {
    // The fixed clock makes the aside name predictable: it ends in .unreadable-1700000000.
    return std::make_unique<SecureStore>(path(), keychain_, [] { return std::int64_t{1700000000}; });
  }
  // EXPECT is used because ASSERT needs a function that returns void; on a missing or malformed
  // item the test is marked failed and an empty key goes back.
  secret::Bytes key() {
    auto item = keychain_.get(kKeychainService, kKeychainAccount);
    EXPECT_EQ(item.outcome, platform::Keychain::Outcome::Found);
    auto k = base64::decode(item.password.view(), base64::Form::StandardNoPad);
    EXPECT_TRUE(k && k->size() == 32);
    return k ? *k : secret::Bytes{};
  }
  // The records that session.json holds, opened with the keychain's key.
  std::optional<Records> file_records() {
    // The text must parse as a sealed one, open under the key and label it was sealed with, and
    // hold valid records; a failure at any of these steps gives nothing.
    auto sealed = crypto::sealed_from_json(read_text(path()));
    if (!sealed) return std::nullopt;
    auto plain = crypto::open(key(), *sealed, crypto::bytes_of(kStoreLabel));
    if (!plain) return std::nullopt;
    return parse_records(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  }
  std::size_t files_in_data() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator{}));
  }

  fs::path dir_;
  platform::MemoryKeychain keychain_;
};

TEST(SecureStoreRules, KeysAndValues) {
  struct Case {
    std::string key;
    bool ok;
  };
  const std::vector<Case> keys = {
      {"cv-a", true},
      {"sb-" + std::string(80, 'z'), true},
      {"sb-auth-token-2", true},
      {"cv-", false},
      {"sb-" + std::string(81, 'z'), false},
      {"CV-a", false},
      {"cv-A", false},
      {"cv-a_b", false},
      {"xx-a", false},
      {"cv-a.b", false},
  };
  for (const auto& c : keys) EXPECT_EQ(valid_key(c.key), c.ok) << c.key;

  EXPECT_TRUE(valid_value(""));
  EXPECT_TRUE(valid_value(std::string(65536, 'v')));
  EXPECT_FALSE(valid_value(std::string(65537, 'v')));
  EXPECT_FALSE(valid_value("\xff"));
}

TEST(SecureStoreRules, RecordsText) {
  Records r;
  r.emplace("cv-b", secret::String(std::string_view("line\n\"quoted\" \\ \x01 \xC3\xA9")));
  r.emplace("cv-a", secret::String(std::string_view("")));
  const secret::String text = serialize_records(r);
  EXPECT_EQ(text.view(), "{\"cv-a\":\"\",\"cv-b\":\"line\\n\\\"quoted\\\" \\\\ \\u0001 \xC3\xA9\"}");
  auto back = parse_records(text.view());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("cv-b").view(), r.at("cv-b").view());
  // The same text as a general JSON reader understands it.
  EXPECT_EQ(json::parse(text.view())->at("cv-b"), std::string(r.at("cv-b").view()));

  auto escapes = parse_records(R"( { "k" : "\u00e9\ud83d\ude00\/" } )");
  ASSERT_TRUE(escapes);
  EXPECT_EQ(escapes->at("k").view(), "\xC3\xA9\xF0\x9F\x98\x80/");
  for (const char* bad : {R"({"k":1})", R"({"k":"v","k":"w"})", R"({"k":"v"} x)", R"({"k":"\ud83d"})",
                          R"({"k":"\x"})", "{\"k\":\"\x01\"}", "{\"k\":\"\xff\"}", R"(["v"])", R"({"k":"v",})", ""}) {
    EXPECT_FALSE(parse_records(bad)) << bad;
  }
}

TEST_F(SecureStoreTest, SealedFileOpensWithTheKeychainKeyAndReadsBack) {
  auto s = store();
  EXPECT_TRUE(s->is_persistent());
  EXPECT_FALSE(fs::exists(path()));  // nothing is written before the first change
  ASSERT_TRUE(s->set("cv-a", "x"));
  // An empty value is a record of its own: after the reload get gives an empty text for it, but
  // nothing for a missing key.
  ASSERT_TRUE(s->set("sb-session", ""));
  EXPECT_EQ(s->get("cv-a")->view(), "x");

  const std::string text = read_text(path());
  EXPECT_TRUE(text.starts_with(R"({"nonce":")"));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto records = file_records();
  ASSERT_TRUE(records);
  EXPECT_EQ(serialize_records(*records).view(), R"({"cv-a":"x","sb-session":""})");

  auto again = store();
  EXPECT_EQ(again->get("cv-a")->view(), "x");
  EXPECT_EQ(again->get("sb-session")->view(), "");
  EXPECT_FALSE(again->get("cv-missing"));
  EXPECT_FALSE(again->get("CV-a"));
}

TEST_F(SecureStoreTest, WritesOnlyWhenSomethingChanged) {
  auto s = store();
  ASSERT_TRUE(s->set("cv-a", "x"));
  const std::string first = read_text(path());
  // The sealed bytes change with each write, so an equal file shows that removing an absent key
  // wrote nothing.
  s->remove("cv-none");
  EXPECT_EQ(read_text(path()), first);
  ASSERT_TRUE(s->set("cv-a", "x"));
  EXPECT_NE(read_text(path()), first);  // rewritten under a new nonce
  s->remove("cv-a");
  EXPECT_EQ(serialize_records(*file_records()).view(), "{}");

  EXPECT_EQ(s->set("cv-", "x").error(), "invalid");
  EXPECT_EQ(s->set("cv-a", std::string(65537, 'v')).error(), "invalid");
  EXPECT_TRUE(s->set("cv-a", std::string(65536, 'v')));
}

TEST_F(SecureStoreTest, RemoveTakesAnyKeyFromTheFile) {
  // A record whose key breaks the rule can only come from the file; remove still finds it.
  Records r;
  r.emplace("odd_KEY", secret::String(std::string_view("v")));
  {
    // This store is here for its side effects: it creates the data folder and puts the key in the
    // keychain, which key() needs below.
    auto s = store();
    ASSERT_TRUE(s->set("cv-a", "x"));
  }
  auto plain = serialize_records(r);
  auto sealed = crypto::seal(key(), crypto::bytes_of(plain.view()), crypto::bytes_of(kStoreLabel));
  std::ofstream(path(), std::ios::binary | std::ios::trunc) << crypto::to_json(*sealed);
  auto s = store();
  // get turns the name away by the key rule even though the file holds the record; remove applies
  // no such rule, so the record can still be cleared.
  EXPECT_FALSE(s->get("odd_KEY"));
  s->remove("odd_KEY");
  EXPECT_TRUE(file_records()->empty());
}

TEST_F(SecureStoreTest, KeychainUnavailableKeepsMemoryOnlyAndTheFileUntouched) {
  {
    auto s = store();
    ASSERT_TRUE(s->set("cv-a", "x"));
  }
  const std::string before = read_text(path());
  keychain_.set_failing(true);
  auto s = store();
  EXPECT_FALSE(s->is_persistent());
  // set reports success although the value lives only in memory, and cv-a, still sealed in the
  // file, is not visible in this run.
  EXPECT_TRUE(s->set("cv-b", "y"));
  EXPECT_EQ(s->get("cv-b")->view(), "y");
  EXPECT_FALSE(s->get("cv-a"));
  keychain_.set_failing(false);  // the load is tried once per run
  EXPECT_TRUE(s->set("cv-c", "z"));
  EXPECT_FALSE(s->is_persistent());
  EXPECT_EQ(read_text(path()), before);
}

TEST_F(SecureStoreTest, KeyItemTextForms) {
  // 32 bytes make 43 base64 characters without padding. The store takes white space around them,
  // but not a closing =, nor the 42 characters that 31 bytes give.
  const std::string b64 = base64::encode(std::string(32, 'k'), base64::Form::StandardNoPad);
  ASSERT_TRUE(keychain_.add(kKeychainService, kKeychainAccount, " " + b64 + "\n"));
  EXPECT_TRUE(store()->is_persistent());

  for (const std::string& bad : {b64 + "=", base64::encode(std::string(31, 'k'), base64::Form::StandardNoPad),
                                 std::string("not base64!")}) {
    ASSERT_TRUE(keychain_.add(kKeychainService, kKeychainAccount, bad));
    auto s = store();
    EXPECT_FALSE(s->is_persistent()) << bad;
    EXPECT_EQ(keychain_.get(kKeychainService, kKeychainAccount).password.view(), bad);  // left as it was
  }
}

TEST_F(SecureStoreTest, UnopenableFileIsMovedAsideNotOverwritten) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"not JSON", [&] { std::ofstream(path(), std::ios::trunc) << "garbage"; }},
      {"padded nonce",
       [&] {
         // Just padding is added and the nonce's own characters stay correct, yet the file has to
         // count as unopenable.
         auto sealed = crypto::sealed_from_json(read_text(path()));
         sealed->nonce += "==";
         std::ofstream(path(), std::ios::trunc) << crypto::to_json(*sealed);
       }},
      {"sealed under a key the keychain no longer has",
       [&] { keychain_.remove(kKeychainService, kKeychainAccount); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is fixed, so the aside file of the case before has the name this case needs; left
    // in place, it would block the move.
    fs::remove_all(dir_ / "data");
    {
      auto s = store();
      ASSERT_TRUE(s->set("cv-a", "x"));
    }
    c.spoil();
    // Read after spoil, because the spoiled bytes are what must survive in the aside file.
    const std::string old = read_text(path());
    auto s = store();
    EXPECT_FALSE(s->get("cv-a"));
    EXPECT_TRUE(s->is_persistent());
    const fs::path aside = path().string() + ".unreadable-1700000000";
    EXPECT_EQ(read_text(aside), old);
    EXPECT_FALSE(fs::exists(path()));
    // The next write starts a new file. In the last case it is sealed under a new key, as the old
    // one was removed from the keychain.
    ASSERT_TRUE(s->set("cv-b", "y"));
    EXPECT_EQ(serialize_records(*file_records()).view(), R"({"cv-b":"y"})");
    EXPECT_EQ(read_text(aside), old);
  }
}

TEST_F(SecureStoreTest, FileThatCannotBeReadNowStaysAndTheRunIsMemoryOnly) {
  fs::create_directories(path());  // a folder in its place: it cannot be read as a file
  auto s = store();
  EXPECT_FALSE(s->is_persistent());
  EXPECT_TRUE(s->set("cv-a", "x"));
  EXPECT_TRUE(fs::is_directory(path()));
  // One entry means that the folder was not moved aside and that no temporary file was left beside
  // it.
  EXPECT_EQ(files_in_data(), 1u);

  // An aside name already taken: the file stays where it is and the run is memory-only.
  fs::remove_all(dir_ / "data");
  fs::create_directories(dir_ / "data");
  std::ofstream(path()) << "garbage";
  std::ofstream(path().string() + ".unreadable-1700000000") << "earlier";
  auto t = store();
  EXPECT_FALSE(t->is_persistent());
  EXPECT_TRUE(t->set("cv-a", "x"));
  EXPECT_EQ(read_text(path()), "garbage");

  // Larger than a run reads: it is not read at all, it stays, and the run is memory-only.
  fs::remove_all(dir_ / "data");
  fs::create_directories(dir_ / "data");
  // One byte over the limit. Spaces would not open as a sealed file either, so staying in place
  // instead of being set aside shows that the size decided.
  const std::string huge(data_files::kMaxFileBytes + 1, ' ');
  std::ofstream(path()) << huge;
  auto u = store();
  EXPECT_FALSE(u->is_persistent());
  EXPECT_TRUE(u->set("cv-a", "x"));
  EXPECT_EQ(read_text(path()), huge);
  EXPECT_EQ(files_in_data(), 1u);
}

// Every file the store writes is one that the next run reads: a change that would make session.json
// larger than that is refused and changes nothing.
TEST_F(SecureStoreTest, RecordsThatWouldOutgrowWhatARunReadsAreRefused) {
  auto s = store();
  const std::string big(kMaxValueBytes, 'v');
  // The loop ends with n as the number of records stored and also the index of the one refused,
  // which must not be kept in memory either.
  int n = 0;
  while (s->set("cv-r" + std::to_string(n), big)) ++n;
  EXPECT_GT(n, 8);
  EXPECT_FALSE(s->get("cv-r" + std::to_string(n)));

  // The rest of the room, to the last byte.
  const std::size_t used = serialize_records(*file_records()).size();
  // sealed_file_bytes has to predict the file size exactly from the length of the records text;
  // the sums below rest on that.
  EXPECT_EQ(fs::file_size(path()), sealed_file_bytes(used));
  // Grows a byte at a time until one more would pass the limit, so it ends as the longest records
  // text whose file still fits.
  std::size_t most = used;
  while (sealed_file_bytes(most + 1) <= data_files::kMaxFileBytes) ++most;
  // Takes off what the new record adds besides its value: a comma, the quoted key, a colon and two
  // quotes, 13 bytes. The letter w needs no escape, so each one costs one byte and room is the
  // longest value that fits.
  const std::size_t room = most - used - std::string_view(R"(,"cv-last":"")").size();
  // Keeps room + 1 within kMaxValueBytes, so that the refusal below comes from the file size and
  // not from the value rule.
  ASSERT_LT(room, kMaxValueBytes);
  EXPECT_EQ(s->set("cv-last", std::string(room + 1, 'w')).error(), "invalid");
  EXPECT_FALSE(s->get("cv-last"));
  ASSERT_TRUE(s->set("cv-last", std::string(room, 'w')));
  EXPECT_EQ(fs::file_size(path()), sealed_file_bytes(most));
  EXPECT_LE(fs::file_size(path()), data_files::kMaxFileBytes);

  // Growing a record past the limit is refused too, and the record keeps its value.
  const std::string before = read_text(path());
  EXPECT_EQ(s->set("cv-last", std::string(room + 1, 'w')).error(), "invalid");
  EXPECT_EQ(s->get("cv-last")->size(), room);
  EXPECT_EQ(read_text(path()), before);

  auto again = store();
  EXPECT_TRUE(again->is_persistent());
  EXPECT_EQ(again->get("cv-last")->size(), room);
  EXPECT_EQ(again->get("cv-r0")->view(), big);
}

TEST_F(SecureStoreTest, WithoutPathRecordsLiveInMemory) {
  SecureStore s(std::nullopt, keychain_);
  EXPECT_FALSE(s.is_persistent());
  EXPECT_TRUE(s.set("cv-a", "x"));
  EXPECT_EQ(s.get("cv-a")->view(), "x");
}

TEST_F(SecureStoreTest, Commands) {
  auto s = store();
  // nullptr here is JSON null. Get and remove answer it for the ill-formed key bad as well, where
  // set gives the error invalid.
  EXPECT_EQ(secure_get(*s, "cv-a").value(), nullptr);
  EXPECT_EQ(secure_set(*s, "cv-a", "x").value(), nullptr);
  EXPECT_EQ(secure_get(*s, "cv-a").value(), "x");
  EXPECT_EQ(secure_set(*s, "bad", "x").error(), "invalid");
  EXPECT_EQ(secure_get(*s, "bad").value(), nullptr);
  EXPECT_EQ(secure_remove(*s, "bad").value(), nullptr);
  EXPECT_EQ(secure_remove(*s, "cv-a").value(), nullptr);
  EXPECT_EQ(secure_get(*s, "cv-a").value(), nullptr);
}

}  // namespace
}  // namespace corvane::secure_store
