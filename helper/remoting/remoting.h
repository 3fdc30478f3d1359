#pragma once

// The .NET Remoting binary protocol as the update helper and the update service speak it.
//
//   Inventory cache file ("_AutoUpdateCache.dat"):
//     Bytes b = corvane::remoting::serialize_file_information_collection(files);
//     auto files = corvane::remoting::deserialize_file_information_collection(b);  // expected<>
//
// Link corvane_remoting; it puts helper/ and src/ on the include path.

#include "remoting/contract.h"
#include "remoting/nrbf.h"
