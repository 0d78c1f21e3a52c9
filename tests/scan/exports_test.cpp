#include "scan/exports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scan/rules.h"
#include "scan/scan_support.h"
#include "support/ipc_support.h"

namespace corvane::sprawl {
namespace {

namespace fs = std::filesystem;
using testing::chars;
using testing::write_file;

class Exports : public ::testing::Test {
 protected:
  std::optional<std::string> Text(const fs::path& path, const DatalessCheck& check = {}) {
    const auto t = read_text(path, check);
    if (!t) return std::nullopt;
    return std::string(t->view());
  }
  std::optional<std::string> Extract(const fs::path& path, std::uint64_t line, std::string_view rule) {
    const auto t = extract(path, line, rule);
    if (!t) return std::nullopt;
    return std::string(t->view());
  }
  testing::TempDir temp;
  const fs::path& dir = temp.path();
};

TEST_F(Exports, ReadTextKeepsToTheLimitsOfSizeAndBinaryContent) {
  write_file(dir / "2mib", std::string(kMaxFileBytes, 'a'));
  write_file(dir / "2mib+1", std::string(kMaxFileBytes + 1, 'a'));
  std::string nul8191(9000, 'a');
  nul8191[8191] = '\0';
  write_file(dir / "nul8191", nul8191);
  std::string nul8192(9000, 'a');
  nul8192[8192] = '\0';
  write_file(dir / "nul8192", nul8192);
  write_file(dir / "invalid", "caf\xE9 \xF0\x9F ok");
  write_file(dir / "empty", "");

  EXPECT_EQ(Text(dir / "2mib").value_or("").size(), kMaxFileBytes);
  EXPECT_EQ(Text(dir / "2mib+1"), std::nullopt);
  EXPECT_EQ(Text(dir / "nul8191"), std::nullopt);
  EXPECT_EQ(Text(dir / "nul8192"), nul8192);
  EXPECT_EQ(Text(dir / "invalid"), "caf\uFFFD \uFFFD ok");
  EXPECT_EQ(Text(dir / "empty"), "");
}

TEST_F(Exports, ReadTextRefusesWhatIsNoRegularFileWithoutWaiting) {
  write_file(dir / "secret.env", "password=" + chars(12));
  fs::create_symlink(dir / "secret.env", dir / "link.env");
  ASSERT_EQ(::mkfifo((dir / "fifo.env").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.env");

  EXPECT_TRUE(Text(dir / "secret.env"));
  EXPECT_EQ(Text(dir / "link.env"), std::nullopt);  // a link in a file's place is never followed
  EXPECT_EQ(Text(dir / "fifo.env"), std::nullopt);  // returns at once: there is no writer
  EXPECT_EQ(Text(dir / "folder.env"), std::nullopt);
  EXPECT_EQ(Text(dir / "missing.env"), std::nullopt);
  // Content that is not on the disk is never read.
  EXPECT_EQ(Text(dir / "secret.env", [](const std::string&, const struct stat&) { return true; }), std::nullopt);
  if (::geteuid() != 0) {  // the superuser reads every file
    fs::permissions(dir / "secret.env", fs::perms::none);
    EXPECT_EQ(Text(dir / "secret.env"), std::nullopt);
  }
}

TEST_F(Exports, FilesNamedLikePasswordLists) {
  struct N {
    std::string name;
    bool named;
  };
  for (const N& n : std::vector<N>{{"My Passwords.txt", true},
                                   {"logins.csv", true},
                                   {"contrase\u00F1a.docx", true},
                                   {"Credentials.numbers", true},
                                   {"PASSWORD.MD", true},
                                   {"mot de passe.odt", true},
                                   {"bank passcodes.pages", true},
                                   {"passwort.xlsx", true},
                                   {"passwords", false},
                                   {"passwords.pdf", false},
                                   {"notes.txt", false},
                                   {"txt.passwords", false},
                                   {".passwords", false},
                                   {"old.password.txt", true}}) {
    EXPECT_EQ(named_like_passwords(dir / n.name), n.named) << n.name;
  }
}

TEST_F(Exports, PasswordExportsAreCsvFilesWithALoginHeader) {
  struct E {
    std::string name;
    std::string header;
    bool is_export;
  };
  for (const E& e : std::vector<E>{
           {"Chrome Passwords.csv", "name,url,username,password,note", true},
           {"firefox.csv", "\"url\",\"username\",\"password\",\"httpRealm\",\"formActionOrigin\"", true},
           {"vault.CSV", "Password,Email,Origin", true},
           {"bitwarden.csv", "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password",
            true},
           {"export.txt", "name,url,username,password,note", false},
           {"export.csv", "password,url", false},
           {"export.csv", "url,username,note", false},
           {"export.csv", "", false},
       }) {
    EXPECT_EQ(password_export(dir / e.name, e.header), e.is_export) << e.name << ": " << e.header;
  }
}

TEST_F(Exports, OpensshKeysWithoutAPassphraseAreUnprotected) {
  const std::string& plain = testing::key("openssh");
  const std::string& encrypted = testing::key("openssh-encrypted");
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(encrypted.empty());
  EXPECT_TRUE(unprotected_ssh_key(plain));
  EXPECT_TRUE(unprotected_ssh_key("notes\r\n" + plain));  // found anywhere, "\r\n" or not
  EXPECT_FALSE(unprotected_ssh_key(encrypted));
  EXPECT_FALSE(unprotected_ssh_key(testing::key("pkcs8")));  // no OpenSSH marker at all
  EXPECT_FALSE(unprotected_ssh_key("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!not base64!!!\n-----END OPENSSH"));
  EXPECT_FALSE(unprotected_ssh_key("-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n"));
  // The body is read up to its end line only: "none" after it does not count.
  EXPECT_FALSE(unprotected_ssh_key("-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH\nbm9uZQ==\n"));
  // Only the first 64 characters of the body count; white space inside it does not.
  const std::string body = plain.substr(plain.find('\n') + 1);
  std::string spaced = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (char c : body.substr(0, 64)) (spaced += c) += " \t";
  EXPECT_TRUE(unprotected_ssh_key(spaced + "\n"));
}

TEST_F(Exports, ExtractGivesTheFirstUnencryptedKeyBlock) {
  const std::string& pkcs8 = testing::key("pkcs8");
  const std::string& openssh = testing::key("openssh");
  ASSERT_FALSE(pkcs8.empty());
  ASSERT_FALSE(openssh.empty());
  write_file(dir / "key.pem", "notes first\n" + pkcs8 + "trailing text\n");
  EXPECT_EQ(Extract(dir / "key.pem", 99, "private_key"), pkcs8);  // the line number plays no part

  // A certificate or an encrypted key before the key is not the key.
  write_file(dir / "bundle.pem", testing::key("certificate") + testing::key("pkcs8-encrypted") + openssh);
  EXPECT_EQ(Extract(dir / "bundle.pem", 1, "private_key"), openssh);

  // The extracted OpenSSH key is whole: ssh-keygen derives its public key from it.
  write_file(dir / "id_out", Extract(dir / "bundle.pem", 1, "private_key").value_or(""));
  fs::permissions(dir / "id_out", fs::perms::owner_read | fs::perms::owner_write);
  const auto pub = testing::shell("ssh-keygen -y -f '" + (dir / "id_out").string() + "'");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->substr(0, 12), "ssh-ed25519 ");

  write_file(dir / "cut.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n");
  EXPECT_EQ(Extract(dir / "cut.pem", 1, "private_key"), std::nullopt);
  write_file(dir / "open.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY");
  EXPECT_EQ(Extract(dir / "open.pem", 1, "private_key"), std::nullopt);
  write_file(dir / "encrypted.pem", testing::key("pkcs8-encrypted"));
  EXPECT_EQ(Extract(dir / "encrypted.pem", 1, "private_key"), std::nullopt);
}

TEST_F(Exports, ExtractSearchesTheRuleOnTheGivenLineAsTheFileIsNow) {
  const std::string akia = "AKIA" + chars(16, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const std::string long_line = std::string(10'000, ' ') + "token " + "ghp_" + chars(36);
  write_file(dir / "keys.env",
             "# keys\naws=" + akia + "\r\npassword=changeme-later\n" + long_line + "\npostgres://u:pw12@h\n");
  struct X {
    std::uint64_t line;
    std::string rule;
    std::optional<std::string> value;
  };
  for (const X& x : std::vector<X>{
           {2, "aws_access_key", akia},
           {3, "password_assignment", "changeme-later"},  // no placeholder check here
           {4, "github_token", "ghp_" + chars(36)},       // nor a length limit
           {5, "database_url", "pw12"},
           {1, "aws_access_key", std::nullopt},  // the line reads differently
           {2, "github_token", std::nullopt},
           {0, "aws_access_key", std::nullopt},
           {6, "aws_access_key", std::nullopt},  // past the last line
           {2, "password_file", std::nullopt},
           {1, "password_export", std::nullopt},
           {2, "AWS_ACCESS_KEY", std::nullopt},
       }) {
    EXPECT_EQ(Extract(dir / "keys.env", x.line, x.rule), x.value) << x.line << " " << x.rule;
  }
  EXPECT_EQ(Extract(dir / "missing.env", 2, "aws_access_key"), std::nullopt);
  // Binary files are not read, so nothing is extracted from them.
  write_file(dir / "binary.env", "aws=" + akia + "\n" + std::string(1, '\0'));
  EXPECT_EQ(Extract(dir / "binary.env", 1, "aws_access_key"), std::nullopt);
}

TEST_F(Exports, ReadExportGivesTheWholeTextOfAnExportOnly) {
  const std::string csv = "name,url,username,password\r\nsite,https://a.example,me,Zq9pLk2w\r\n";
  write_file(dir / "passwords.csv", csv);
  write_file(dir / "passwords.txt", csv);
  write_file(dir / "notes.csv", "a,b\n1,2\n");
  const auto whole = read_export(dir / "passwords.csv");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->view(), csv);
  EXPECT_FALSE(read_export(dir / "passwords.txt"));
  EXPECT_FALSE(read_export(dir / "notes.csv"));
  EXPECT_FALSE(read_export(dir / "missing.csv"));
}

TEST_F(Exports, TrashRefusesPathsOutsideTheScopeAndWhatIsNoFile) {
  const fs::path home = dir / "home";
  write_file(home / "in.txt", "x");
  write_file(dir / "outside.txt", "x");
  write_file(dir / "homely" / "near.txt", "x");
  fs::create_directories(home / "folder");
  fs::create_symlink(dir / "outside.txt", home / "link.txt");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  const std::vector<fs::path> allowed{fs::canonical(home)};

  const auto code = [&](const fs::path& p) {
    const Status s = trash(p, allowed);
    return s ? std::string("ok") : s.error();
  };
  EXPECT_EQ(code(dir / "outside.txt"), "not_allowed");
  EXPECT_EQ(code(dir / "homely" / "near.txt"), "not_allowed");  // whole components: "home" is no prefix of "homely"
  EXPECT_EQ(code(home / "link.txt"), "not_allowed");             // resolves outside
  EXPECT_EQ(code(home / "folder"), "not_allowed");
  EXPECT_EQ(code(home / "fifo"), "not_allowed");
  EXPECT_EQ(code(home / "missing.txt"), "not_found");
  EXPECT_EQ(trash(home / "in.txt", {}).error(), "not_allowed");
  // Nothing moved.
  for (const char* p : {"outside.txt", "homely/near.txt", "home/in.txt", "home/link.txt"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / p))) << p;
  }
}

TEST_F(Exports, TrashMovesTheFileIntoTheUsersTrash) {
  // In a child process, so that GLib reads this test's HOME and XDG_DATA_HOME afresh.
  const fs::path home = dir / "home";
  const fs::path data = dir / "data";
  write_file(home / "docs" / "passwords.txt", "x");
  fs::create_directories(data);
  const fs::path tool = testing::build_dir() / "sprawl_tool";
  const std::vector<std::string> env{"HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(),
                                     "PATH=/usr/bin:/bin"};
  const auto run = testing::run_process(
      {tool.string(), "trash", (home / "docs" / ".." / "docs" / "passwords.txt").string(), home.string()}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  EXPECT_FALSE(fs::exists(home / "docs" / "passwords.txt"));
  EXPECT_EQ(testing::read_file(data / "Trash" / "files" / "passwords.txt"), "x");
  const std::string info = testing::read_file(data / "Trash" / "info" / "passwords.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + (fs::canonical(home) / "docs" / "passwords.txt").string()), std::string::npos)
      << info;

  const auto again = testing::run_process({tool.string(), "trash", (home / "docs" / "passwords.txt").string(),
                                           home.string()},
                                          env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "not_found\n");
}

}  // namespace
}  // namespace corvane::sprawl
