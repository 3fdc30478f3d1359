#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace corvane {

enum class Hive { CurrentUser, LocalMachine };

// REG_SZ is text, REG_DWORD a 32-bit number; a REG_DWORD_BIG_ENDIAN value reads as the number its
// bytes give in their order. Values of other types or sizes read as none.
using RegValue = std::variant<std::string, std::uint32_t>;

// Keys are backslash-separated paths below the hive, compared ignoring ASCII case.
// An empty value name is the key's default value.
Result<void> reg_create_key(Hive hive, std::string_view key);
Result<void> reg_set_value(Hive hive, std::string_view key, std::string_view name,
                           const RegValue& value);  // creates the key when missing
std::optional<RegValue> reg_query_value(Hive hive, std::string_view key, std::string_view name);
bool reg_key_exists(Hive hive, std::string_view key);
std::vector<std::string> reg_subkeys(Hive hive, std::string_view key);
Result<void> reg_delete_value(Hive hive, std::string_view key, std::string_view name);
Result<void> reg_delete_tree(Hive hive, std::string_view key);

}  // namespace corvane
