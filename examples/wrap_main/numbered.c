/* numbered: writes its input with every line numbered, like "cat -n": the
   files named on the command line in turn ("-" is standard input), or
   standard input when none is named. Exit status 0, or 1 when a file
   could not be opened.

   An ordinary console program with a main of its own: built as it is, it
   is numbered_plain.exe; linked into a main DLL with the console adapter
   (onefile::console_main), which supplies run_code, it becomes the onefile
   executable numbered.exe, which behaves the same. */
#include <stdio.h>
#include <string.h>

static unsigned long line_number = 0;
static int at_line_start = 1;

static void number_lines(FILE* in) {
    int c;
    while ((c = getc(in)) != EOF) {
        if (at_line_start) printf("%6lu\t", ++line_number);
        putchar(c);
        at_line_start = c == '\n';
    }
}

int main(int argc, char** argv) {
    int status = 0;
    if (argc < 2) {
        number_lines(stdin);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        FILE* const in = strcmp(argv[i], "-") == 0 ? stdin : fopen(argv[i], "r");
        if (in == NULL) {
            fprintf(stderr, "%s: %s: cannot open\n", argv[0], argv[i]);
            status = 1;
            continue;
        }
        number_lines(in);
        if (in != stdin) fclose(in);
    }
    return status;
}
