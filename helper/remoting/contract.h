#pragma once

// The update service's types in the serialized form the .NET side declares them:
// classes of namespace and assembly KESTA.Library.AutoUpdates, the two collections as
// CollectionBase subclasses over an ArrayList, enumerations as boxed Int32 values, byte
// arrays, and exceptions with the runtime's Exception members.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/types.h"
#include "contract/update_service.h"
#include "remoting/nrbf.h"

namespace corvane::remoting {

inline constexpr std::string_view kTypesAssembly =
    "KESTA.Library.AutoUpdates, Version=1.0.0.0, Culture=neutral, PublicKeyToken=null";
inline constexpr std::string_view kRuntimeAssembly =
    "mscorlib, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089";
inline constexpr std::string_view kServiceInterface = "KESTA.Library.AutoUpdates.IUpdateService";

Value add_file_information(Graph& g, const updates::FileInformation& f);
Value add_file_information_collection(Graph& g, const updates::FileInformationCollection& c);
Value add_update_instruction_collection(Graph& g, const updates::UpdateInstructionCollection& c);
Value add_bytes(Graph& g, std::span<const std::uint8_t> bytes);
Value add_bytes(Graph& g, Bytes&& bytes);
Value add_exception(Graph& g, const updates::RemoteError& e);

Result<updates::FileInformation> read_file_information(const Graph& g, const Value& v);
Result<updates::FileInformationCollection> read_file_information_collection(const Graph& g,
                                                                            const Value& v);
Result<updates::UpdateInstructionCollection> read_update_instruction_collection(const Graph& g,
                                                                                const Value& v);
// nullopt: the value was null.
Result<std::optional<Bytes>> read_bytes(const Graph& g, const Value& v);
// The same, moving the bytes out of the graph.
Result<std::optional<Bytes>> take_bytes(Graph& g, const Value& v);
// The same as a view of the bytes where the graph keeps them (or borrows them).
Result<std::optional<std::span<const std::uint8_t>>> view_bytes(const Graph& g, const Value& v);
// Class name and Message of a serialized exception; a value that is no exception still gives
// a readable error.
updates::RemoteError read_exception(const Graph& g, const Value& v);

// The form of the inventory cache file: one FileInformationCollection as the whole stream.
Bytes serialize_file_information_collection(const updates::FileInformationCollection& c);
std::expected<updates::FileInformationCollection, std::string>
deserialize_file_information_collection(std::span<const std::uint8_t> data);

}  // namespace corvane::remoting
