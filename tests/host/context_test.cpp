/*
 * Checks the context that run::inner assembles from an asset bundle and a table of command rows,
 * and the strict parser behind its version. Each context test builds a context of its own and
 * looks at one part: version, permission data, assets or icon. Rows that do not build must surface
 * as BuildError from inner itself.
 */
#include "host/context.h"

#include <gtest/gtest.h>

#include <string>

#include "app/commands.h"

namespace corvane::context {
namespace {

// The version is written once, in the build; the context carries it as text and as a parsed version.
TEST(Context, CarriesTheBuildsVersionAndThePermissionDataTheShellAdmitsWith) {
  const Context ctx = run::inner(assets::embedded(), commands::rows());
  EXPECT_EQ(ctx.config.version, CORVANE_VERSION);
  EXPECT_EQ(ctx.package.version.text(), ctx.config.version);
  // The permission data is the authority of the command rows, which the shell admits calls with.
  ASSERT_NE(ctx.permissions, nullptr);
  EXPECT_EQ(ctx.permissions->commands, capabilities::authority(commands::rows()).commands);
  // The extra entry is the protection switch, which belongs to no row.
  EXPECT_EQ(ctx.permissions->commands.size(), commands::rows().size() + 1);
}

TEST(Context, PermissionDataThatDoesNotBuildIsABuildError) {
  const dispatcher::Command twice[] = {dispatcher::command("quick_end", dispatcher::Mode::Sync),
                                       dispatcher::command("quick_end", dispatcher::Mode::Sync)};
  try {
    run::inner(assets::embedded(), twice);
    // Reached just when inner returns normally; an exception of another type is not caught here
    // and fails the test as well.
    FAIL() << "built";
  } catch (const BuildError& e) {
    EXPECT_EQ(std::string(e.what()), "the permission data does not build: command quick_end is granted twice");
  }
}

TEST(Context, HoldsTheAssetBundleItIsGiven) {
  const Context ctx = run::inner(assets::embedded(), commands::rows());
  // Compares addresses: the context points at the caller's bundle and holds no copy, so the bundle
  // must outlive it.
  ASSERT_EQ(ctx.assets, &assets::embedded());
  EXPECT_NE(assets::find(*ctx.assets, "/index.html"), nullptr);
}

TEST(Context, DefaultWindowIconIsOpaqueExceptAntiAliasedTransparentCorners) {
  const Context ctx = run::inner(assets::embedded(), commands::rows());
  ASSERT_TRUE(ctx.default_window_icon);
  const Icon& icon = *ctx.default_window_icon;
  // 32 * 32 pixels of 4 bytes are 4096; the assertion also keeps the indexing below in bounds.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba, product_icon().rgba) << "the icon is a constant of the build";

  // Rows run from the top index down, four bytes a pixel with alpha last: pixel (31, 0) has its
  // alpha at 31 * 4 + 3 = 127.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  int partial = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Each corner is an 8 by 8 block, columns and rows 0 to 7 and 24 to 31.
      const bool corner = (x < 8 || x > 23) && (y < 8 || y > 23);
      if (!corner) {
        EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
      } else if (alpha(x, y) != 0 && alpha(x, y) != 255) {
        ++partial;
      }
    }
  }
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0);
  EXPECT_GE(partial, 8) << "the corners' edges are anti-aliased";
  // The corners are symmetric, and the picture is not one flat colour.
  for (int y = 0; y < 32; ++y) {
    // This is symmetry under a half turn: (3, 1) is compared with (28, 30), not with its mirror
    // image (28, 1).
    for (int x = 0; x < 32; ++x) EXPECT_EQ(alpha(x, y), alpha(31 - x, 31 - y)) << x << "," << y;
  }
  // Compares the first colour byte of pixels (6, 16) and (2, 16), at 2072 and 2056.
  EXPECT_NE(icon.rgba[(16 * 32 + 6) * 4], icon.rgba[(16 * 32 + 2) * 4]);
}

TEST(SemVer, ParsesStrictlyAndFormatsBack) {
  // The last entry has the largest 64-bit number as its major part; one more, in the refused list
  // below, must fail and not wrap to 0.
  for (const char* ok : {"1.18.6", "0.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                         "1.0.0-x.7.z.92", "1.0.0-alpha+001", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                         "1.0.0-x-y-z.--", "18446744073709551615.0.0"}) {
    auto v = SemVer::parse(ok);
    ASSERT_TRUE(v) << ok;
    EXPECT_EQ(v->text(), ok);
  }
  auto v = SemVer::parse("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SemVer{1, 2, 3, "rc.1", "build.5"}));
  // A numeric pre-release part may not start with a zero, so "-01" fails, while build metadata
  // such as "+001" above may.
  for (const char* bad : {"", "1", "1.18", "1.18.6.0", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-+b",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "v1.2.3", "1.2.-3",
                          "1..3", "a.b.c", "18446744073709551616.0.0", "1.2.3-a+b+c"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace corvane::context
