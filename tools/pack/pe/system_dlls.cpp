#include "pe/system_dlls.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// In the system directory of every 64-bit Windows 10 and 11 installation
// (the desktop editions; Server Core lacks some of the window system's),
// lower case, sorted. Runtime DLLs that Windows does not ship (msvcp140,
// vcruntime140, libstdc++-6, libgcc_s_seh-1, libwinpthread-1, Qt's, ...)
// are not in it: they have to be packed, or linked statically.
constexpr std::array<std::string_view, 88> system_dlls = {
    "advapi32.dll", "avrt.dll", "bcrypt.dll", "cabinet.dll", "cfgmgr32.dll",
    "comctl32.dll", "comdlg32.dll", "crypt32.dll", "cryptbase.dll", "cryptnet.dll",
    "d2d1.dll", "d3d10.dll", "d3d11.dll", "d3d12.dll", "d3d9.dll",
    "d3dcompiler_47.dll", "dbghelp.dll", "dcomp.dll", "dhcpcsvc.dll", "dinput8.dll",
    "dnsapi.dll", "dsound.dll", "dwmapi.dll", "dwrite.dll", "dxgi.dll",
    "gdi32.dll", "gdiplus.dll", "glu32.dll", "hid.dll", "imagehlp.dll",
    "imm32.dll", "iphlpapi.dll", "kernel32.dll", "kernelbase.dll", "ksuser.dll",
    "mf.dll", "mfplat.dll", "mfreadwrite.dll", "mpr.dll", "msacm32.dll",
    "msimg32.dll", "msvcrt.dll", "mswsock.dll", "ncrypt.dll", "netapi32.dll",
    "normaliz.dll", "ntdll.dll", "ole32.dll", "oleacc.dll", "oleaut32.dll",
    "opengl32.dll", "pdh.dll", "powrprof.dll", "propsys.dll", "psapi.dll",
    "rpcrt4.dll", "rstrtmgr.dll", "sechost.dll", "secur32.dll", "setupapi.dll",
    "shcore.dll", "shell32.dll", "shlwapi.dll", "sspicli.dll", "ucrtbase.dll",
    "urlmon.dll", "user32.dll", "userenv.dll", "usp10.dll", "uxtheme.dll",
    "version.dll", "wer.dll", "wevtapi.dll", "windowscodecs.dll", "winhttp.dll",
    "wininet.dll", "winmm.dll", "winspool.drv", "wintrust.dll", "winusb.dll",
    "wlanapi.dll", "wldap32.dll", "ws2_32.dll", "wsock32.dll", "wtsapi32.dll",
    "xinput1_4.dll", "xinput9_1_0.dll", "xmllite.dll",
};

// Names that stand for API sets, resolved by the loader's schema.
constexpr std::array<std::string_view, 2> api_set_prefixes = {"api-ms-win-", "ext-ms-win-"};

std::string lower_ascii(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

bool is_system_dll(const std::string& name) {
    const std::string lower = lower_ascii(name);
    for (const std::string_view prefix : api_set_prefixes) {
        if (lower.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return std::binary_search(system_dlls.begin(), system_dlls.end(), std::string_view(lower));
}
