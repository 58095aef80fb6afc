/* Reads the data toggles through TOGCTL as the test asks: BOX[0] counts the
   test's steps; each step's Q lands in BOX[16 + step]. */
#include "ezregs.h"

#define bmQ 0x80
#define bmR 0x20
#define bmS 0x40
#define bmIO 0x10

static unsigned char q(unsigned char select)
{
    TOGCTL = select;
    return TOGCTL & bmQ ? 1 : 0;
}

void main(void)
{
    IN2BUF[0] = 1;
    IN2BC = 1;
    OUT2BC = 0;
    BOX[1] = 1;
    while (BOX[0] != 1)
        ;
    BOX[16] = q(bmIO | 2); /* after one IN */
    BOX[17] = q(2);        /* after one OUT */
    BOX[18] = q(bmIO | 1); /* untouched */
    TOGCTL = bmIO | 2 | bmR;
    BOX[19] = q(bmIO | 2);
    TOGCTL = 2 | bmR;
    TOGCTL = bmIO | 1 | bmS;
    BOX[20] = q(2);
    BOX[21] = q(bmIO | 1);
    IN2BC = 1;
    OUT2BC = 0;
    BOX[1] = 2;
    while (BOX[0] != 2)
        ;
    BOX[22] = q(bmIO | 2); /* after a second IN */
    BOX[1] = 3;
    while (BOX[0] != 3)
        ;
    BOX[23] = q(bmIO | 2); /* after a bus reset */
    BOX[24] = q(bmIO | 1);
    BOX[1] = 4;
    for (;;)
        ;
}
