// The extension inventory, the profile names and the system watcher against what a real Chromium
// (Debian's chromium, headless) writes into a throwaway HOME: its default user data folder
// $XDG_CONFIG_HOME/chromium, loaded with small unpacked test extensions named through _locales.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "watch/endpoint.h"
#include "watch/extensions.h"
#include "watch/system_watch.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kChromium = "/usr/bin/chromium";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An unpacked extension whose name comes from its "en" messages.
fs::path make_extension(const fs::path& dir, const std::string& name) {
  write_file(dir / "manifest.json",
             R"({"manifest_version":3,"name":"__MSG_extName__","default_locale":"en","version":"1.2.3",)"
             R"("permissions":["storage","tabs"],"host_permissions":["<all_urls>"]})");
  write_file(dir / "_locales/en/messages.json", json::compact(json::Value{{"extName", {{"message", name}}}}));
  return dir;
}

class ChromiumPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    home_ = tmp_.path() / "home";
    config_ = home_ / ".config";
    fs::create_directories(config_);
  }

  // One headless run of Chromium with its default user data folder and the given unpacked
  // extensions; it loads them, writes its preference files on the way out and ends.
  void run_chromium(const std::vector<fs::path>& extensions) {
    std::string list;
    for (const auto& e : extensions) list += (list.empty() ? "" : ",") + e.string();
    // The browser reads HOME and XDG_CONFIG_HOME of its environment, set for it alone by env.
    const auto run = platform::run_tool(
        "/usr/bin/env",
        {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + config_.string(), kChromium, "--headless=new", "--no-sandbox",
         "--disable-gpu", "--no-first-run", "--user-data-dir=" + (config_ / "chromium").string(),
         "--load-extension=" + list, "--dump-dom", "about:blank"},
        90s, {1u << 20, std::nullopt});
    ASSERT_EQ(run.exit_code, 0) << "chromium did not end well within 90 s";
  }

  extensions::Places places() const { return extensions::places(config_.c_str(), home_.c_str()); }

  test_support::TempDir tmp_{"cv-chromium-peer"};
  fs::path home_;
  fs::path config_;
};

TEST_F(ChromiumPeer, InventoryNamesAndWatcherFollowTheBrowsersOwnFiles) {
  const fs::path first = make_extension(tmp_.path() / "ext-one", "Corvane Peer One");
  const fs::path second = make_extension(tmp_.path() / "ext-two", "Corvane Peer Two");

  system_watch::State state;
  std::vector<nlohmann::json> events;
  system_watch::Inventories inventories;
  inventories.stamp = [&] { return extensions::settings_stamp(places()); };
  inventories.extensions = [&] { return extensions::all(places()); };
  inventories.programs = [] { return std::vector<endpoint::Program>{}; };
  const system_watch::Reports reports{[&](nlohmann::json d) { events.push_back(std::move(d)); }, [](nlohmann::json) {}};
  auto now = system_watch::Clock::now();

  run_chromium({first});
  const auto list = extensions::all(places());
  std::vector<extensions::BrowserExtension> ours;
  for (const auto& e : list) {
    if (e.name.starts_with("Corvane Peer")) ours.push_back(e);
  }
  ASSERT_EQ(ours.size(), 1u) << json::compact(extensions::to_json(list));
  const auto& e = ours[0];
  EXPECT_EQ(e.browser, "chromium");
  EXPECT_EQ(e.profile, "Default");
  EXPECT_EQ(e.name, "Corvane Peer One");
  EXPECT_EQ(e.source, "unpacked");
  EXPECT_EQ(e.version, "1.2.3");
  EXPECT_TRUE(e.enabled);
  EXPECT_TRUE(e.allSites);
  EXPECT_THAT(e.permissions, ElementsAre("storage", "tabs"));
  EXPECT_EQ(e.signed_, std::nullopt);
  EXPECT_FALSE(e.defaultInstall);
  EXPECT_EQ(e.id.size(), 32u);

  // The profile names, as Python reads them from the same Local State.
  const fs::path browser = config_ / "chromium";
  const auto py = platform::run_tool(
      "/usr/bin/python3",
      {"-c",
       "import json, sys\n"
       "cache = json.load(open(sys.argv[1], encoding='utf-8'))['profile']['info_cache']\n"
       "print(json.dumps({k: v['name'] for k, v in cache.items()}))\n",
       (browser / "Local State").string()},
      20s, {1u << 20, std::nullopt});
  const auto expected = platform::success_text(py);
  ASSERT_TRUE(expected);
  const auto names = endpoint::profile_names(browser);
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(json::Value(names), *json::parse(*expected));
  EXPECT_EQ(json::compact(json::Value(endpoint::profile_dirs(browser))), R"(["Default"])");

  // The watcher: nothing at its first pass, then only the second extension, once.
  system_watch::pass(state, true, now, inventories, reports);
  EXPECT_THAT(events, IsEmpty());
  now += 60s;
  system_watch::pass(state, true, now, inventories, reports);
  EXPECT_THAT(events, IsEmpty());

  run_chromium({first, second});
  now += 60s;
  system_watch::pass(state, true, now, inventories, reports);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(),
            R"({"added":[{"browser":"chromium","name":"Corvane Peer Two","source":"unpacked"}],"kind":"extension"})");
  now += 60s;
  system_watch::pass(state, true, now, inventories, reports);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace corvane
