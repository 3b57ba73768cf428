/* The public headers compile on their own as C99. */
#include "Zephrun.h"
#include "SocketWithTimeout.h"
#include "drvZephrun.h"

int zephrun_header_c99(void);
int zephrun_header_c99(void)
{
    ModBusTCP_Link link = ZPR_Init("dev", "127.0.0.1", 502, 1);
    return link ? ZPR_Release(link) : (int)sizeof(MBAP_HDR);
}
