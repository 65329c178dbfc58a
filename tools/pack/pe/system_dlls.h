// The DLLs an application may import without packing them: those every
// 64-bit Windows from Windows 10 on has in its system directory, and the
// API sets (api-ms-win-..., ext-ms-win-...), which the loader maps to such
// DLLs. The one list of them; build, pack and the CMake route warn about
// any other import that is not packed beside the main DLL.
#pragma once

#include <string>

// Whether name (a DLL's file name as an import table holds it, in any
// letter case) is such a DLL.
bool is_system_dll(const std::string& name);
