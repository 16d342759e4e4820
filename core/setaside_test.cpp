/*
 * Exercises SetAsideDamaged on real files in a temporary directory. It covers a full set-aside
 * with two side files, a repeat within the same second that must pick a suffixed name, and a
 * missing file that must fail with the system's reason.
 */
#include "core/setaside.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace velmora::core {
namespace {

using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

std::time_t noon() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 20;
  t.tm_min = 15;
  // A negative tm_isdst lets mktime work out daylight saving itself, so the stamp formatted back
  // from local time matches the fields set here.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(SetAsideDamagedTest, MovesTheFileWithItsSideFilesUnderOneStampedName) {
  TempDir dir;
  const std::string db = dir.file("velmora.db");
  WriteFile(db, "main");
  WriteFile(db + "-wal", "log");
  WriteFile(db + "-shm", "shared");
  auto moved = SetAsideDamaged(db, noon());
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_EQ(*moved, db + ".damaged-20261216-201500");
  EXPECT_EQ(ReadFile(*moved), "main");
  EXPECT_EQ(ReadFile(*moved + "-wal"), "log");
  EXPECT_EQ(ReadFile(*moved + "-shm"), "shared");
  // Only side files that exist are moved, so no -journal appears for the copy.
  EXPECT_FALSE(std::filesystem::exists(*moved + "-journal"));
  for (const char* side : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(db + side)) << side;

  // A second damage in the same second keeps the first copy.
  WriteFile(db, "again");
  auto second = SetAsideDamaged(db, noon());
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*second, db + ".damaged-20261216-201500-2");
  EXPECT_EQ(ReadFile(*second), "again");
  EXPECT_EQ(ReadFile(*moved), "main");
}

TEST(SetAsideDamagedTest, MissingFileFails) {
  TempDir dir;
  auto moved = SetAsideDamaged(dir.file("none.db"), noon());
  ASSERT_FALSE(moved.has_value());
  // The reason is strerror's text for the failed rename of a file that does not exist.
  EXPECT_NE(moved.error().text.find("No such file or directory"), std::string::npos) << moved.error().text;
}

}  // namespace
}  // namespace velmora::core
