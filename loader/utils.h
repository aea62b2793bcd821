// Availability of COM client support and of a .NET bridge, and the failures for loading a COM
// library or a .NET assembly without them. This platform has neither, so both checks answer
// false.
#pragma once

#include "common/error.h"
#include "loader/load_library.h"

namespace tessel {

// Whether a .NET bridge is available to load assemblies. Here: writes a warning record on the
// logger "utils" (the bridge is not installed, a .NET library cannot be loaded) and answers false.
bool is_dotnet_bridge_installed(const LoaderContext& context);

// Whether COM client support is available. Here: writes a warning record on the logger "utils"
// (COM support is not installed, a COM library cannot be loaded) and answers false.
bool is_com_support_installed(const LoaderContext& context);

// The two-line OSError for loading a COM library without COM client support: what failed, then
// how to get the support.
Error com_support_missing();

// The two-line OSError for loading a .NET assembly without a .NET bridge: what failed, then how
// to get the bridge.
Error dotnet_bridge_missing();

}  // namespace tessel
