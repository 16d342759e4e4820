// Test fixture: a fresh library file in a temporary folder, the store opened on it, and a
// second plain connection for arranging rows the way other tools or older versions left them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/sqlite.h"
#include "library/librarystore.h"
#include "tests/support/process.h"

namespace velmora::library::testing {

class LibraryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("library.db"); }

  // Opens the store (once per test unless reopened explicitly).
  LibraryStore& store() {
    if (!store_) {
      auto opened = OpenLibraryStore(path_);
      EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
      if (opened) store_ = std::move(*opened);
    }
    return *store_;
  }
  void reopen() {
    if (store_) (void)store_->Close();
    store_.reset();
    store();
  }

  core::sqlite::Database& raw() {
    if (!raw_) {
      auto db = core::sqlite::Database::Open(path_);
      EXPECT_TRUE(db.has_value());
      raw_ = std::move(*db);
    }
    return *raw_;
  }
  void exec(const std::string& sql) {
    auto st = raw().Exec(sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().text);
  }
  int64_t queryInt(const std::string& sql) {
    auto st = raw().Prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return -1;
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return row && *row ? st->Int(0) : -1;
  }
  std::string queryText(const std::string& sql) {
    auto st = raw().Prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return {};
    auto row = st->Step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return row && *row ? st->Text(0) : std::string();
  }

  velmora::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<core::sqlite::Database> raw_;
  std::unique_ptr<LibraryStore> store_;
};

}  // namespace velmora::library::testing
