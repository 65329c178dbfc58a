/* A console program's main that shows what it was given: each argument as
   the hex digits of its bytes, one line each, and whether argv ends with a
   null pointer. Built plainly and, through the console adapter, packed. */
#include <stdio.h>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        printf("argv[%d]=", i);
        for (const unsigned char* byte = (const unsigned char*)argv[i]; *byte != 0; ++byte) printf("%02x", *byte);
        printf("\n");
    }
    printf("argv[argc]=%s\n", argv[argc] == NULL ? "null" : "not null");
    return argc;
}
