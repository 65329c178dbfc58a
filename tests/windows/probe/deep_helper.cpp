// deep_helper.dll, which the chained build of import_helper.dll imports:
// packed without it, the main DLL's own import is there and the import of
// that import is missing.
extern "C" __declspec(dllexport) const char* deep_helper_origin() { return "chained"; }
