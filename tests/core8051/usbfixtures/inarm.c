/* Arms EP2 IN with five bytes once the test says go, then waits for the
   host to take them. */
#include "ezregs.h"

void main(void)
{
    unsigned char i;
    while (!BOX[0])
        ;
    for (i = 0; i < 5; ++i)
        IN2BUF[i] = 0x50 + 3 * i;
    IN2BC = 5;
    BOX[2] = IN2CS;
    BOX[1] = 1;
    while (IN2CS & bmEPBUSY)
        ;
    BOX[3] = IN2CS;
    BOX[4] = IN07IRQ;
    BOX[1] = 2;
    for (;;)
        ;
}
