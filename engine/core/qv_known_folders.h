// The engine's folders below the computer's common application data folder.
#pragma once

#include "common/core/vl_result.h"
#include "common/core/vl_string.h"

namespace vl::qv::engine {

enum class KnownEngineFolder { Config, Data, Log };

// <common data>/Velmora Corporation/Quorvane-AD/Engine/config (or .../data,
// .../log).
// The folder is not created.
VLResult GetCommonEngineFolder(KnownEngineFolder eKind, VLStringWCHAR& sPath);

}  // namespace vl::qv::engine
