/* Tries to hold itself in reset, which only the host may do, then counts
   so the test sees it still running. */
#include "ezregs.h"

XREG(CPUCS, 0x7F92);

void main(void)
{
    CPUCS = 0x01;
    BOX[2] = CPUCS;
    for (;;)
        BOX[1]++;
}
