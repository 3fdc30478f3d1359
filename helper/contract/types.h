#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::updates {

// .NET DateTime as it crosses the wire: 100 ns ticks since 0001-01-01 and its kind.
struct DotNetDateTime {
  std::int64_t ticks = 0;
  enum class Kind : std::uint8_t { Unspecified = 0, Utc = 1, Local = 2 };
  Kind kind = Kind::Utc;
  bool operator==(const DotNetDateTime&) const = default;
};

enum class AutoUpdateCommands : std::int32_t {
  None = 0, Download = 1, Delete = 2, Run = 3, RunOnExit = 4, RunOnceRegistry = 5, Exit = 6,
  RestartMachine = 7
};
enum class AutoUpdateResult : std::int32_t {
  Invalid = 0, Completed = 1, Canceled = 2, Failed = 3, RequiresExit = 4, RequiresMachineRestart = 5
};
enum class AutoUpdateState : std::int32_t { Idle = 0, Starting = 1, Running = 2, Complete = 3 };

// One file of an inventory (serialized members _relativePath, _version, _lastModifiedUTC).
struct FileInformation {
  std::string relative_path;
  std::optional<std::string> version;  // "a.b.c.d" for .dll and .exe files
  DotNetDateTime last_modified_utc;
  bool operator==(const FileInformation&) const = default;
};
using FileInformationCollection = std::vector<FileInformation>;

// Serialized members _command, _fileInfo, _runArguments.
struct UpdateInstruction {
  AutoUpdateCommands command = AutoUpdateCommands::None;
  std::optional<FileInformation> file_info;
  std::optional<std::string> run_arguments;
};
using UpdateInstructionCollection = std::vector<UpdateInstruction>;

}  // namespace corvane::updates
