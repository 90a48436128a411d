// The configuration reference (docs/configuration.md) against the reader's
// own key tables: every key the reader accepts is documented, and the
// reference names no key the reader would refuse. Both lists are read from
// their sources: the tables the reader declares, and the markdown file.
//
// The reference's shape that this test reads: a heading naming a table as
// `[section]` (`[targets.<name>]` for every target), followed by one
// markdown table whose rows start with a key in backticks. A heading without
// a table name ends the section.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "config/reader.h"
#include "corvane_server/config/config.h"

namespace corvane_server::config {
namespace {

std::string ReadReference() {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/docs/configuration.md", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What lies between `open` and the next `close` after it, or "".
std::string Between(const std::string& line, const std::string& open, const std::string& close) {
  const size_t start = line.find(open);
  if (start == std::string::npos) return "";
  const size_t end = line.find(close, start + open.size());
  if (end == std::string::npos) return "";
  return line.substr(start + open.size(), end - start - open.size());
}

// Table paths ("tcp.tls") and their keys ("tcp.tls.client_ca").
std::set<std::string> Documented(const std::string& text) {
  std::set<std::string> names;
  std::string section;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("#")) {
      section = Between(line, "`[", "]`");
      if (!section.empty()) names.insert(section);
    } else if (!section.empty() && line.starts_with("| `")) {
      names.insert(section + "." + Between(line, "`", "`"));
    }
  }
  return names;
}

// The same from the reader: every nested table's path, and each key of a
// table that is not itself a table.
std::set<std::string> Accepted() {
  const std::vector<reader::DeclaredTable> tables = reader::DeclaredTables();
  std::set<std::string> paths;
  for (const reader::DeclaredTable& table : tables) {
    if (!table.path.empty()) paths.emplace(table.path);
  }
  std::set<std::string> names = paths;
  for (const reader::DeclaredTable& table : tables) {
    if (table.path.empty()) continue;
    for (std::string_view key : table.keys) {
      const std::string name = std::string(table.path) + "." + std::string(key);
      if (!paths.contains(name)) names.insert(name);
    }
  }
  return names;
}

TEST(ConfigurationReference, NamesExactlyTheKeysTheReaderAccepts) {
  const std::string text = ReadReference();
  ASSERT_FALSE(text.empty()) << "docs/configuration.md is missing or empty";
  const std::set<std::string> documented = Documented(text);
  const std::set<std::string> accepted = Accepted();
  for (const std::string& name : accepted) {
    EXPECT_TRUE(documented.contains(name)) << name << " is accepted but not documented";
  }
  for (const std::string& name : documented) {
    EXPECT_TRUE(accepted.contains(name)) << name << " is documented but the reader refuses it";
  }
}

// Each section the root accepts is one of the tables listed, so a section
// the reader gains cannot go unlisted (and undocumented) here.
TEST(ConfigurationReference, EverySectionOfTheRootIsADeclaredTable) {
  const std::vector<reader::DeclaredTable> tables = reader::DeclaredTables();
  ASSERT_FALSE(tables.empty());
  ASSERT_EQ(tables.front().path, "");
  for (std::string_view section : tables.front().keys) {
    bool listed = false;
    for (const reader::DeclaredTable& table : tables) {
      listed = listed || table.path == section || table.path.starts_with(std::string(section) + ".");
    }
    EXPECT_TRUE(listed) << section;
  }
}

// The rows of the reference's array-form table: section, its keys in array
// order, its fewest values. `after` is where the table ends.
struct ArrayFormRow {
  std::string section;
  std::vector<std::string> keys;
  size_t fewest = 0;
};
std::vector<ArrayFormRow> ArrayFormTable(const std::string& text, size_t* after) {
  std::vector<ArrayFormRow> rows;
  size_t at = text.find("| Section | Keys in array order | Fewest values |");
  if (at == std::string::npos) return rows;
  at = text.find('\n', at) + 1;
  at = text.find('\n', at) + 1;  // the separator line
  while (at < text.size() && text.compare(at, 3, "| `") == 0) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ArrayFormRow row;
    const size_t keys_from = line.find(" | ") + 3;
    const size_t fewest_from = line.rfind(" | ");
    row.section = Between(line, "`", "`");
    const std::string keys = line.substr(keys_from, fewest_from - keys_from);
    for (size_t open = keys.find('`'); open != std::string::npos;) {
      const size_t close = keys.find('`', open + 1);
      if (close == std::string::npos) break;
      row.keys.push_back(keys.substr(open + 1, close - open - 1));
      open = keys.find('`', close + 1);
    }
    row.fewest = std::stoul(line.substr(fewest_from + 3));
    rows.push_back(std::move(row));
  }
  *after = at;
  return rows;
}

// The array form as the reference tells it is the reader's: each section
// in declared key order, with the fewest values the reader asks for; and
// the example after the table reads.
TEST(ConfigurationReference, TheArrayFormTableIsTheReaders) {
  const std::string text = ReadReference();
  size_t after = 0;
  const std::vector<ArrayFormRow> rows = ArrayFormTable(text, &after);
  std::vector<reader::DeclaredTable> tables = reader::DeclaredTables();
  tables.erase(tables.begin());  // the root is always a table
  ASSERT_EQ(rows.size(), tables.size());
  for (const reader::DeclaredTable& table : tables) {
    SCOPED_TRACE(std::string(table.path));
    const auto row = std::ranges::find(rows, std::string(table.path), &ArrayFormRow::section);
    ASSERT_NE(row, rows.end()) << "no row for the section";
    EXPECT_EQ(row->keys, std::vector<std::string>(table.keys.begin(), table.keys.end()));
    EXPECT_EQ(row->fewest, table.fewest);
  }
  const size_t block = text.find("```toml\n", after);
  ASSERT_NE(block, std::string::npos);
  const size_t from = block + 8;
  const std::string example = text.substr(from, text.find("```", from) - from);
  auto read = reader::ParseConfig(example);
  ASSERT_TRUE(read.has_value()) << example;
  ASSERT_TRUE(read->tcp.has_value());
  EXPECT_TRUE(read->tcp->tls.has_value());
  // One value short of the fewest is refused.
  EXPECT_FALSE(reader::ParseConfig("tcp = [\"127.0.0.1:9090\"]\n").has_value());
}

}  // namespace
}  // namespace corvane_server::config
