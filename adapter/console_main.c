/* run_code for an existing console program: links into the program's main
   DLL and calls the program's own main(int argc, char** argv), with the
   arguments turned into text the way the C runtime does it for a plain
   build of the program.

   Rules, as a console program's C runtime starts main:
   - every argument is converted from UTF-16 in the ANSI code page (CP_ACP)
     with the system's best-fit mapping: a character the code page lacks
     becomes its closest look-alike or "?", exactly what GetCommandLineA
     gives the plain program, so a file name it cannot open is one the
     plain program cannot open either;
   - built with ONEFILE_ARGUMENTS_UTF8 (the onefile::console_main_utf8
     library), the arguments are UTF-8 instead and keep every character,
     for programs that expect UTF-8 (they open files through the wide API
     or set the UTF-8 code page themselves; the ANSI C runtime's fopen
     cannot open a non-ASCII UTF-8 name);
   - argv[0] is the program name as the user typed it (PELORA_ORIGINAL_ARGV0),
     which the plain program would have seen, not the executable's full path;
   - argv[argc] is a null pointer;
   - main's result is the exit status; a main that calls exit() ends the
     child process the same way. */
#include <windows.h>

#include <stdlib.h>

int main(int argc, char** argv);

#if defined(ONEFILE_ARGUMENTS_UTF8)
#define ONEFILE_ARGUMENT_CODE_PAGE CP_UTF8
#else
#define ONEFILE_ARGUMENT_CODE_PAGE CP_ACP
#endif

/* A heap copy of text in the argument code page; NULL when out of memory. */
static char* convert_argument(const wchar_t* text) {
    const int size = WideCharToMultiByte(ONEFILE_ARGUMENT_CODE_PAGE, 0, text, -1, NULL, 0, NULL, NULL);
    char* const converted = size > 0 ? (char*)malloc((size_t)size) : NULL;
    if (converted != NULL && WideCharToMultiByte(ONEFILE_ARGUMENT_CODE_PAGE, 0, text, -1, converted, size, NULL, NULL) != size) {
        free(converted);
        return NULL;
    }
    return converted;
}

/* The name the program was started by, or NULL when the bootstrap did not
   publish it. */
static wchar_t* original_argv0(void) {
    const DWORD size = GetEnvironmentVariableW(L"PELORA_ORIGINAL_ARGV0", NULL, 0);
    wchar_t* const value = size > 1 ? (wchar_t*)malloc(size * sizeof(wchar_t)) : NULL;
    if (value != NULL && GetEnvironmentVariableW(L"PELORA_ORIGINAL_ARGV0", value, size) != size - 1) {
        free(value);
        return NULL;
    }
    return value;
}

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* main_dll_path) {
    (void)main_dll_path;
    char** const arguments = (char**)calloc((size_t)argc + 1, sizeof(char*));
    if (arguments == NULL) return ERROR_NOT_ENOUGH_MEMORY;
    wchar_t* const typed_name = original_argv0();
    for (int i = 0; i < argc; ++i) {
        arguments[i] = convert_argument(i == 0 && typed_name != NULL ? typed_name : argv[i]);
        if (arguments[i] == NULL) return ERROR_NOT_ENOUGH_MEMORY;
    }
    free(typed_name);
    /* The program may keep and change its arguments until it ends; they are
       never freed. */
    return main(argc, arguments);
}
