#pragma once

// Remoting method calls and returns in the layout the .NET runtimes use: string-only calls
// carry their arguments inline, others in an object array; overloaded methods add their
// signature (an array of System.Type) so the far side can pick the overload.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/update_service.h"
#include "remoting/nrbf.h"

namespace corvane::remoting {

// A parameter type of a method signature: full type name and assembly.
struct TypeRef {
  std::string name;
  std::string assembly;
};

struct OutgoingCall {
  std::string method_name;
  std::string type_name;        // the interface, assembly-qualified
  std::vector<Value> args;      // values in graph (objects by reference)
  std::vector<TypeRef> signature;  // empty: no signature sent
};
Bytes encode_call(const Graph& graph, const OutgoingCall& call);

struct IncomingCall {
  Stream stream;  // owns the values
  std::string method_name;
  std::string type_name;
  std::vector<Value> args;
  std::optional<std::vector<std::string>> signature;  // parameter type names, when sent
};
Result<IncomingCall> decode_call(std::span<const std::uint8_t> body);

// What a call returns: a value (possibly null), nothing (void), or an exception.
// gap as for write_stream, for a value that holds a byte array sent apart.
Bytes encode_return_value(Graph graph, const Value& value, std::size_t parameter_count,
                          std::size_t* gap = nullptr);
Bytes encode_return_void(std::size_t parameter_count);
Bytes encode_exception(const updates::RemoteError& error);

struct IncomingReturn {
  Stream stream;
  Value value = Null{};                          // Null for void and null returns
  std::optional<updates::RemoteError> exception;
};
// borrow_arrays as for read_stream: the return then points into body.
Result<IncomingReturn> decode_return(std::span<const std::uint8_t> body, bool borrow_arrays = false);

}  // namespace corvane::remoting
