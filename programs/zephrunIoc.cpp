// zephrunIoc: a small IOC with libZephrun linked in, like EPICS's softIoc.
//   zephrunIoc [st.cmd]   runs the script, then commands from standard input until exit
//                         or end of input
#include <stdio.h>

#include "iocsh.h"
#include "iocshRegisterCommon.h"

int main(int argc, char **argv)
{
    if (argc > 2) {
        fprintf(stderr, "usage: zephrunIoc [st.cmd]\n");
        return 2;
    }
    // The IOC's own commands, whether or not a library has registered them already.
    iocshRegisterCommon();
    if (argc == 2 && iocsh(argv[1]) != 0)
        return 1;
    iocsh(0);
    return 0;
}
