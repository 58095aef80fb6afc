/* Arms EP2 OUT once the test says go, keeps what the host sent and echoes
   it on EP2 IN. */
#include "ezregs.h"

void main(void)
{
    unsigned char i, n;
    while (!BOX[0])
        ;
    OUT2BC = 0;
    BOX[2] = OUT2CS;
    BOX[1] = 1;
    while (OUT2CS & bmEPBUSY)
        ;
    n = OUT2BC;
    BOX[3] = n;
    BOX[4] = OUT07IRQ;
    BOX[5] = OUT2CS;
    for (i = 0; i < n; ++i) {
        BOX[16 + i] = OUT2BUF[i];
        IN2BUF[i] = OUT2BUF[i];
    }
    IN2BC = n;
    BOX[1] = 2;
    for (;;)
        ;
}
