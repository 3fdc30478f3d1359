/*
 * Runs the Python mail reader on a stored message and turns its line-by-line report into a
 * structure that tests can query. The queries pick report lines by their prefix, so they depend on
 * the exact wording the script prints.
 */
#pragma once
// A received message as tests/mail/mail_report.py reads it with Python's email package.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane::test {

// One received message as Python's email package reads it.
struct Received {
  std::vector<std::string> lines;
  std::string attachment;

  std::optional<std::string> header(const std::string& name) const {
    // The first match wins. The 9 is "header " (7) plus ": " (2): for "From" the value starts at 4
    // + 9 = 13.
    for (const auto& line : lines)
      if (line.starts_with("header " + name + ": ")) return line.substr(name.size() + 9);
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    // Repeated headers stay repeated, in report order. In "header From: x" the colon is at 11, so
    // 11 - 7 = 4 characters are the name.
    for (const auto& line : lines)
      if (line.starts_with("header ")) names.push_back(line.substr(7, line.find(':') - 7));
    return names;
  }
  // What the reader found wrong, "WHERE: DEFECT (text)" each.
  std::vector<std::string> defects() const { return with_prefix("defect "); }
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }
};

inline Received read_received(const std::filesystem::path& message) {
  TempDir dir;
  auto run = test::run_program({"/usr/bin/python3", CORVANE_SOURCE_DIR "/tests/mail/mail_report.py",
                                message.string(), (dir / "attachment").string()});
  // ASSERT_EQ needs a void function, so a failed run is recorded here and the report is still
  // returned.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  Received r;
  r.lines = test::lines_of_text(run.out);
  // No file leaves the string empty, so a missing attachment and an empty one look the same to the
  // caller.
  if (std::filesystem::exists(dir / "attachment"))
    r.attachment = test::read_file(dir / "attachment");
  return r;
}

}  // namespace corvane::test
