/*
 * Checks a file that is written before it has any name in its directory, and the two ways it can
 * then get one: a staging name beside its target, or the target's own name while that is free.
 * Each test works in a temporary directory of its own, writes, names the file, and reads the
 * result back by path. The last test covers create_new_file, which returns null when the name is
 * taken.
 */
#include "platform/staging_file.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/system.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(StagingFile, HasNoNameUntilItIsNamedBesideItsTarget) {
  TempDir dir;
  {
    auto dropped = StagingFile::create(dir.path());
    ASSERT_TRUE(dropped) << dropped.error();
    ASSERT_TRUE(dropped->write(std::string_view("never seen")));
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  // Dropped without ever being named, the file leaves nothing to clean up.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto file = StagingFile::create(dir.path());
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write(std::string_view("content")));
  auto named = file->name_beside(dir / "target.dll");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->parent_path(), dir.path());
  EXPECT_TRUE(is_staging_name(path_text(named->filename()))) << *named;
  EXPECT_EQ(test::read_file(*named), "content");
  // The staging name is the sole entry: naming beside the target does not create target.dll
  // itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);

  // Near misses: the plain target name, a dotted name with another ending, the right ending
  // without a leading dot, and the ending alone.
  for (const char* other :
       {"target.dll", ".target.dll.tmp", "x.corvane-staging", ".corvane-staging"}) {
    EXPECT_FALSE(is_staging_name(other)) << other;
  }
  EXPECT_FALSE(StagingFile::create(dir / "missing"));
}

// What was written reads back from any offset while the writing goes on at the end, and the
// name it then takes holds everything in order.
TEST(StagingFile, ReadsBackWhatWasWrittenWhileWritingGoesOn) {
  TempDir dir;
  auto file = StagingFile::create(dir.path());
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write(std::string_view("first,")));
  char out[16] = {};
  auto n = file->read_at(std::span(out, 5), 1);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string_view(out, *n), "irst,");
  ASSERT_TRUE(file->write(std::string_view("second")));
  // Six bytes remain from offset 6, fewer than the 16 asked for; a short read is a success that
  // returns its count.
  n = file->read_at(std::span(out, sizeof out), 6);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string_view(out, *n), "second");
  // The text is 12 bytes long, so offset 12 is its end and gives zero bytes; 99 would mean an
  // error.
  EXPECT_EQ(file->read_at(std::span(out, sizeof out), 12).value_or(99), 0u);
  auto placed = file->name_as_new(dir / "b.dll");
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ(test::read_file(dir / "b.dll"), "first,second");
}

// A file takes its target's name itself only while no file has it; otherwise it stays open
// and unnamed for the rename that replaces the old one.
TEST(StagingFile, TakesItsTargetsNameOnlyWhenThatIsFree) {
  TempDir dir;
  auto file = StagingFile::create(dir.path());
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write(std::string_view("new")));
  auto placed = file->name_as_new(dir / "a.dll");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_TRUE(*placed);
  EXPECT_EQ(test::read_file(dir / "a.dll"), "new");

  auto second = StagingFile::create(dir.path());
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->write(std::string_view("newer")));
  placed = second->name_as_new(dir / "a.dll");
  ASSERT_TRUE(placed) << placed.error();
  // A taken name is reported as a successful false, distinct from an error, and the existing file
  // keeps its content.
  EXPECT_FALSE(*placed);
  EXPECT_EQ(test::read_file(dir / "a.dll"), "new");
  auto named = second->name_beside(dir / "a.dll");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(test::read_file(*named), "newer");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
}

TEST(CreateNewFile, GivesTheAccessAskedForFromTheStartAndNeverReusesAFile) {
  TempDir dir;
  std::FILE* f = create_new_file(dir / "secret", FileAccess::OwnerOnly);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The comparison is exact, so one permission bit for group or others fails it.
  EXPECT_EQ(fs::status(dir / "secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(create_new_file(dir / "secret", FileAccess::Default), nullptr);
}

}  // namespace
}  // namespace corvane
